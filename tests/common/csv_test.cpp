#include "common/csv.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CSVFormulaGuard, LeadsFormulaStartsWithAQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"=1+1", "'=1+1"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"+86 138", "'+86 138"},
      {"-2+3", "'-2+3"},
      {"\t=1", "'\t=1"},
      {"\r=1", "'\r=1"},
      {"=", "'="},
      {"", ""},
      {"plain", "plain"},
      {"a=b", "a=b"},
      {" =1", " =1"},
      {"\n=1", "\n=1"},
      {"'=1", "'=1"},
      {"＝1", "＝1"},  // full-width: no spreadsheet reads it as a formula
      {"张三", "张三"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::CSVFormulaGuard(c.in), c.want) << c.in;
}

}  // namespace
