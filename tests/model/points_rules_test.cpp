#include "model/points_rules.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

namespace {
using model::PointsRules;

PointsRules With(const std::function<void(PointsRules&)>& change) {
  PointsRules r = model::DefaultPointsRules();
  if (change) change(r);
  return r;
}

TEST(PointsRulesTest, ArithmeticInTenths) {
  struct Case {
    const char* name;
    std::function<void(PointsRules&)> rules;
    std::function<int64_t(const PointsRules&)> calc;
    int64_t want;
  };
  const auto all_on = [](PointsRules& r) {
    r.DefenseEnabled = r.AtkTeamEnabled = r.DisTeamEnabled = r.LeaveEnabled = true;
    r.ContributeWeekEnabled = r.ContributeTotalEnabled = r.PowerEnabled = true;
  };
  const Case cases[] = {
      {"wu 25000 at 10000", nullptr, [](auto& r) { return r.CalcWuPointsTenths(25000); }, 20},
      {"wu 19999 is one whole point", nullptr, [](auto& r) { return r.CalcWuPointsTenths(19999); }, 10},
      {"wu 9999 below a unit", nullptr, [](auto& r) { return r.CalcWuPointsTenths(9999); }, 0},
      {"wu exactly a unit", nullptr, [](auto& r) { return r.CalcWuPointsTenths(10000); }, 10},
      {"wu negative", nullptr, [](auto& r) { return r.CalcWuPointsTenths(-50000); }, 0},
      {"wu off", [](auto& r) { r.WuEnabled = false; }, [](auto& r) { return r.CalcWuPointsTenths(25000); }, 0},
      {"wu unit 0 gives nothing", [](auto& r) { r.WuUnit = 0; }, [](auto& r) { return r.CalcWuPointsTenths(5); }, 0},
      {"siege 3 at 0.5", nullptr, [](auto& r) { return r.CalcSiegePointsTenths(3); }, 15},
      {"siege 3 at 0.35 unnormalised", [](auto& r) { r.SiegePoints = 0.35; },
       [](auto& r) { return r.CalcSiegePointsTenths(3); }, 9},
      {"siege at 0.04", [](auto& r) { r.SiegePoints = 0.04; }, [](auto& r) { return r.CalcSiegePointsTenths(3); }, 0},
      {"siege at 0.09999 just makes a tenth", [](auto& r) { r.SiegePoints = 0.09999; },
       [](auto& r) { return r.CalcSiegePointsTenths(3); }, 3},
      {"siege at 0.0999 just misses a tenth", [](auto& r) { r.SiegePoints = 0.0999; },
       [](auto& r) { return r.CalcSiegePointsTenths(3); }, 0},
      {"siege at 0.29999 counts as 0.3", [](auto& r) { r.SiegePoints = 0.29999; },
       [](auto& r) { return r.CalcSiegePointsTenths(1); }, 3},
      {"siege at 0.2999 counts as 0.2", [](auto& r) { r.SiegePoints = 0.2999; },
       [](auto& r) { return r.CalcSiegePointsTenths(1); }, 2},
      {"siege count 0", nullptr, [](auto& r) { return r.CalcSiegePointsTenths(0); }, 0},
      {"siege negative per count", [](auto& r) { r.SiegePoints = -1; },
       [](auto& r) { return r.CalcSiegePointsTenths(3); }, 0},
      {"defense off by default", nullptr, [](auto& r) { return r.CalcDefensePointsTenths(4); }, 0},
      {"defense 4 at 0.3", all_on, [](auto& r) { return r.CalcDefensePointsTenths(4); }, 12},
      {"atk team 7 at 0.1", all_on, [](auto& r) { return r.CalcAtkTeamPointsTenths(7); }, 7},
      {"dis team 2 at 0.1", all_on, [](auto& r) { return r.CalcDisTeamPointsTenths(2); }, 2},
      {"leave 2 at 1", all_on, [](auto& r) { return r.CalcLeavePointsTenths(2); }, -20},
      {"leave off", nullptr, [](auto& r) { return r.CalcLeavePointsTenths(2); }, 0},
      {"leave count 0", all_on, [](auto& r) { return r.CalcLeavePointsTenths(0); }, 0},
      {"contribute week 2500 at 1000", all_on, [](auto& r) { return r.CalcContributeWeekTenths(2500); }, 20},
      {"contribute total 9999 at 10000", all_on, [](auto& r) { return r.CalcContributeTotalTenths(9999); }, 0},
      {"power 250 at 100", all_on, [](auto& r) { return r.CalcPowerTenths(250); }, 20},
      {"power off", nullptr, [](auto& r) { return r.CalcPowerTenths(250); }, 0},
      {"land 4 ok 1 failed level sum 20",
       [](auto& r) {
         r.LandPoints = 0.5;
         r.LandFailPoints = 0.2;
         r.LandLevelBonus = 0.1;
       },
       [](auto& r) { return r.CalcLandPointsTenths(4, 1, 20); }, 42},
      {"land without level bonus", [](auto& r) { r.LandFailPoints = 0.2; },
       [](auto& r) { return r.CalcLandPointsTenths(4, 1, 20); }, 22},
      {"land level bonus below a tenth", [](auto& r) { r.LandLevelBonus = 0.05; },
       [](auto& r) { return r.CalcLandPointsTenths(0, 0, 20); }, 0},
      {"land negative level sum", [](auto& r) { r.LandLevelBonus = 1; },
       [](auto& r) { return r.CalcLandPointsTenths(1, 0, -3); }, 5},
      {"land off", [](auto& r) { r.LandEnabled = false; }, [](auto& r) { return r.CalcLandPointsTenths(4, 1, 20); }, 0},
      {"fortress 2 and ice 3", nullptr, [](auto& r) { return r.CalcFortressPointsTenths(2, 3); }, 35},
      {"fortress off", [](auto& r) { r.FortressEnabled = false; },
       [](auto& r) { return r.CalcFortressPointsTenths(2, 3); }, 0},
      {"huge counts saturate", nullptr,
       [](auto& r) { return r.CalcSiegePointsTenths(std::numeric_limits<int64_t>::max()); },
       std::numeric_limits<int64_t>::max()},
      {"clamp up to min 20", [](auto& r) { r.MinTotal = 20; }, [](auto& r) { return r.ClampTotalTenths(123); }, 200},
      {"clamp down to max 10", [](auto& r) { r.MaxTotal = 10; }, [](auto& r) { return r.ClampTotalTenths(123); }, 100},
      {"no bounds keep a negative total", nullptr, [](auto& r) { return r.ClampTotalTenths(-57); }, -57},
      {"crossed bounds: the upper wins",
       [](auto& r) {
         r.MinTotal = 50;
         r.MaxTotal = 40;
       },
       [](auto& r) { return r.ClampTotalTenths(0); }, 400},
      {"a total inside the bounds stays",
       [](auto& r) {
         r.MinTotal = 1;
         r.MaxTotal = 100;
       },
       [](auto& r) { return r.ClampTotalTenths(55); }, 55},
  };
  for (const auto& c : cases) EXPECT_EQ(c.calc(With(c.rules)), c.want) << c.name;
}

TEST(PointsRulesTest, PointsToTenthsNudgesThenTruncates) {
  const std::pair<double, int64_t> cases[] = {{0.5, 5},          {0.3, 3},           {0.29999, 3},     {0.2999, 2},
                                              {0.09, 0},         {-0.5, -5},         {-0.29999, -3},   {0, 0},
                                              {1e30, INT64_MAX}, {-1e30, INT64_MIN}, {std::nan(""), 0}};
  for (const auto& [points, want] : cases) EXPECT_EQ(model::PointsToTenths(points), want) << points;
  EXPECT_EQ(model::TenthsToPoints(-15), -1.5);
}

TEST(PointsRulesTest, Normaliser) {
  struct Case {
    const char* name;
    std::function<void(PointsRules&)> in;
    std::function<void(PointsRules&)> want;  // empty: refused
  };
  const auto refused = nullptr;
  const Case cases[] = {
      {"defaults pass", nullptr, [](auto&) {}},
      {"wu_unit -5 takes the default", [](auto& r) { r.WuUnit = -5; }, [](auto& r) { r.WuUnit = 10000; }},
      {"wu_unit 0 takes the default", [](auto& r) { r.WuUnit = 0; }, [](auto& r) { r.WuUnit = 10000; }},
      {"wu_unit 10000000 passes", [](auto& r) { r.WuUnit = 10'000'000; }, [](auto& r) { r.WuUnit = 10'000'000; }},
      {"wu_unit 10000001 refused", [](auto& r) { r.WuUnit = 10'000'001; }, refused},
      {"power_unit -1 refused", [](auto& r) { r.PowerUnit = -1; }, refused},
      {"contribute_week_unit -1 refused", [](auto& r) { r.ContributeWeekUnit = -1; }, refused},
      {"zero units take their defaults",
       [](auto& r) { r.PowerUnit = r.ContributeWeekUnit = r.ContributeTotalUnit = 0; },
       [](auto& r) {
         r.PowerUnit = 100;
         r.ContributeWeekUnit = 1000;
         r.ContributeTotalUnit = 10000;
       }},
      {"contribute_total_unit has no upper bound", [](auto& r) { r.ContributeTotalUnit = INT64_MAX; },
       [](auto& r) { r.ContributeTotalUnit = INT64_MAX; }},
      {"0.25 rounds half up to 0.3", [](auto& r) { r.SiegePoints = 0.25; }, [](auto& r) { r.SiegePoints = 0.3; }},
      {"0.05 rounds to 0.1", [](auto& r) { r.IcePoints = 0.05; }, [](auto& r) { r.IcePoints = 0.1; }},
      {"0.349 rounds down", [](auto& r) { r.DefensePoints = 0.349; }, [](auto& r) { r.DefensePoints = 0.3; }},
      {"-0.04 rounds to -0 and passes", [](auto& r) { r.LandFailPoints = -0.04; },
       [](auto& r) { r.LandFailPoints = 0; }},
      {"-0.05 rounds away to -0.1 and is refused", [](auto& r) { r.LandFailPoints = -0.05; }, refused},
      {"10000.04 becomes 10000", [](auto& r) { r.SiegePoints = 10000.04; }, [](auto& r) { r.SiegePoints = 10000; }},
      {"10000.05 refused", [](auto& r) { r.SiegePoints = 10000.05; }, refused},
      {"a negative penalty refused", [](auto& r) { r.LeavePenalty = -1; }, refused},
      {"infinity refused", [](auto& r) { r.MaxTotal = INFINITY; }, refused},
      {"min above max refused",
       [](auto& r) {
         r.MinTotal = 50;
         r.MaxTotal = 40;
       },
       refused},
      {"min with no max passes", [](auto& r) { r.MinTotal = 50; }, [](auto& r) { r.MinTotal = 50; }},
      {"min equal to max passes", [](auto& r) { r.MinTotal = r.MaxTotal = 40; },
       [](auto& r) { r.MinTotal = r.MaxTotal = 40; }},
      {"switches are kept", [](auto& r) { r.WuEnabled = r.LandEnabled = r.ManualEnabled = false; },
       [](auto& r) { r.WuEnabled = r.LandEnabled = r.ManualEnabled = false; }},
  };
  for (const auto& c : cases) {
    auto got = model::NormalizePointsRules(With(c.in));
    if (!c.want) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_TRUE(got.error().Is(common::ErrorKind::kPointsRulesInvalid)) << c.name;
      EXPECT_EQ(got.error().message(), "invalid points rules");
      continue;
    }
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, With(c.want)) << c.name;
  }
  // NaN compares false both ways, so the normaliser lets it through and the encoder must refuse it.
  auto nan = model::NormalizePointsRules(With([](auto& r) { r.SiegePoints = NAN; }));
  ASSERT_TRUE(nan);
  auto text = model::EncodePointsRules(*nan);
  ASSERT_FALSE(text);
  EXPECT_NE(text.error().message().find("siege_points"), std::string::npos);
}

