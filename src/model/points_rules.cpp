#include "model/points_rules.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "model/points_json.h"

namespace model {
namespace {

constexpr int64_t kMaxWuUnit = 10'000'000;
constexpr double kMaxDecimal = 10000;
constexpr const char* kRulesInvalid = "invalid points rules";
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Counts and values come from captured data; saturate rather than wrap on absurd ones.
int64_t SatMul(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_mul_overflow(a, b, &out)) return out;
  return (a < 0) == (b < 0) ? kInt64Max : kInt64Min;
}
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? kInt64Max : kInt64Min;
}

std::string OnOff(bool on) { return on ? "开启" : "关闭"; }

using R = PointsRules;
RuleField Switch(const char* key, bool R::*m) { return {key, RuleFieldKind::kSwitch, m, nullptr, nullptr}; }
RuleField Whole(const char* key, int64_t R::*m) { return {key, RuleFieldKind::kWhole, nullptr, m, nullptr}; }
RuleField Decimal(const char* key, double R::*m) { return {key, RuleFieldKind::kDecimal, nullptr, nullptr, m}; }

// The switches that text stored before they existed takes from the defaults.
constexpr bool R::*kLegacySwitches[] = {
    &R::WuEnabled,    &R::SiegeEnabled,          &R::DefenseEnabled,         &R::AtkTeamEnabled, &R::DisTeamEnabled,
    &R::LeaveEnabled, &R::ContributeWeekEnabled, &R::ContributeTotalEnabled, &R::PowerEnabled,   &R::ManualEnabled,
};

}  // namespace

int64_t PointsToTenths(double points) {
  const double scaled = points >= 0 ? points * 10 + 0.0001 : points * 10 - 0.0001;
  if (std::isnan(scaled)) return 0;
  if (scaled >= 9.2e18) return kInt64Max;
  if (scaled <= -9.2e18) return kInt64Min;
  return static_cast<int64_t>(scaled);  // truncates toward zero
}

double TenthsToPoints(int64_t tenths) { return static_cast<double>(tenths) / 10; }

common::Result<int64_t> AddTenths(int64_t a, int64_t b) {
  auto inside = [](int64_t v) { return v >= -kMaxFigureTenths && v <= kMaxFigureTenths; };
  // Both inside: the sum can't overflow 64 bits.
  if (!inside(a) || !inside(b) || !inside(a + b)) return common::Fail("points sum out of range");
  return a + b;
}

double RoundToTenth(double v) {
  const double scaled = v * 10;
  if (!std::isfinite(scaled)) return v;
  return std::round(scaled) / 10;
}

std::string formatRuleFloat(double v) {
  std::string s = fmt::format("{:.1f}", RoundToTenth(v));
  if (s.find('.') != std::string::npos) {
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
  }
  if (s.empty() || s == "-0") return "0";
  return s;
}

int64_t unitPointsTenths(int64_t value, int64_t unit) {
  if (value <= 0 || unit <= 0) return 0;
  return SatMul(value / unit, 10);
}

int64_t countPointsTenths(int64_t count, double per) {
  if (count <= 0) return 0;
  const int64_t p = PointsToTenths(per);
  if (p <= 0) return 0;
  return SatMul(count, p);
}

int64_t R::CalcWuPointsTenths(int64_t wu) const { return WuEnabled ? unitPointsTenths(wu, WuUnit) : 0; }
int64_t R::CalcSiegePointsTenths(int64_t siegeCount) const {
  return SiegeEnabled ? countPointsTenths(siegeCount, SiegePoints) : 0;
}
int64_t R::CalcDefensePointsTenths(int64_t n) const { return DefenseEnabled ? countPointsTenths(n, DefensePoints) : 0; }
int64_t R::CalcAtkTeamPointsTenths(int64_t n) const { return AtkTeamEnabled ? countPointsTenths(n, AtkTeamPoints) : 0; }
int64_t R::CalcDisTeamPointsTenths(int64_t n) const { return DisTeamEnabled ? countPointsTenths(n, DisTeamPoints) : 0; }
int64_t R::CalcLeavePointsTenths(int64_t n) const { return LeaveEnabled ? -countPointsTenths(n, LeavePenalty) : 0; }
int64_t R::CalcContributeWeekTenths(int64_t v) const {
  return ContributeWeekEnabled ? unitPointsTenths(v, ContributeWeekUnit) : 0;
}
int64_t R::CalcContributeTotalTenths(int64_t v) const {
  return ContributeTotalEnabled ? unitPointsTenths(v, ContributeTotalUnit) : 0;
}
int64_t R::CalcPowerTenths(int64_t v) const { return PowerEnabled ? unitPointsTenths(v, PowerUnit) : 0; }

