#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/game_records.h"
#include "model/points_levels.h"
#include "sql/db.h"

// Every member's points, computed anew from the member list, the tasks' attendance, the land records and the
// season's ledger; nothing is stored or cached.
namespace service {

inline constexpr const char* kNoGroupName = "未分组";

struct PointsRankOptions {
  std::string Group{};      // empty: all groups
  std::string Name{};       // empty: all names; a LIKE pattern part, not escaped
  int64_t Limit = 0;        // outside 1..1000: 200
  std::string SeasonKey{};  // empty: the current season
  std::string SortBy{};     // empty: total descending
};

struct TaskAgg {
  int64_t Siege = 0, Defense = 0, AtkTeam = 0, DisTeam = 0, Leave = 0;
};
struct LandAgg {
  int64_t SuccessCount = 0, FailCount = 0, SuccessLevelSum = 0;
};
struct FortressAgg {
  int64_t FortressCount = 0, IceCount = 0;
};

// The twelve dimensions of a member's total, in the order of PointsRankItem::DimTenths.
enum class PointsDim {
  kWu,
  kSiege,
  kDefense,
  kAtkTeam,
  kDisTeam,
  kLeave,
  kContributeWeek,
  kContributeTotal,
  kPower,
  kLand,
  kFortress,
  kManual,
};
inline constexpr size_t kPointsDims = 12;

struct PointsRankItem {
  int64_t Rank = 0;
  int64_t PlayerID = 0;
  std::string Name;
  std::string Group;
  int64_t Wu = 0;
  double WuPoints = 0;
  int64_t SiegeCount = 0;
  double SiegePoints = 0;
  int64_t DefenseCount = 0;
  double DefensePoints = 0;
  int64_t AtkTeamCount = 0;
  double AtkTeamPoints = 0;
  int64_t DisTeamCount = 0;
  double DisTeamPoints = 0;
  int64_t LeaveCount = 0;
  double LeavePoints = 0;
  int64_t ContributeWeek = 0;
  double ContributeWeekPoints = 0;
  int64_t ContributeTotal = 0;
  double ContributeTotalPoints = 0;
  int64_t Power = 0;
  double PowerPoints = 0;
  int64_t LandSuccess = 0;
  int64_t LandFail = 0;
  double LandPoints = 0;
  int64_t FortressCount = 0;
  int64_t IceCount = 0;
  double FortressPoints = 0;
  double ManualPoints = 0;
  double TotalPoints = 0;
  std::string LevelName, LevelColor, LevelIcon;
  int64_t TotalTenths = 0;                       // not in JSON
  std::array<int64_t, kPointsDims> DimTenths{};  // not in JSON: each dimension's points, exactly
  int64_t Tenths(PointsDim d) const { return DimTenths[static_cast<size_t>(d)]; }
};

struct PointsGroupRankItem {
  int64_t Rank = 0;
  std::string Group;
  int64_t MemberCount = 0;
  double TotalPoints = 0;
  double AvgPoints = 0;
  std::string TopPlayer;
  double TopPlayerPoints = 0;
  double WuPoints = 0, SiegePoints = 0, LandPoints = 0, FortressPoints = 0, ManualPoints = 0;
  int64_t TotalTenths = 0;  // not in JSON
};

nlohmann::ordered_json ToJSON(const PointsRankItem& r);
nlohmann::ordered_json ToJSON(const PointsGroupRankItem& g);

// The current_key of the season table, as stored.
std::string CurrentSeasonKey();
// The highest level whose min_points the total reaches (levels visited in their stored order, the last
// qualifying one wins); none when levels are off or empty.
std::optional<model::PointsLevel> ResolveLevel(const model::PointsLevelsConfig& cfg, double total_points);

// Members whose figures leave the range a reply shows exactly (model::kMaxFigureTenths), by id.
using BeyondRange = std::set<int64_t>;

// Each member's sums are checked: one that leaves the range puts the member into beyond, never a wrapped or
// rounded figure into the map. A failed read of the tasks or land records is logged and counts as no data.
std::map<int64_t, TaskAgg> SumTaskAggs(sql::Executor* db, BeyondRange& beyond);
std::map<int64_t, LandAgg> SumLandAggs(sql::Executor* db, const std::vector<model::TeamUser>& members,
                                       BeyondRange& beyond);
std::map<int64_t, FortressAgg> SumFortressAggs(const std::vector<model::TeamUser>& members);
// Ledger sums per member; rows without a season count in every season. Empty key: every row.
std::map<int64_t, int64_t> SumManualPointsTenths(sql::Executor* db, const std::string& season_key, BeyondRange& beyond);

struct LeftOutMember {
  int64_t PlayerID = 0;
  std::string Name;
};
struct PointsRanking {
  std::vector<PointsRankItem> Items;
  int64_t Total = 0;  // members ranked before the limit cut Items
  // Members whose figures can't be shown exactly: left out of Items, each with a log line.
  std::vector<LeftOutMember> LeftOut;
};
// The log line of a member left out of a view (the ranking, a group's sums, the statistics).
void LogLeftOut(int64_t player_id, const std::string& name, std::string_view view);

// Unreadable sources count as no data, and one member's figures beyond the range leave out that member only.
common::Result<PointsRanking> RankPoints(sql::Executor* db, const PointsRankOptions& opts);
// The items of RankPoints.
common::Result<std::vector<PointsRankItem>> ListPointsRankEx(sql::Executor* db, const PointsRankOptions& opts);
common::Result<std::vector<PointsGroupRankItem>> ListPointsGroupRank(sql::Executor* db, int64_t limit);
// The groups of a ranking of every member (ListPointsRankEx with the default order and limit 1000). A member whose
// figures would take the group's sums beyond the range is left out of them, with a log line.
common::Result<std::vector<PointsGroupRankItem>> GroupPointsRank(const std::vector<PointsRankItem>& rows,
                                                                 int64_t limit);

}  // namespace service
