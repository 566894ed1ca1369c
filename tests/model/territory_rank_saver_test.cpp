#include <gtest/gtest.h>

#include "model/leaderboard_savers.h"

namespace {
using nlohmann::json;

TEST(ToStringArr, TextOfEachKindOfValue) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"[1, 2, 3]", "1,2,3"},
      {"[1.9, -1.9]", "1,-1"},
      {R"([1, null, "7", true, [4], {"a": 1}, 2])", "1,7,2"},
      {"[]", ""},
      {"[1e300]", "9223372036854775807"},
      {"null", "<nil>"},
      {"true", "true"},
      {"false", "false"},
      {R"(" 1,2 ")", " 1,2 "},
      {"12345", "12345"},
      {"123456", "123456"},
      {"1234567", "1.234567e+06"},
      {"15000000", "1.5e+07"},
      {"0.5", "0.5"},
      {"-2.25", "-2.25"},
      {"0.0001", "0.0001"},
      {"0.00001", "1e-05"},
      {"1e100", "1e+100"},
      {R"({"b": [1], "a": "x"})", R"({"a":"x","b":[1]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::toStringArr(json::parse(c.in)), c.want) << c.in;
}

}  // namespace