int64_t R::CalcLandPointsTenths(int64_t successCount, int64_t failCount, int64_t successLevelSum) const {
  if (!LandEnabled) return 0;
  int64_t total = SatAdd(countPointsTenths(successCount, LandPoints), countPointsTenths(failCount, LandFailPoints));
  if (LandLevelBonus > 0 && successLevelSum > 0) {
    if (const int64_t bonus = PointsToTenths(LandLevelBonus); bonus > 0) {
      total = SatAdd(total, SatMul(successLevelSum, bonus));
    }
  }
  return total;
}

int64_t R::CalcFortressPointsTenths(int64_t fortressCount, int64_t iceCount) const {
  if (!FortressEnabled) return 0;
  return SatAdd(countPointsTenths(fortressCount, FortressPoints), countPointsTenths(iceCount, IcePoints));
}

int64_t R::ClampTotalTenths(int64_t total) const {
  if (MinTotal > 0) total = std::max(total, PointsToTenths(MinTotal));
  if (MaxTotal > 0) total = std::min(total, PointsToTenths(MaxTotal));
  return total;
}

std::string R::FormulaText() const {
  std::vector<std::string> parts;
  if (WuEnabled) parts.push_back(fmt::format("floor(武勋/{})", WuUnit));
  if (SiegeEnabled) parts.push_back("攻城*" + formatRuleFloat(SiegePoints));
  if (DefenseEnabled) parts.push_back("防守*" + formatRuleFloat(DefensePoints));
  if (AtkTeamEnabled) parts.push_back("出征部队*" + formatRuleFloat(AtkTeamPoints));
  if (DisTeamEnabled) parts.push_back("驻守部队*" + formatRuleFloat(DisTeamPoints));
  if (LeaveEnabled) parts.push_back("请假*-" + formatRuleFloat(LeavePenalty));
  if (ContributeWeekEnabled) parts.push_back(fmt::format("floor(周贡献/{})", ContributeWeekUnit));
  if (ContributeTotalEnabled) parts.push_back(fmt::format("floor(总贡献/{})", ContributeTotalUnit));
  if (PowerEnabled) parts.push_back(fmt::format("floor(势力/{})", PowerUnit));
  if (LandEnabled) {
    std::string land = "翻地成功*" + formatRuleFloat(LandPoints);
    if (LandLevelBonus > 0) land += "+等级*" + formatRuleFloat(LandLevelBonus);
    if (LandFailPoints > 0) land += "+失败*" + formatRuleFloat(LandFailPoints);
    parts.push_back(std::move(land));
  }
  if (FortressEnabled)
    parts.push_back("要塞*" + formatRuleFloat(FortressPoints) + "+冰城*" + formatRuleFloat(IcePoints));
  if (ManualEnabled) parts.push_back("手动积分");
  if (parts.empty()) return "总积分 = 0（全部维度已关闭）";
  std::string text = "总积分 = ";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? " + " : "") + parts[i];
  if (MinTotal > 0 || MaxTotal > 0) {
    text += "（范围 " + formatRuleFloat(MinTotal) + "~" + (MaxTotal > 0 ? formatRuleFloat(MaxTotal) : "∞") + "）";
  }
  return text;
}

