#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The one rule set that turns a member's captured records into points. Pure values and arithmetic in integer
// tenths of a point; loading and saving it is the settings service's job.
namespace model {

// points·10 nudged by 0.0001 away from zero, then cut toward zero: 0.29999 gives 3, 0.09 gives 0.
int64_t PointsToTenths(double points);
double TenthsToPoints(int64_t tenths);
// The largest tenths a reply shows exactly (a double holds every whole number up to 2^53); a sum beyond it is
// an error, never a figure.
inline constexpr int64_t kMaxFigureTenths = (int64_t{1} << 53) - 1;
// a + b, or "points sum out of range" when either or the sum lies beyond kMaxFigureTenths.
common::Result<int64_t> AddTenths(int64_t a, int64_t b);
// v rounded to one decimal, halves away from zero (0.25 gives 0.3).
double RoundToTenth(double v);
// A points value as the user sees it: one decimal at most, no trailing ".0", never "-0".
std::string formatRuleFloat(double v);

// value / unit whole points, in tenths; 0 for a value or unit of 0 or below.
int64_t unitPointsTenths(int64_t value, int64_t unit);
// count times the per-count points, each taken in tenths first; 0 for a count of 0 or below.
int64_t countPointsTenths(int64_t count, double per);

struct PointsRules {
  bool WuEnabled = true;
  int64_t WuUnit = 10000;
  bool SiegeEnabled = true;
  double SiegePoints = 0.5;
  bool DefenseEnabled = false;
  double DefensePoints = 0.3;
  bool AtkTeamEnabled = false;
  double AtkTeamPoints = 0.1;
  bool DisTeamEnabled = false;
  double DisTeamPoints = 0.1;
  bool LeaveEnabled = false;
  double LeavePenalty = 1;
  bool ContributeWeekEnabled = false;
  int64_t ContributeWeekUnit = 1000;
  bool ContributeTotalEnabled = false;
  int64_t ContributeTotalUnit = 10000;
  bool PowerEnabled = false;
  int64_t PowerUnit = 100;
  bool LandEnabled = true;
  double LandPoints = 0.5;
  double LandFailPoints = 0;
  double LandLevelBonus = 0;
  bool FortressEnabled = true;
  double FortressPoints = 1;
  double IcePoints = 0.5;
  double MinTotal = 0;  // 0: no lower bound
  double MaxTotal = 0;  // 0: no upper bound
  bool ManualEnabled = true;

  int64_t CalcWuPointsTenths(int64_t wu) const;
  int64_t CalcSiegePointsTenths(int64_t siegeCount) const;
  int64_t CalcDefensePointsTenths(int64_t n) const;
  int64_t CalcAtkTeamPointsTenths(int64_t n) const;
  int64_t CalcDisTeamPointsTenths(int64_t n) const;
  // 0 or negative: leaves take points off.
  int64_t CalcLeavePointsTenths(int64_t n) const;
  int64_t CalcContributeWeekTenths(int64_t v) const;
  int64_t CalcContributeTotalTenths(int64_t v) const;
  int64_t CalcPowerTenths(int64_t v) const;
  int64_t CalcLandPointsTenths(int64_t successCount, int64_t failCount, int64_t successLevelSum) const;
  int64_t CalcFortressPointsTenths(int64_t fortressCount, int64_t iceCount) const;
  // The total held inside [min_total, max_total] where those are above 0; the upper bound wins.
  int64_t ClampTotalTenths(int64_t total) const;

  // The rules as one line of formula; dimensions that are off are left out.
  std::string FormulaText() const;
  // The reply object of every rules route: the 28 fields and their descriptions.
  nlohmann::ordered_json RulesPayload() const;
  // One object per dimension: key, label, switch and description.
  nlohmann::ordered_json dimDescriptions() const;

  bool operator==(const PointsRules&) const = default;
};

PointsRules DefaultPointsRules();

// Units of 0 take their defaults and every decimal is rounded to a tenth; fails with kPointsRulesInvalid for
// a unit or decimal out of bounds, or a lower bound above the upper one. The switches are never changed.
common::Result<PointsRules> NormalizePointsRules(PointsRules r);

// The stored form: the 28 keys in field order. Fails for a decimal that JSON can't hold (NaN or infinite).
common::Result<std::string> EncodePointsRules(const PointsRules& r);
// Stored text read over the defaults: missing and null keys keep them, unknown keys are ignored. Text from
// before the switches existed (no "wu_enabled") gets the default switches, except land and fortress. Fails on
// text that is no object or holds a value of the wrong type; the result is not normalised.
common::Result<PointsRules> DecodePointsRules(std::string_view text);

// The record's keys, in field order, by kind of value; the rules save merges request fields by these.
enum class RuleFieldKind { kSwitch, kWhole, kDecimal };
struct RuleField {
  const char* key;
  RuleFieldKind kind;
  bool PointsRules::*switch_member = nullptr;
  int64_t PointsRules::*whole_member = nullptr;
  double PointsRules::*decimal_member = nullptr;
};
const std::vector<RuleField>& PointsRuleFields();

}  // namespace model
