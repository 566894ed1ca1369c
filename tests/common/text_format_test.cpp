#include "common/text_format.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {
using namespace std::chrono_literals;

TEST(Quote, EscapesControlsAndInvalidBytes) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"同盟", "\"同盟\""},
      {"\xff"
       "a",
       "\"\\xffa\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, UnitsFromNanosecondsToHours) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0ns, "0s"},      {1ns, "1ns"},     {1500ns, "1.5\xC2\xB5s"},
      {250ms, "250ms"}, {1500ms, "1.5s"}, {3723s, "1h2m3s"},
      {60s, "1m0s"},    {-2s, "-2s"},     {std::chrono::nanoseconds(90061001000000LL), "25h1m1.001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(common::FormatDuration(c.d), c.want);
}

TEST(FormatList, BracketsAndBlanks) {
  EXPECT_EQ(common::FormatList(std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(common::FormatList(std::vector<int>{}), "[]");
}

TEST(FormatFloatShortest, PlainOrExponentByMagnitude) {
  const std::vector<std::pair<double, std::string>> cases = {
      {1234567, "1.234567e+06"}, {999999, "999999"},    {0.0001, "0.0001"},
      {0.00001234, "1.234e-05"}, {-0.0, "-0"},          {1e100, "1e+100"},
      {5e-324, "5e-324"},        {std::nan(""), "NaN"}, {-HUGE_VAL, "-Inf"},
      {HUGE_VAL, "+Inf"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(common::FormatFloatShortest(v), want);
}

}  // namespace