nlohmann::ordered_json R::dimDescriptions() const {
  auto dim = [](const char* key, const char* label, bool on, std::string desc) {
    return nlohmann::ordered_json{{"key", key}, {"label", label}, {"enabled", on}, {"desc", std::move(desc)}};
  };
  auto per_time = [](double v) { return "每次 " + formatRuleFloat(v) + " 分"; };
  auto per_unit = [](int64_t unit) { return fmt::format("每 {} = 1 分", unit); };
  nlohmann::ordered_json dims = nlohmann::ordered_json::array();
  dims.push_back(dim("wu", "武勋", WuEnabled, fmt::format("每 {} 武勋 = 1 分", WuUnit)));
  dims.push_back(dim("siege", "攻城", SiegeEnabled, per_time(SiegePoints)));
  dims.push_back(dim("defense", "防守", DefenseEnabled, per_time(DefensePoints)));
  dims.push_back(dim("atk_team", "出征部队", AtkTeamEnabled, per_time(AtkTeamPoints)));
  dims.push_back(dim("dis_team", "驻守部队", DisTeamEnabled, per_time(DisTeamPoints)));
  dims.push_back(dim("leave", "请假扣分", LeaveEnabled, "每次 -" + formatRuleFloat(LeavePenalty) + " 分"));
  dims.push_back(dim("contribute_week", "周贡献", ContributeWeekEnabled, per_unit(ContributeWeekUnit)));
  dims.push_back(dim("contribute_total", "总贡献", ContributeTotalEnabled, per_unit(ContributeTotalUnit)));
  dims.push_back(dim("power", "势力", PowerEnabled, per_unit(PowerUnit)));
  dims.push_back(dim("land", "翻地", LandEnabled,
                     "成功每次 " + formatRuleFloat(LandPoints) + " 分，失败 " + formatRuleFloat(LandFailPoints) +
                         "，等级加成 " + formatRuleFloat(LandLevelBonus)));
  dims.push_back(dim("fortress", "要塞", FortressEnabled,
                     "要塞 " + formatRuleFloat(FortressPoints) + " / 冰城 " + formatRuleFloat(IcePoints)));
  dims.push_back(dim("manual", "手动积分", ManualEnabled, "管理员加减 / 批量 / 转移"));
  return dims;
}

namespace {
nlohmann::ordered_json Fields(const PointsRules& r) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const RuleField& f : PointsRuleFields()) {
    switch (f.kind) {
      case RuleFieldKind::kSwitch:
        out[f.key] = r.*f.switch_member;
        break;
      case RuleFieldKind::kWhole:
        out[f.key] = r.*f.whole_member;
        break;
      case RuleFieldKind::kDecimal:
        out[f.key] = r.*f.decimal_member;
        break;
    }
  }
  return out;
}
}  // namespace

nlohmann::ordered_json R::RulesPayload() const {
  nlohmann::ordered_json out = Fields(*this);
  out["wu"] = fmt::format("武勋每 {} 点 1 积分（向下取整）· {}", WuUnit, OnOff(WuEnabled));
  out["siege"] = "攻城次数每次 " + formatRuleFloat(SiegePoints) + " 积分 · " + OnOff(SiegeEnabled);
  out["manual"] = "特殊任务由管理员手动加减 · " + OnOff(ManualEnabled);
  out["formula"] = FormulaText();
  out["dims"] = dimDescriptions();
  return out;
}

