#include "service/points_settings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

#include "fixtures/log_capture.h"
#include "fixtures/system_db_env.h"
#include "service/settings.h"

namespace {
using model::PointsRules;
using testdb::Backend;

class PointsSettingsTest : public testdb::SystemDBTest {
 protected:
  void Store(const char* key, const std::string& text) {
    auto st = service::SetSystemConfigValue(key, text);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string Stored(const char* key) {
    auto v = service::GetSystemConfigValue(key);
    EXPECT_TRUE(v) << v.error().message();
    return v ? v->value : "";
  }
};

PointsRules With(const std::function<void(PointsRules&)>& change) {
  PointsRules r;
  change(r);
  return r;
}

TEST_P(PointsSettingsTest, LoadRules) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: never written
    PointsRules want;
    const char* log;  // fragment expected in the log, or null for no points line
  };
  const PointsRules defaults;
  const Case cases[] = {
      {"never saved", std::nullopt, defaults, nullptr},
      {"blank value", " \n\t", defaults, nullptr},
      {"only wu_unit", R"({"wu_unit":5000})", With([](auto& r) { r.WuUnit = 5000; }), nullptr},
      {"older text: switches but land from the defaults",
       R"({"wu_unit":5000,"land_enabled":false,"siege_enabled":false,"defense_enabled":true,"siege_points":2})",
       With([](auto& r) {
         r.WuUnit = 5000;
         r.LandEnabled = false;
         r.SiegePoints = 2;
       }),
       nullptr},
      {"with wu_enabled every switch is taken",
       R"({"wu_enabled":true,"wu_unit":5000,"land_enabled":false,"siege_enabled":false})", With([](auto& r) {
         r.WuUnit = 5000;
         r.LandEnabled = false;
         r.SiegeEnabled = false;
       }),
       nullptr},
      {"nulls and unknown keys keep the defaults", R"({"wu_enabled":null,"siege_points":null,"extra":[1]})", defaults,
       nullptr},
      {"stored values are normalised", R"({"wu_enabled":true,"siege_points":0.25,"power_unit":0})",
       With([](auto& r) { r.SiegePoints = 0.3; }), nullptr},
      {"a refused record is the default, silently", R"({"wu_enabled":true,"min_total":50,"max_total":40})", defaults,
       nullptr},
      {"wu_unit as text", R"({"wu_unit":"5000"})", defaults, "[points] parse rules failed: "},
      {"a fractional wu_unit", R"({"wu_unit":2.5})", defaults, "[points] parse rules failed: "},
      {"a number for a switch", R"({"wu_enabled":1})", defaults, "[points] parse rules failed: "},
      {"an array", "[1,2]", defaults, "[points] parse rules failed: "},
      {"no JSON", "{not json", defaults, "[points] parse rules failed: "},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(sys_->Exec("DELETE FROM system_config WHERE 1 = 1"));
    if (c.stored) Store(service::kPointsRulesKey, *c.stored);
    fixtures::LogCapture logs;
    EXPECT_EQ(service::GetPointsRules(), c.want) << c.name;
    if (c.log) {
      EXPECT_EQ(logs.Count(c.log), 1u) << c.name;
    } else {
      EXPECT_EQ(logs.Count("[points]"), 0u) << c.name;
    }
  }

  // A store that can't be read: logged, defaults.
  ASSERT_TRUE(sys_->Exec("DROP TABLE system_config"));
  fixtures::LogCapture logs;
  EXPECT_EQ(service::GetPointsRules(), defaults);
  EXPECT_EQ(logs.Count("[points] load rules failed: "), 1u);
  EXPECT_EQ(service::GetPointsLevels(), model::DefaultPointsLevels());
  EXPECT_EQ(service::GetPointsSeason(), model::PointsSeasonConfig{});
}

