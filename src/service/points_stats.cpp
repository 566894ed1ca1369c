#include "service/points_stats.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "common/csv.h"
#include "common/utf8.h"
#include "model/points_rules.h"
#include "model/task_records.h"
#include "service/points_settings.h"
#include "sql/orm/orm.h"

namespace service {
namespace {

using model::TenthsToPoints;

constexpr int64_t kAllMembers = 1000;
constexpr int64_t kTopGroups = 5;
constexpr size_t kTopPlayers = 10;

constexpr const char* kDimKeys[kPointsDims] = {"wu",       "siege", "defense",         "atk_team",
                                               "dis_team", "leave", "contribute_week", "contribute_total",
                                               "power",    "land",  "fortress",        "manual"};

// The alliance-wide sums of the members taken so far.
struct FigureSums {
  int64_t sum = 0, manual = 0, positive = 0, negative = 0;
  std::array<int64_t, kPointsDims> dims{};
};

// The sums with the member added, or none when one of them would leave the range a reply shows exactly.
std::optional<FigureSums> WithMember(FigureSums s, const PointsRankItem& r) {
  const int64_t m = r.Tenths(PointsDim::kManual);
  std::vector<std::pair<int64_t*, int64_t>> parts = {
      {&s.sum, r.TotalTenths}, {&s.manual, m}, {m > 0 ? &s.positive : &s.negative, m}};
  for (size_t i = 0; i < kPointsDims; ++i) parts.emplace_back(&s.dims[i], r.DimTenths[i]);
  for (const auto& [sum, v] : parts) {
    auto next = model::AddTenths(*sum, v);
    if (!next) return std::nullopt;
    *sum = *next;
  }
  return s;
}

// The members whose figures add up exactly, in ranking order, and their sums; each one left out is logged.
std::vector<PointsRankItem> TakeMembers(const std::vector<PointsRankItem>& rows, FigureSums& sums) {
  std::vector<PointsRankItem> kept;
  kept.reserve(rows.size());
  for (const auto& r : rows) {
    if (auto next = WithMember(sums, r)) {
      sums = *next;
      kept.push_back(r);
    } else {
      LogLeftOut(r.PlayerID, r.Name, "统计中");
    }
  }
  return kept;
}

void AddFigures(PointsStats& s, const std::vector<PointsRankItem>& rows, const FigureSums& sums,
                std::map<std::string, int64_t>& levels) {
  std::vector<int64_t> totals;
  int64_t max = rows.front().TotalTenths, min = max;
  for (const auto& r : rows) {
    totals.push_back(r.TotalTenths);
    max = std::max(max, r.TotalTenths);
    min = std::min(min, r.TotalTenths);
    if (r.TotalTenths > 0) ++s.ScoredCount;
    if (!r.LevelName.empty()) ++levels[r.LevelName];
  }
  s.TotalPointsSum = TenthsToPoints(sums.sum);
  s.AvgPoints = std::round(TenthsToPoints(sums.sum) / static_cast<double>(rows.size()) * 10) / 10;
  s.MaxPoints = TenthsToPoints(max);
  s.MinPoints = TenthsToPoints(min);
  s.ManualTotal = TenthsToPoints(sums.manual);
  s.ManualPositive = TenthsToPoints(sums.positive);
  s.ManualNegative = TenthsToPoints(sums.negative);
  s.MedianPoints = TenthsToPoints(MedianTenths(std::move(totals)));
  for (size_t i = 0; i < kPointsDims; ++i) s.DimTotals.emplace_back(kDimKeys[i], TenthsToPoints(sums.dims[i]));
}

std::string Points(double v) { return model::formatRuleFloat(v); }

template <class It>
void AppendLine(std::string& out, It first, It last) {
  for (It it = first; it != last; ++it) {
    if (it != first) out += ',';
    out += CSVField(*it);
  }
  out += '\n';
}

}  // namespace

int64_t MedianTenths(std::vector<int64_t> tenths) {
  if (tenths.empty()) return 0;
  std::sort(tenths.begin(), tenths.end());
  const size_t mid = tenths.size() / 2;
  if (tenths.size() % 2 == 1) return tenths[mid];
  return (tenths[mid - 1] + tenths[mid]) / 2;
}

common::Result<PointsStats> GetPointsStats(sql::Executor* db) {
  auto ranked = ListPointsRankEx(db, {.Limit = kAllMembers});
  if (!ranked) return common::Fail(ranked.error());
  FigureSums sums;
  const std::vector<PointsRankItem> rows = TakeMembers(*ranked, sums);
  PointsStats s;
  s.MemberCount = static_cast<int64_t>(rows.size());
  s.Formula = GetPointsRules().FormulaText();
  s.SeasonKey = CurrentSeasonKey();
  for (const auto& season : GetPointsSeason().Seasons) {
    if (season.Key != s.SeasonKey) continue;
    s.SeasonName = season.Name;
    break;
  }
  if (rows.empty()) return s;
  std::map<std::string, int64_t> levels;
  AddFigures(s, rows, sums, levels);
  if (const auto cfg = GetPointsLevels(); cfg.Enabled) {
    for (const auto& l : cfg.Levels) s.LevelDistribution.push_back({l.Name, l.Color, levels[l.Name]});
  }
  s.TopPlayers.assign(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(kTopPlayers, rows.size())));
  // The same ranking as the groups' own: one pass over the tasks, not two.
  auto groups = GroupPointsRank(rows, kTopGroups);
  if (!groups) return common::Fail(groups.error());
  s.TopGroups = std::move(*groups);
  if (auto n = sql::orm::Count<model::PointsLedger>(*db)) s.LedgerCount = *n;
  return s;
}