const std::vector<RuleField>& PointsRuleFields() {
  static const std::vector<RuleField> fields = {
      Switch("wu_enabled", &R::WuEnabled),
      Whole("wu_unit", &R::WuUnit),
      Switch("siege_enabled", &R::SiegeEnabled),
      Decimal("siege_points", &R::SiegePoints),
      Switch("defense_enabled", &R::DefenseEnabled),
      Decimal("defense_points", &R::DefensePoints),
      Switch("atk_team_enabled", &R::AtkTeamEnabled),
      Decimal("atk_team_points", &R::AtkTeamPoints),
      Switch("dis_team_enabled", &R::DisTeamEnabled),
      Decimal("dis_team_points", &R::DisTeamPoints),
      Switch("leave_enabled", &R::LeaveEnabled),
      Decimal("leave_penalty", &R::LeavePenalty),
      Switch("contribute_week_enabled", &R::ContributeWeekEnabled),
      Whole("contribute_week_unit", &R::ContributeWeekUnit),
      Switch("contribute_total_enabled", &R::ContributeTotalEnabled),
      Whole("contribute_total_unit", &R::ContributeTotalUnit),
      Switch("power_enabled", &R::PowerEnabled),
      Whole("power_unit", &R::PowerUnit),
      Switch("land_enabled", &R::LandEnabled),
      Decimal("land_points", &R::LandPoints),
      Decimal("land_fail_points", &R::LandFailPoints),
      Decimal("land_level_bonus", &R::LandLevelBonus),
      Switch("fortress_enabled", &R::FortressEnabled),
      Decimal("fortress_points", &R::FortressPoints),
      Decimal("ice_points", &R::IcePoints),
      Decimal("min_total", &R::MinTotal),
      Decimal("max_total", &R::MaxTotal),
      Switch("manual_enabled", &R::ManualEnabled),
  };
  return fields;
}

PointsRules DefaultPointsRules() { return PointsRules{}; }

common::Result<PointsRules> NormalizePointsRules(PointsRules r) {
  auto refuse = [] { return common::Fail(kRulesInvalid, common::ErrorKind::kPointsRulesInvalid); };
  if (r.WuUnit <= 0) r.WuUnit = 10000;
  if (r.WuUnit > kMaxWuUnit) return refuse();
  const PointsRules defaults;
  for (int64_t R::*unit : {&R::ContributeWeekUnit, &R::ContributeTotalUnit, &R::PowerUnit}) {
    if (r.*unit < 0) return refuse();
    if (r.*unit == 0) r.*unit = defaults.*unit;
  }
  for (const RuleField& f : PointsRuleFields()) {
    if (f.kind != RuleFieldKind::kDecimal) continue;
    double& v = r.*f.decimal_member;
    v = RoundToTenth(v);
    if (v < 0 || v > kMaxDecimal) return refuse();  // NaN passes both; the encoder refuses it
  }
  if (r.MaxTotal > 0 && r.MinTotal > r.MaxTotal) return refuse();
  return r;
}

common::Result<std::string> EncodePointsRules(const PointsRules& r) {
  for (const RuleField& f : PointsRuleFields()) {
    if (f.kind != RuleFieldKind::kDecimal) continue;
    const double v = r.*f.decimal_member;
    // The JSON writer would store NaN as null, which reads back as the default.
    if (!std::isfinite(v)) return common::Fail(fmt::format("json: unsupported value: {} ({})", v, f.key));
  }
  return Fields(r).dump();
}

common::Result<PointsRules> DecodePointsRules(std::string_view text) {
  auto doc = points_json::Parse(text);
  if (!doc) return common::Fail(doc.error());
  PointsRules r;
  if (doc->is_null()) return r;
  if (!doc->is_object()) return common::Fail(std::string("json: rules are not an object but ") + doc->type_name());
  for (const RuleField& f : PointsRuleFields()) {
    common::Status st;
    switch (f.kind) {
      case RuleFieldKind::kSwitch:
        st = points_json::ReadStrict(*doc, f.key, r.*f.switch_member);
        break;
      case RuleFieldKind::kWhole:
        st = points_json::ReadStrict(*doc, f.key, r.*f.whole_member);
        break;
      case RuleFieldKind::kDecimal:
        st = points_json::ReadStrict(*doc, f.key, r.*f.decimal_member);
        break;
    }
    if (!st) return common::Fail(st.error());
  }
  if (!doc->contains("wu_enabled")) {
    const PointsRules defaults;
    for (bool R::*s : kLegacySwitches) r.*s = defaults.*s;
  }
  return r;
}

}  // namespace model