TEST_P(PointsSettingsTest, SaveRulesRoundTripsAndRefusalsKeepTheStoredText) {
  PointsRules r;
  r.SiegePoints = 0.25;
  r.WuUnit = 0;
  r.MaxTotal = 9999.9;
  auto saved = service::SavePointsRules(r);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->SiegePoints, 0.3);
  EXPECT_EQ(saved->WuUnit, 10000);
  EXPECT_EQ(service::GetPointsRules(), *saved);
  const std::string text = Stored(service::kPointsRulesKey);
  EXPECT_EQ(text.rfind(R"({"wu_enabled":true,"wu_unit":10000,"siege_enabled":true,"siege_points":0.3,)", 0), 0u)
      << text;

  auto refused = service::SavePointsRules(With([](auto& x) { x.PowerUnit = -1; }));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(common::ErrorKind::kPointsRulesInvalid));
  auto nan = service::SavePointsRules(With([](auto& x) { x.LandPoints = NAN; }));
  ASSERT_FALSE(nan);
  EXPECT_FALSE(nan.error().Is(common::ErrorKind::kPointsRulesInvalid));
  EXPECT_EQ(Stored(service::kPointsRulesKey), text);
}

TEST_P(PointsSettingsTest, LevelsAndSeasonsLoadAndSave) {
  EXPECT_EQ(service::GetPointsLevels(), model::DefaultPointsLevels());
  Store(service::kPointsLevelsKey, R"({"levels":[{"name":"a","min_points":5}]})");
  EXPECT_EQ(service::GetPointsLevels(),
            (model::PointsLevelsConfig{false, {{"新兵", 0, "#94a3b8", "recruit"}, {"a", 5, "", ""}}}));
  Store(service::kPointsLevelsKey, R"({"enabled":false,"levels":[]})");
  EXPECT_EQ(service::GetPointsLevels(), model::DefaultPointsLevels());
  Store(service::kPointsLevelsKey, R"({"levels":[{"name":" "}]})");
  EXPECT_EQ(service::GetPointsLevels(), model::DefaultPointsLevels());

  auto saved = service::SavePointsLevels({false, {{"b", 12.25, "#1", "x"}}});
  ASSERT_TRUE(saved);
  EXPECT_EQ(Stored(service::kPointsLevelsKey),
            R"({"enabled":false,"levels":[{"name":"新兵","min_points":0.0,"color":"#94a3b8","icon":"recruit"},)"
            R"({"name":"b","min_points":12.3,"color":"#1","icon":"x"}]})");
  EXPECT_FALSE(service::SavePointsLevels({true, {{"b", -1, "", ""}}}));
  EXPECT_EQ(service::GetPointsLevels(), *saved);

  for (const char* unreadable : {"", "  ", "{x", R"({"seasons":{}})"}) {
    Store(service::kPointsSeasonKey, unreadable);
    EXPECT_EQ(service::GetPointsSeason(), model::PointsSeasonConfig{}) << unreadable;
  }
  // Read as stored: no validation on the way in.
  Store(service::kPointsSeasonKey, R"({"current_key":"zz","seasons":[{"key":" a "}]})");
  EXPECT_EQ(service::GetPointsSeason().CurrentKey, "zz");
  EXPECT_EQ(service::GetPointsSeason().Seasons.at(0).Key, " a ");

  auto season = service::SavePointsSeason({"a", {{" a ", "", 1, 2, false, "n", 9}}});
  ASSERT_TRUE(season);
  EXPECT_EQ(Stored(service::kPointsSeasonKey),
            R"({"current_key":"a","seasons":[{"key":"a","name":"a","start_at":1,"end_at":2,"active":true,)"
            R"("note":"n","created_at":9}]})");
  auto bad = service::SavePointsSeason({"b", {{"a", "", 0, 0, false, "", 0}}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(common::ErrorKind::kPointsSeasonInvalid));
  EXPECT_EQ(service::GetPointsSeason(), *season);
}

INSTANTIATE_TEST_SUITE_P(Backends, PointsSettingsTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