nlohmann::ordered_json ToJSON(const PointsStats& s) {
  nlohmann::ordered_json levels = nlohmann::ordered_json::array();
  for (const auto& l : s.LevelDistribution)
    levels.push_back({{"name", l.Name}, {"color", l.Color}, {"count", l.Count}});
  nlohmann::ordered_json groups = nlohmann::ordered_json::array();
  for (const auto& g : s.TopGroups) groups.push_back(ToJSON(g));
  nlohmann::ordered_json players = nlohmann::ordered_json::array();
  for (const auto& p : s.TopPlayers) players.push_back(ToJSON(p));
  nlohmann::ordered_json dims = nlohmann::ordered_json::object();
  for (const auto& [key, v] : s.DimTotals) dims[key] = v;
  return {{"member_count", s.MemberCount},
          {"scored_count", s.ScoredCount},
          {"total_points_sum", s.TotalPointsSum},
          {"avg_points", s.AvgPoints},
          {"median_points", s.MedianPoints},
          {"max_points", s.MaxPoints},
          {"min_points", s.MinPoints},
          {"manual_total", s.ManualTotal},
          {"manual_positive", s.ManualPositive},
          {"manual_negative", s.ManualNegative},
          {"ledger_count", s.LedgerCount},
          {"level_distribution", levels},
          {"top_groups", groups},
          {"top_players", players},
          {"dim_totals", dims},
          {"formula", s.Formula},
          {"season_key", s.SeasonKey},
          {"season_name", s.SeasonName}};
}

std::string CSVField(std::string_view s) {
  const bool leading_space = !s.empty() && common::IsWhiteSpace(common::DecodeCodePoint(s).value);
  if (!leading_space && s != "\\." && s.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(s);
  std::string out = "\"";
  for (char c : s) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

common::Result<std::string> ExportPointsRankCSV(sql::Executor* db) {
  static constexpr const char* kHeader[] = {
      "排名",     "玩家ID",   "名字",     "分组",       "等级",     "总分",       "武勋",     "武勋积分",
      "攻城次数", "攻城积分", "防守次数", "防守积分",   "出征部队", "出征积分",   "驻守部队", "驻守积分",
      "请假次数", "请假扣分", "周贡献",   "周贡献积分", "总贡献",   "总贡献积分", "势力",     "势力积分",
      "翻地成功", "翻地失败", "翻地积分", "要塞数",     "冰城数",   "要塞积分",   "手动积分"};
  auto rows = ListPointsRankEx(db, {.Limit = kAllMembers});
  if (!rows) return common::Fail(rows.error());
  std::string out;
  AppendLine(out, std::begin(kHeader), std::end(kHeader));
  for (const auto& r : *rows) {
    const std::string fields[] = {std::to_string(r.Rank),
                                  std::to_string(r.PlayerID),
                                  common::CSVFormulaGuard(r.Name),
                                  common::CSVFormulaGuard(r.Group),
                                  common::CSVFormulaGuard(r.LevelName),
                                  Points(r.TotalPoints),
                                  std::to_string(r.Wu),
                                  Points(r.WuPoints),
                                  std::to_string(r.SiegeCount),
                                  Points(r.SiegePoints),
                                  std::to_string(r.DefenseCount),
                                  Points(r.DefensePoints),
                                  std::to_string(r.AtkTeamCount),
                                  Points(r.AtkTeamPoints),
                                  std::to_string(r.DisTeamCount),
                                  Points(r.DisTeamPoints),
                                  std::to_string(r.LeaveCount),
                                  Points(r.LeavePoints),
                                  std::to_string(r.ContributeWeek),
                                  Points(r.ContributeWeekPoints),
                                  std::to_string(r.ContributeTotal),
                                  Points(r.ContributeTotalPoints),
                                  std::to_string(r.Power),
                                  Points(r.PowerPoints),
                                  std::to_string(r.LandSuccess),
                                  std::to_string(r.LandFail),
                                  Points(r.LandPoints),
                                  std::to_string(r.FortressCount),
                                  std::to_string(r.IceCount),
                                  Points(r.FortressPoints),
                                  Points(r.ManualPoints)};
    AppendLine(out, std::begin(fields), std::end(fields));
  }
  return out;
}

}  // namespace service
