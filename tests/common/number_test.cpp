#include "common/number.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(NumberTest, ReadInt64IsStrict) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"+7", 7},
      {"-5", -5},
      {"0456", 456},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"+-1", std::nullopt},
      {"0x10", std::nullopt},
      {"1.5", std::nullopt},
      {"１", std::nullopt},  // a full-width digit is no digit
  };
  for (const auto& c : cases) EXPECT_EQ(common::ReadInt64(c.text), c.want) << "'" << c.text << "'";
}

TEST(NumberTest, ReadFloat64RefusesWhatIsNoPlainFiniteNumber) {
  struct Case {
    std::string text;
    std::optional<double> want;
  };
  const Case cases[] = {
      {"1", 1.0},
      {"+0.5", 0.5},
      {"-2.5", -2.5},
      {".5", 0.5},
      {"2e3", 2000.0},
      {"", std::nullopt},
      {" 1", std::nullopt},
      {"inf", std::nullopt},
      {"-nan", std::nullopt},
      {"1e999", std::nullopt},
      {"0x1p3", std::nullopt},
      {"--1", std::nullopt},
      {"1,5", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(common::ReadFloat64(c.text), c.want) << "'" << c.text << "'";
}

}  // namespace
