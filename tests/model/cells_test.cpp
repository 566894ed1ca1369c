#include "model/cells.h"

#include <gtest/gtest.h>

namespace {
using nlohmann::json;

TEST(Cells, NumberReaders) {
  struct Case {
    json v;
    int64_t want;
  } cases[] = {
      {json(42), 42},          {json(-7.9), -7},
      {json(7.9), 7},          {json("123"), 0},
      {json(nullptr), 0},      {json(true), 0},
      {json(1e30), INT64_MAX}, {json(-1e30), INT64_MIN},
      {json(18446744073709551615ULL), INT64_MAX},
  };
  for (const auto& c : cases) EXPECT_EQ(model::toInt64(c.v), c.want) << c.v.dump();
  EXPECT_TRUE(model::isNumber(json(1.5)));
  EXPECT_FALSE(model::isNumber(json("1")));
  EXPECT_EQ(model::toString(json("x")), "x");
  EXPECT_EQ(model::toString(json(5)), "");
}

TEST(Cells, TypeNamesShowElevenThenEllipsis) {
  auto arr = json::parse(R"([null, 1, {}, [], "s", true])");
  EXPECT_EQ(model::typeNamesText(arr), "[null number object array string bool]");
  json twelve = json::array();
  for (int i = 0; i < 12; ++i) twelve.push_back(i);
  auto names = model::typeNames(twelve);
  ASSERT_EQ(names.size(), 12u);
  EXPECT_EQ(names.back(), "...");
}

}  // namespace
