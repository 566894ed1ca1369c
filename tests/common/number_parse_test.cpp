#include "common/number_parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

#include "common/number.h"

namespace {

using Int = std::optional<int64_t>;
using Float = std::optional<double>;
constexpr auto kNone = std::nullopt;

template <typename T>
std::optional<T> Value(const common::Result<T>& r) {
  return r ? std::optional<T>(*r) : std::nullopt;
}
// NaN equals NaN here, so a row can say "reads as NaN".
bool SameFloat(Float got, Float want) {
  if (!got || !want) return got.has_value() == want.has_value();
  return std::isnan(*want) ? std::isnan(*got) : *got == *want;
}

// One row per text, one column per form of the reader, so the forms are seen apart on the same text.
TEST(NumberReaders, EveryFormOnTheSameTexts) {
  const double inf = HUGE_VAL;
  const double nan = std::nan("");
  struct Case {
    std::string text;
    Int strict, bounded;        // ParseInt64 with OutOfRange::kError and kNearestBound
    Float any, decimal, plain;  // ParseFloat64 with FloatForm::kAny, kDecimal, kFiniteDecimal
  };
  const Case cases[] = {
      {"0", 0, 0, 0.0, 0.0, 0.0},
      {"+7", 7, 7, 7.0, 7.0, 7.0},
      {"-5", -5, -5, -5.0, -5.0, -5.0},
      {"0456", 456, 456, 456.0, 456.0, 456.0},
      {"9223372036854775807", INT64_MAX, INT64_MAX, 9223372036854775807.0, 9223372036854775807.0,
       9223372036854775807.0},
      {"-9223372036854775808", INT64_MIN, INT64_MIN, -9223372036854775808.0, -9223372036854775808.0,
       -9223372036854775808.0},
      {"9223372036854775808", kNone, INT64_MAX, 9223372036854775808.0, 9223372036854775808.0, 9223372036854775808.0},
      {"-9223372036854775809", kNone, INT64_MIN, -9223372036854775809.0, -9223372036854775809.0,
       -9223372036854775809.0},
      {"99999999999999999999", kNone, INT64_MAX, 1e20, 1e20, 1e20},
      {"", kNone, kNone, kNone, kNone, kNone},
      {"+", kNone, kNone, kNone, kNone, kNone},
      {" 1", kNone, kNone, kNone, kNone, kNone},
      {"1 ", kNone, kNone, kNone, kNone, kNone},
      {"+-1", kNone, kNone, kNone, kNone, kNone},
      {"--1", kNone, kNone, kNone, kNone, kNone},
      {"0x10", kNone, kNone, 16.0, kNone, kNone},
      {"-0x1p3", kNone, kNone, -8.0, kNone, kNone},
      {"1.5", kNone, kNone, 1.5, 1.5, 1.5},
      {".5", kNone, kNone, 0.5, 0.5, 0.5},
      {"+.5", kNone, kNone, 0.5, 0.5, 0.5},
      {"2e3", kNone, kNone, 2000.0, 2000.0, 2000.0},
      {"1e999", kNone, kNone, kNone, kNone, kNone},
      {"1e-400", kNone, kNone, 0.0, 0.0, 0.0},
      {"inf", kNone, kNone, inf, inf, kNone},
      {"-Infinity", kNone, kNone, -inf, -inf, kNone},
      {"-nan", kNone, kNone, nan, nan, kNone},
      {"1,5", kNone, kNone, kNone, kNone, kNone},
      {"１", kNone, kNone, kNone, kNone, kNone},  // a full-width digit is no digit
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "'");
    EXPECT_EQ(Value(common::ParseInt64(c.text)), c.strict);
    EXPECT_EQ(common::ReadInt64(c.text), c.strict);
    EXPECT_EQ(Value(common::ParseInt64(c.text, common::OutOfRange::kNearestBound)), c.bounded);
    EXPECT_TRUE(SameFloat(Value(common::ParseFloat64(c.text)), c.any));
    EXPECT_TRUE(SameFloat(Value(common::ParseFloat64(c.text, common::FloatForm::kDecimal)), c.decimal));
    EXPECT_TRUE(SameFloat(Value(common::ParseFloat64(c.text, common::FloatForm::kFiniteDecimal)), c.plain));
    EXPECT_TRUE(SameFloat(common::ReadFloat64(c.text), c.plain));
  }
}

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
  EXPECT_EQ(common::ParseInt64("-9223372036854775809").error().message(), R"("-9223372036854775809" 超出整数的范围)");
  EXPECT_EQ(common::ParseUint64("+1").error().message(), R"("+1" 不是有效的非负整数)");
  EXPECT_EQ(common::ParseUint64("18446744073709551616").error().message(),
            R"("18446744073709551616" 超出非负整数的范围)");
}

}  // namespace
