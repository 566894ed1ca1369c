#include "common/utf8_repair.h"

#include <gtest/gtest.h>

namespace {

TEST(RepairUTF8, ReplacesEachInvalidByteAndKeepsValidText) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain 同盟 \xF0\x9F\x98\x80", "plain 同盟 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE5\x90", r + r},                  // a character cut short
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80同", r + "同"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::RepairUTF8(c.in), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(common::IsValidUTF8(c.in), c.in == c.want) << ::testing::PrintToString(c.in);
  }
}

}  // namespace
