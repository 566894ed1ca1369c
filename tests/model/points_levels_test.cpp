#include "model/points_levels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {
using model::PointsLevel;
using model::PointsLevelsConfig;
using model::PointsSeason;
using model::PointsSeasonConfig;

std::vector<std::pair<std::string, double>> NamesAndMins(const PointsLevelsConfig& c) {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& l : c.Levels) out.emplace_back(l.Name, l.MinPoints);
  return out;
}

TEST(PointsLevelsTest, Normaliser) {
  using Levels = std::vector<std::pair<std::string, double>>;
  struct Case {
    const char* name;
    PointsLevelsConfig in;
    std::optional<Levels> want;  // none: refused
  };
  const Case cases[] = {
      {"no levels: the six defaults",
       {false, {}},
       Levels{{"新兵", 0}, {"精锐", 10}, {"校尉", 30}, {"将军", 60}, {"大都督", 100}, {"战神", 200}}},
      {"sorted stably behind the floor level",
       {true, {{"a", 10, "", ""}, {"b", 5, "", ""}, {"c", 5, "", ""}}},
       Levels{{"新兵", 0}, {"b", 5}, {"c", 5}, {"a", 10}}},
      {"0.04 starts above 0, so the floor level comes first",
       {true, {{"x", 0.04, "", ""}}},
       Levels{{"新兵", 0}, {"x", 0}}},
      {"a level at 0 needs no floor",
       {true, {{"  base ", 0, "", ""}, {"top", 12.25, "", ""}}},
       Levels{{"base", 0}, {"top", 12.3}}},
      {"a blank name is refused", {true, {{"ok", 0, "", ""}, {" \t", 3, "", ""}}}, std::nullopt},
      {"a negative minimum is refused", {true, {{"x", -1, "", ""}}}, std::nullopt},
      {"an infinite minimum is refused", {true, {{"x", INFINITY, "", ""}}}, std::nullopt},
      {"NaN is refused", {true, {{"x", NAN, "", ""}}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = model::NormalizePointsLevels(c.in);
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(common::ErrorKind::kPointsLevelInvalid)) << c.name;
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(NamesAndMins(*got), *c.want) << c.name;
  }
  // An empty table is switched on; another keeps its own switch, colours and icons.
  EXPECT_TRUE(model::NormalizePointsLevels({false, {}})->Enabled);
  auto kept = model::NormalizePointsLevels({false, {{"x", 0, "#123", "i"}}});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Enabled);
  EXPECT_EQ(kept->Levels[0], (PointsLevel{"x", 0, "#123", "i"}));
  EXPECT_EQ(model::NormalizePointsLevels({true, {{"x", 3, "", ""}}})->Levels[0],
            (PointsLevel{"新兵", 0, "#94a3b8", "recruit"}));
}

TEST(PointsLevelsTest, SeasonValidation) {
  auto season = [](std::string key, std::string name = "", int64_t start = 0, int64_t end = 0) {
    return PointsSeason{std::move(key), std::move(name), start, end, false, "note", 7};
  };
  struct Case {
    const char* name;
    PointsSeasonConfig in;
    bool ok;
  };
  const Case cases[] = {
      {"empty table", {"", {}}, true},
      {"keys differing by blanks are duplicates", {"", {season("s1"), season(" s1 ")}}, false},
      {"keys compare with case", {"", {season("s1"), season("S1")}}, true},
      {"a blank key", {"", {season("  ")}}, false},
      {"start after end", {"", {season("s", "", 200, 100)}}, false},
      {"equal times", {"", {season("s", "", 100, 100)}}, true},
      {"start without end", {"", {season("s", "", 100, 0)}}, true},
      {"current key that names none", {"s2", {season("s1")}}, false},
      {"current key with a blank in front", {" s1", {season("s1")}}, false},
      {"current key matching a trimmed key", {"s1", {season(" s1 ")}}, true},
  };
  for (const auto& c : cases) {
    auto got = model::NormalizePointsSeason(c.in);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) {
      EXPECT_TRUE(got.error().Is(common::ErrorKind::kPointsSeasonInvalid)) << c.name;
    }
  }

  PointsSeason caller_active = season(" s2 ", " Two ");
  caller_active.Active = true;
  auto got = model::NormalizePointsSeason({"s1", {season("s1"), caller_active}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Seasons[0], (PointsSeason{"s1", "s1", 0, 0, true, "note", 7}));
  EXPECT_EQ(got->Seasons[1], (PointsSeason{"s2", "Two", 0, 0, false, "note", 7}));
  // No current season: every season inactive.
  auto none = model::NormalizePointsSeason({"", {caller_active}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->Seasons[0].Active);
}

TEST(PointsLevelsTest, JSONForms) {
  EXPECT_EQ(model::ToJSON(PointsLevelsConfig{true, {{"a", 1.5, "#fff", "i"}}}).dump(),
            R"({"enabled":true,"levels":[{"name":"a","min_points":1.5,"color":"#fff","icon":"i"}]})");
  EXPECT_EQ(model::ToJSON(PointsSeasonConfig{}).dump(), R"({"current_key":"","seasons":[]})");
  EXPECT_EQ(model::ToJSON(PointsSeason{"k", "n", 1, 2, true, "x", 3}).dump(),
            R"({"key":"k","name":"n","start_at":1,"end_at":2,"active":true,"note":"x","created_at":3})");

  auto levels = model::FromJSONText<PointsLevelsConfig>(R"({"levels":[{"name":"a","min_points":2}]})",
                                                        model::LevelsConfigFromJSON);
  ASSERT_TRUE(levels);
  EXPECT_EQ(*levels, (PointsLevelsConfig{false, {{"a", 2, "", ""}}}));  // a missing enabled is off
  for (const char* bad :
       {R"({"enabled":"yes"})", R"({"levels":{}})", R"({"levels":[{"min_points":"1"}]})", "[]", "{"}) {
    EXPECT_FALSE(model::FromJSONText<PointsLevelsConfig>(bad, model::LevelsConfigFromJSON)) << bad;
  }
  auto seasons =
      model::FromJSONText<PointsSeasonConfig>(R"({"current_key":"a","seasons":null})", model::SeasonConfigFromJSON);
  ASSERT_TRUE(seasons);
  EXPECT_TRUE(seasons->Seasons.empty());
  EXPECT_FALSE(
      model::FromJSONText<PointsSeasonConfig>(R"({"seasons":[{"start_at":1.5}]})", model::SeasonConfigFromJSON));
}

}  // namespace
