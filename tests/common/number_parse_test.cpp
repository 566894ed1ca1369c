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
      {"1e400", 0, R"(strconv.ParseFloat: parsing "1e400": value out of range)"},
      {"-1e400", 0, R"(strconv.ParseFloat: parsing "-1e400": value out of range)"},
      {"", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"+-1", 0, R"(strconv.ParseFloat: parsing "+-1": invalid syntax)"},
      {"1.5x", 0, R"(strconv.ParseFloat: parsing "1.5x": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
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
    EXPECT_EQ(got.error().message(), std::string("strconv.ParseBool: parsing \"") + bad + "\": invalid syntax");
  }
}

TEST(ParseInt, MessagesNameTheParserAndQuoteTheText) {
  EXPECT_EQ(common::ParseInt64("1\n").error().message(), R"(strconv.ParseInt: parsing "1\n": invalid syntax)");
  EXPECT_EQ(common::ParseInt64("-9223372036854775809").error().message(),
            R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)");
  EXPECT_EQ(common::ParseUint64("+1").error().message(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
  EXPECT_EQ(common::ParseUint64("18446744073709551616").error().message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
}

}  // namespace
