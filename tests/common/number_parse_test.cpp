#include "common/number_parse.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

TEST(ParseFloat64, FormsAndErrors) {
  struct Case {
    std::string in;
    double want;
    std::string error;  // empty: parses
  };
  const std::vector<Case> cases = {
      {"1.5", 1.5, ""},
      {"-2e3", -2000, ""},
      {"+.5", 0.5, ""},
      {"0x1p-2", 0.25, ""},
      {"inf", HUGE_VAL, ""},
      {"-Infinity", -HUGE_VAL, ""},
      {"1e-400", 0, ""},  // underflow rounds to zero
      {"4e-320", 4e-320, ""},
      {"1e400", 0, R"("1e400" 超出数值的范围)"},
      {"-1e400", 0, R"("-1e400" 超出数值的范围)"},
      {"", 0, R"("" 不是有效的数值)"},
      {"+-1", 0, R"("+-1" 不是有效的数值)"},
      {"1.5x", 0, R"("1.5x" 不是有效的数值)"},
      {" 1", 0, R"(" 1" 不是有效的数值)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = common::ParseFloat64(c.in);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  auto nan = common::ParseFloat64("NaN");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParseBool, TheSixSpellingsOfEach) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_EQ(common::ParseBool(t), true) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_EQ(common::ParseBool(f), false) << f;
  for (const char* bad : {"", "yes", "tRUE", " true"}) {
    auto got = common::ParseBool(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message(), std::string("\"") + bad + "\" 不是有效的布尔值");
  }
}

TEST(ParseInt, MessagesNameTheParserAndQuoteTheText) {
  EXPECT_EQ(common::ParseInt64("1\n").error().message(), R"("1\n" 不是有效的整数)");
  EXPECT_EQ(common::ParseInt64("-9223372036854775809").error().message(),
            R"("-9223372036854775809" 超出整数的范围)");
  EXPECT_EQ(common::ParseUint64("+1").error().message(), R"("+1" 不是有效的非负整数)");
  EXPECT_EQ(common::ParseUint64("18446744073709551616").error().message(),
            R"("18446744073709551616" 超出非负整数的范围)");
}

}  // namespace