TEST(PointsRulesTest, FormatRuleFloat) {
  const std::pair<double, const char*> cases[] = {
      {0.5, "0.5"},       {2, "2"},
      {0.25, "0.3"},      {-0.04, "0"},
      {-0.05, "-0.1"},    {100, "100"},
      {1234.5, "1234.5"}, {10, "10"},
      {-1, "-1"},         {0.0, "0"},
      {-0.0, "0"},        {12.34, "12.3"},
      {0.05, "0.1"},      {1e15, "1000000000000000"},
      {0.95, "1"},        {-2.5, "-2.5"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(model::formatRuleFloat(v), want) << v;
}

TEST(PointsRulesTest, FormulaAndDescriptions) {
  PointsRules r = model::DefaultPointsRules();
  EXPECT_EQ(r.FormulaText(), "总积分 = floor(武勋/10000) + 攻城*0.5 + 翻地成功*0.5 + 要塞*1+冰城*0.5 + 手动积分");

  PointsRules off = r;
  for (const auto& f : model::PointsRuleFields()) {
    if (f.kind == model::RuleFieldKind::kSwitch) off.*f.switch_member = false;
  }
  EXPECT_EQ(off.FormulaText(), "总积分 = 0（全部维度已关闭）");
  off.MinTotal = 5;  // bounds alone collect no part
  EXPECT_EQ(off.FormulaText(), "总积分 = 0（全部维度已关闭）");

  PointsRules every = r;
  for (const auto& f : model::PointsRuleFields()) {
    if (f.kind == model::RuleFieldKind::kSwitch) every.*f.switch_member = true;
  }
  every.LandLevelBonus = 0.2;
  every.LandFailPoints = 0.1;
  every.MinTotal = 5;
  EXPECT_EQ(every.FormulaText(),
            "总积分 = floor(武勋/10000) + 攻城*0.5 + 防守*0.3 + 出征部队*0.1 + 驻守部队*0.1 + 请假*-1 + "
            "floor(周贡献/1000) + floor(总贡献/10000) + floor(势力/100) + 翻地成功*0.5+等级*0.2+失败*0.1 + "
            "要塞*1+冰城*0.5 + 手动积分（范围 5~∞）");
  every.MaxTotal = 80.5;
  EXPECT_NE(every.FormulaText().find("（范围 5~80.5）"), std::string::npos);

  auto payload = r.RulesPayload();
  ASSERT_EQ(payload.size(), 33u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : payload.items()) keys.push_back(k);
  std::vector<std::string> want_keys;
  for (const auto& f : model::PointsRuleFields()) want_keys.push_back(f.key);
  ASSERT_EQ(want_keys.size(), 28u);
  for (const char* k : {"wu", "siege", "manual", "formula", "dims"}) want_keys.push_back(k);
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(payload["wu_unit"], 10000);
  EXPECT_EQ(payload["siege_points"], 0.5);
  EXPECT_EQ(payload["wu"], "武勋每 10000 点 1 积分（向下取整）· 开启");
  EXPECT_EQ(payload["siege"], "攻城次数每次 0.5 积分 · 开启");
  EXPECT_EQ(payload["manual"], "特殊任务由管理员手动加减 · 开启");
  EXPECT_EQ(payload["formula"], r.FormulaText());

  const auto& dims = payload["dims"];
  ASSERT_EQ(dims.size(), 12u);
  const std::tuple<const char*, const char*, bool, const char*> want[] = {
      {"wu", "武勋", true, "每 10000 武勋 = 1 分"},
      {"siege", "攻城", true, "每次 0.5 分"},
      {"defense", "防守", false, "每次 0.3 分"},
      {"atk_team", "出征部队", false, "每次 0.1 分"},
      {"dis_team", "驻守部队", false, "每次 0.1 分"},
      {"leave", "请假扣分", false, "每次 -1 分"},
      {"contribute_week", "周贡献", false, "每 1000 = 1 分"},
      {"contribute_total", "总贡献", false, "每 10000 = 1 分"},
      {"power", "势力", false, "每 100 = 1 分"},
      {"land", "翻地", true, "成功每次 0.5 分，失败 0，等级加成 0"},
      {"fortress", "要塞", true, "要塞 1 / 冰城 0.5"},
      {"manual", "手动积分", true, "管理员加减 / 批量 / 转移"},
  };
  for (size_t d = 0; d < 12; ++d) {
    const auto& [key, label, on, desc] = want[d];
    EXPECT_EQ(dims[d], (nlohmann::ordered_json{{"key", key}, {"label", label}, {"enabled", on}, {"desc", desc}}));
  }
}

}  // namespace
