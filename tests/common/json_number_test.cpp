#include "common/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>

namespace {
using nlohmann::json;
using Int = std::optional<int64_t>;
constexpr auto kNone = std::nullopt;

// Each value under the three rules its callers use: cut toward zero, whole numbers only, and cut with text read.
TEST(JsonInt64, OneRuleForEveryEdge) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    json v;
    Int cut, whole, text;
  };
  const Case cases[] = {
      {"integer", json(-42), -42, -42, -42},
      {"unsigned in range", json(uint64_t{7}), 7, 7, 7},
      {"unsigned beyond INT64_MAX", json(UINT64_MAX), INT64_MAX, INT64_MAX, INT64_MAX},
      {"INT64_MIN", json(INT64_MIN), INT64_MIN, INT64_MIN, INT64_MIN},
      {"whole float", json(3.0), 3, 3, 3},
      {"fraction", json(7.9), 7, kNone, 7},
      {"negative fraction", json(-7.9), -7, kNone, -7},
      {"float at 2^63", json(9223372036854775808.0), INT64_MAX, INT64_MAX, INT64_MAX},
      {"float below -2^63", json(-1e30), INT64_MIN, INT64_MIN, INT64_MIN},
      {"float at -2^63", json(-9223372036854775808.0), INT64_MIN, INT64_MIN, INT64_MIN},
      {"infinity", json(inf), INT64_MAX, kNone, INT64_MAX},
      {"negative infinity", json(-inf), INT64_MIN, kNone, INT64_MIN},
      {"NaN", json(std::nan("")), kNone, kNone, kNone},
      {"numeric string", json("12"), kNone, kNone, 12},
      {"string with blanks and a sign", json(" +250 "), kNone, kNone, 250},
      {"string with a fraction", json("2.5"), kNone, kNone, kNone},
      {"string beyond 64 bits", json("9223372036854775808"), kNone, kNone, kNone},
      {"hex string", json("0x10"), kNone, kNone, kNone},
      {"true", json(true), kNone, kNone, kNone},
      {"null", json(nullptr), kNone, kNone, kNone},
      {"list", json::array({1}), kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(common::JsonInt64(c.v), c.cut);
    EXPECT_EQ(common::JsonInt64(c.v, common::JsonIntRule::kWholeOnly), c.whole);
    EXPECT_EQ(common::JsonInt64(c.v, common::JsonIntRule::kCutOrText), c.text);
    // The ordered kind of document reads the same.
    EXPECT_EQ(common::JsonInt64(nlohmann::ordered_json(c.v)), c.cut);
  }
}

}  // namespace
