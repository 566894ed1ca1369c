#include "service/points_rank.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <string_view>

#include "common/log.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "model/points_rules.h"
#include "model/task_records.h"
#include "service/points_settings.h"
#include "sql/like.h"
#include "sql/orm/for_each.h"
#include "sql/orm/orm.h"

namespace service {
namespace {

namespace orm = sql::orm;
using model::TenthsToPoints;

constexpr int64_t kMaxRankLimit = 1000;
constexpr int64_t kDefaultRankLimit = 200;
constexpr int64_t kMaxGroupLimit = 500;
constexpr int64_t kDefaultGroupLimit = 100;
constexpr double kLevelSlack = 1e-9;

std::vector<model::TeamUser> LoadMembers(sql::Executor& db, const PointsRankOptions& opts) {
  orm::Query q;
  if (!opts.Group.empty()) q.Where(sql::QuoteIdent("group") + " = ?", {opts.Group});
  if (!opts.Name.empty()) q.Where(sql::Like("name"), {sql::LikeContains(opts.Name)});
  auto rows = orm::Find<model::TeamUser>(db, q);
  return rows ? std::move(*rows) : std::vector<model::TeamUser>{};
}

template <class M>
const typename M::mapped_type& Lookup(const M& m, int64_t id) {
  static const typename M::mapped_type zero{};
  auto it = m.find(id);
  return it == m.end() ? zero : it->second;
}

// None when the member's total leaves the range a reply shows exactly.
std::optional<PointsRankItem> BuildItem(const model::TeamUser& u, const model::PointsRules& rules,
                                        const model::PointsLevelsConfig& levels, const TaskAgg& t, const LandAgg& l,
                                        const FortressAgg& f, int64_t manual) {
  PointsRankItem r;
  r.PlayerID = u.Id;
  r.Name = u.Name;
  r.Group = u.Group.empty() ? kNoGroupName : u.Group;
  r.Wu = u.Wu;
  r.SiegeCount = t.Siege;
  r.DefenseCount = t.Defense;
  r.AtkTeamCount = t.AtkTeam;
  r.DisTeamCount = t.DisTeam;
  r.LeaveCount = t.Leave;
  r.ContributeWeek = u.ContributeWeek;
  r.ContributeTotal = u.ContributeTotal;
  r.Power = u.Power;
  r.LandSuccess = l.SuccessCount;
  r.LandFail = l.FailCount;
  r.FortressCount = f.FortressCount;
  r.IceCount = f.IceCount;
  r.DimTenths = {rules.CalcWuPointsTenths(u.Wu),
                 rules.CalcSiegePointsTenths(t.Siege),
                 rules.CalcDefensePointsTenths(t.Defense),
                 rules.CalcAtkTeamPointsTenths(t.AtkTeam),
                 rules.CalcDisTeamPointsTenths(t.DisTeam),
                 rules.CalcLeavePointsTenths(t.Leave),
                 rules.CalcContributeWeekTenths(u.ContributeWeek),
                 rules.CalcContributeTotalTenths(u.ContributeTotal),
                 rules.CalcPowerTenths(u.Power),
                 rules.CalcLandPointsTenths(l.SuccessCount, l.FailCount, l.SuccessLevelSum),
                 rules.CalcFortressPointsTenths(f.FortressCount, f.IceCount),
                 manual};
  double* const points[] = {&r.WuPoints,      &r.SiegePoints, &r.DefensePoints,        &r.AtkTeamPoints,
                            &r.DisTeamPoints, &r.LeavePoints, &r.ContributeWeekPoints, &r.ContributeTotalPoints,
                            &r.PowerPoints,   &r.LandPoints,  &r.FortressPoints,       &r.ManualPoints};
  int64_t total = 0;
  for (size_t i = 0; i < kPointsDims; ++i) {
    *points[i] = TenthsToPoints(r.DimTenths[i]);
    auto sum = model::AddTenths(total, r.DimTenths[i]);
    if (!sum) return std::nullopt;
    total = *sum;
  }
  r.TotalTenths = rules.ClampTotalTenths(total);
  r.TotalPoints = TenthsToPoints(r.TotalTenths);
  if (auto level = ResolveLevel(levels, r.TotalPoints)) {
    r.LevelName = level->Name;
    r.LevelColor = level->Color;
    r.LevelIcon = level->Icon;
  }
  return r;
}

using Less = std::function<bool(const PointsRankItem&, const PointsRankItem&)>;

// A key descending, then the total descending, then the id ascending.
template <class K>
Less ByKey(K key) {
  return [key](const PointsRankItem& a, const PointsRankItem& b) {
    if (key(a) != key(b)) return key(a) > key(b);
    if (a.TotalTenths != b.TotalTenths) return a.TotalTenths > b.TotalTenths;
    return a.PlayerID < b.PlayerID;
  };
}

Less SortOrder(const std::string& sort_by) {
  const std::string key = common::ToLower(common::TrimSpace(sort_by));
  if (key == "wu") return ByKey([](const PointsRankItem& r) { return r.Wu; });
  if (key == "siege") return ByKey([](const PointsRankItem& r) { return r.SiegeCount; });
  if (key == "defense") return ByKey([](const PointsRankItem& r) { return r.DefenseCount; });
  if (key == "land") return ByKey([](const PointsRankItem& r) { return r.LandSuccess; });
  if (key == "fortress") return ByKey([](const PointsRankItem& r) { return r.FortressCount + r.IceCount; });
  if (key == "manual") return ByKey([](const PointsRankItem& r) { return r.ManualPoints; });
  if (key == "name") return [](const PointsRankItem& a, const PointsRankItem& b) { return a.Name < b.Name; };
  return [](const PointsRankItem& a, const PointsRankItem& b) {
    if (a.TotalTenths != b.TotalTenths) return a.TotalTenths > b.TotalTenths;
    if (a.Wu != b.Wu) return a.Wu > b.Wu;
    return a.PlayerID < b.PlayerID;
  };
}

constexpr const char* kSumOutOfRange = "points sum out of range";

// A 64-bit SUM read alike on both engines: SQLite raises "integer overflow", MySQL sums exactly in DECIMAL,
// and as text a sum beyond 64 bits reads as no number instead of being wrapped or rounded.
std::string ExactSum(std::string_view expr) { return fmt::format("CAST(COALESCE(SUM({}),0) AS CHAR)", expr); }

common::Result<int64_t> ReadSum(const sql::Value& v) {
  auto n = common::ReadInt64(v.AsText());
  if (!n) return common::Fail(kSumOutOfRange);
  return model::AddTenths(0, *n);
}

bool IsSumOverflow(const common::Error& e) { return e.message().find("integer overflow") != std::string::npos; }

// a += b for counts, or false when it would overflow.
bool AddCount(int64_t& a, int64_t b) { return !__builtin_add_overflow(a, b, &a); }

}  // namespace

std::string CurrentSeasonKey() { return GetPointsSeason().CurrentKey; }

std::optional<model::PointsLevel> ResolveLevel(const model::PointsLevelsConfig& cfg, double total_points) {
  if (!cfg.Enabled) return std::nullopt;
  std::optional<model::PointsLevel> found;
  for (const auto& level : cfg.Levels) {
    if (level.MinPoints <= total_points + kLevelSlack) found = level;
  }
  return found;
}

namespace {

// The stored member list of a task as text, the only column the sums read.
struct TaskMemberList {
  std::string UserList;
};

const orm::Table& TaskMemberListColumns() {
  static const orm::Table t(model::Task::TableName(), {orm::Field(&TaskMemberList::UserList, "user_list")});
  return t;
}

}  // namespace

std::map<int64_t, TaskAgg> SumTaskAggs(sql::Executor* db, BeyondRange& beyond) {
  std::map<int64_t, TaskAgg> out;
  if (!db) return out;
  // Only the member lists, and of them only the counts: decoding whole task records costs several times more.
  // One task at a time: all the lists of a season at once would hold hundreds of megabytes.
  auto read = orm::ForEach<TaskMemberList>(*db, TaskMemberListColumns(), {}, [&](const TaskMemberList& task) {
    if (task.UserList.empty()) return;
    for (const auto& [key, entry] : model::ReadTaskAttendance(task.UserList)) {
      const int64_t id = entry.Id != 0 ? entry.Id : key;
      if (id == 0 || beyond.contains(id)) continue;
      TaskAgg& a = out[id];
      if (!AddCount(a.Siege, entry.AtkNum) || !AddCount(a.Defense, entry.DisNum) ||
          !AddCount(a.AtkTeam, entry.AtkTeamNum) || !AddCount(a.DisTeam, entry.DisTeamNum)) {
        beyond.insert(id);
        continue;
      }
      if (entry.IsLeave) ++a.Leave;
    }
  });
  if (!read) {
    LOGF("[points] load tasks failed: {}", read.error().message());
    return {};
  }
  return out;
}

namespace {

// One group of land records: a player id and name with their counts; no level sum when it leaves 64 bits.
struct LandGroup {
  int64_t id = 0;
  std::string name;
  int64_t success = 0, fail = 0;
  std::optional<int64_t> level_sum;
};

std::optional<int64_t> Narrow(__int128 v) {
  if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) return std::nullopt;
  return static_cast<int64_t>(v);
}

// What SQLite's SUM can't add up without overflowing, row by row in 128 bits, grouped as the query groups.
common::Result<std::vector<LandGroup>> LandGroupsRowByRow(sql::Executor& db) {
  auto rows = db.Raw("SELECT player_id, player_name, is_success, land_level FROM land_record");
  if (!rows) return common::Fail(rows.error());
  struct Wide {
    int64_t success = 0, fail = 0;
    __int128 level_sum = 0;
  };
  std::map<std::pair<int64_t, std::string>, Wide> groups;
  for (const auto& row : rows->rows) {
    Wide& w = groups[{row[0].AsInt(), row[1].AsText()}];
    if (row[2].IsNull()) continue;  // neither a success nor a fail, as the grouped query counts it
    const int64_t success = row[2].AsInt();
    if (success == 1) {
      ++w.success;
      w.level_sum += row[3].AsInt();
    } else if (success == 0) {
      ++w.fail;
    }
  }
  std::vector<LandGroup> out;
  out.reserve(groups.size());
  for (const auto& [key, w] : groups) out.push_back({key.first, key.second, w.success, w.fail, Narrow(w.level_sum)});
  return out;
}

common::Result<std::vector<LandGroup>> ReadLandGroups(sql::Executor& db) {
  auto rows = db.Raw(fmt::format(
      "SELECT player_id, player_name AS name, COALESCE(SUM(CASE WHEN is_success = 1 THEN 1 ELSE 0 END),0) AS success, "
      "COALESCE(SUM(CASE WHEN is_success = 0 THEN 1 ELSE 0 END),0) AS fail, "
      "{} AS level_sum FROM land_record GROUP BY player_id, player_name",
      ExactSum("CASE WHEN is_success = 1 THEN land_level ELSE 0 END")));
  if (!rows) {
    if (IsSumOverflow(rows.error())) return LandGroupsRowByRow(db);
    return common::Fail(rows.error());
  }
  std::vector<LandGroup> out;
  out.reserve(rows->size());
  for (const auto& row : rows->rows) {
    out.push_back(
        {row[0].AsInt(), row[1].AsText(), row[2].AsInt(), row[3].AsInt(), common::ReadInt64(row[4].AsText())});
  }
  return out;
}

}  // namespace

std::map<int64_t, LandAgg> SumLandAggs(sql::Executor* db, const std::vector<model::TeamUser>& members,
                                       BeyondRange& beyond) {
  std::map<int64_t, LandAgg> out;
  if (!db) return out;
  auto groups = ReadLandGroups(*db);
  if (!groups) {
    LOGF("[points] load land records failed: {}", groups.error().message());
    return out;
  }
  std::map<std::string, int64_t> by_name;
  for (const auto& m : members) {
    if (!m.Name.empty()) by_name[m.Name] = m.Id;
  }
  for (const auto& g : *groups) {
    int64_t id = g.id;
    if (id == 0) {
      auto it = by_name.find(g.name);
      if (it == by_name.end()) continue;
      id = it->second;
    }
    if (beyond.contains(id)) continue;
    LandAgg& a = out[id];
    if (!g.level_sum || !model::AddTenths(0, *g.level_sum) || !AddCount(a.SuccessCount, g.success) ||
        !AddCount(a.FailCount, g.fail) || !AddCount(a.SuccessLevelSum, *g.level_sum)) {
      beyond.insert(id);
    }
  }
  return out;
}

std::map<int64_t, FortressAgg> SumFortressAggs(const std::vector<model::TeamUser>&) { return {}; }

namespace {

// The ledger's condition of a season: rows without one count in every season.
std::string SeasonWhere(const std::string& season_key, std::vector<sql::Value>& args) {
  if (season_key.empty()) return "";
  args.emplace_back(season_key);
  return " WHERE (season_key = ? OR season_key = '' OR season_key IS NULL)";
}

// Row by row in 128 bits: what SQLite's SUM can't add up without overflowing on the way (9e18 + 9e18 - 9e18
// - 9e18 after two revocations) still comes out exactly, as MySQL's DECIMAL sum does.
std::map<int64_t, int64_t> SumLedgerRowByRow(sql::Executor& db, const std::string& season_key, BeyondRange& beyond) {
  std::vector<sql::Value> args;
  const std::string where = SeasonWhere(season_key, args);
  auto rows = db.Raw("SELECT player_id, delta_tenths FROM points_ledger" + where, args);
  if (!rows) return {};
  std::map<int64_t, __int128> wide;
  for (const auto& row : rows->rows) wide[row[0].AsInt()] += row[1].AsInt();
  std::map<int64_t, int64_t> out;
  for (const auto& [id, sum] : wide) {
    if (sum > model::kMaxFigureTenths || sum < -model::kMaxFigureTenths) {
      beyond.insert(id);
    } else {
      out[id] = static_cast<int64_t>(sum);
    }
  }
  return out;
}

}  // namespace

std::map<int64_t, int64_t> SumManualPointsTenths(sql::Executor* db, const std::string& season_key,
                                                 BeyondRange& beyond) {
  std::map<int64_t, int64_t> out;
  if (!db) return out;
  std::vector<sql::Value> args;
  const std::string where = SeasonWhere(season_key, args);
  auto rows = db->Raw(
      "SELECT player_id, " + ExactSum("delta_tenths") + " AS total FROM points_ledger" + where + " GROUP BY player_id",
      args);
  if (!rows) {
    if (IsSumOverflow(rows.error())) return SumLedgerRowByRow(*db, season_key, beyond);
    return out;
  }
  for (const auto& row : rows->rows) {
    auto total = ReadSum(row[1]);
    if (total) {
      out[row[0].AsInt()] = *total;
    } else {
      beyond.insert(row[0].AsInt());
    }
  }
  return out;
}

void LogLeftOut(int64_t player_id, const std::string& name, std::string_view view) {
  LOGF("[points] 成员积分超出可精确显示的范围，{}略去该成员 player_id={} name={}", view, player_id,
       common::Quote(name));
}

common::Result<PointsRanking> RankPoints(sql::Executor* db, const PointsRankOptions& opts) {
  PointsRanking out;
  if (!db) return out;
  const int64_t limit = opts.Limit >= 1 && opts.Limit <= kMaxRankLimit ? opts.Limit : kDefaultRankLimit;
  const auto members = LoadMembers(*db, opts);
  if (members.empty()) return out;
  const auto rules = GetPointsRules();
  const auto levels = GetPointsLevels();
  const std::string season = opts.SeasonKey.empty() ? CurrentSeasonKey() : opts.SeasonKey;
  BeyondRange beyond;
  const auto tasks = SumTaskAggs(db, beyond);
  const auto lands = rules.LandEnabled ? SumLandAggs(db, members, beyond) : std::map<int64_t, LandAgg>{};
  const auto forts = SumFortressAggs(members);
  const auto manual = rules.ManualEnabled ? SumManualPointsTenths(db, season, beyond) : std::map<int64_t, int64_t>{};
  auto& items = out.Items;
  items.reserve(members.size());
  for (const auto& m : members) {
    auto item = beyond.contains(m.Id) ? std::nullopt
                                      : BuildItem(m, rules, levels, Lookup(tasks, m.Id), Lookup(lands, m.Id),
                                                  Lookup(forts, m.Id), Lookup(manual, m.Id));
    if (item) {
      items.push_back(std::move(*item));
    } else {
      LogLeftOut(m.Id, m.Name, "排名中");
      out.LeftOut.push_back({m.Id, m.Name});
    }
  }
  std::stable_sort(items.begin(), items.end(), SortOrder(opts.SortBy));
  out.Total = static_cast<int64_t>(items.size());
  if (out.Total > limit) items.resize(static_cast<size_t>(limit));
  for (size_t i = 0; i < items.size(); ++i) items[i].Rank = static_cast<int64_t>(i) + 1;
  return out;
}

common::Result<std::vector<PointsRankItem>> ListPointsRankEx(sql::Executor* db, const PointsRankOptions& opts) {
  auto ranked = RankPoints(db, opts);
  if (!ranked) return common::Fail(ranked.error());
  return std::move(ranked->Items);
}

namespace {

struct GroupSums {
  int64_t count = 0, total = 0, wu = 0, siege = 0, land = 0, fortress = 0, manual = 0, top = 0;
  std::string top_name;
};

// The sums with the member added, all or none: one that would leave the range leaves the group as it was.
common::Status AddToGroup(GroupSums& s, const PointsRankItem& r) {
  GroupSums next = s;
  const std::pair<int64_t*, int64_t> parts[] = {{&next.total, r.TotalTenths},
                                                {&next.wu, r.Tenths(PointsDim::kWu)},
                                                {&next.siege, r.Tenths(PointsDim::kSiege)},
                                                {&next.land, r.Tenths(PointsDim::kLand)},
                                                {&next.fortress, r.Tenths(PointsDim::kFortress)},
                                                {&next.manual, r.Tenths(PointsDim::kManual)}};
  for (const auto& [sum, v] : parts) {
    auto added = model::AddTenths(*sum, v);
    if (!added) return common::Fail(added.error());
    *sum = *added;
  }
  ++next.count;
  if (r.TotalTenths > next.top) {
    next.top = r.TotalTenths;
    next.top_name = r.Name;
  }
  s = std::move(next);
  return common::Ok();
}

PointsGroupRankItem GroupItem(const std::string& name, const GroupSums& s) {
  PointsGroupRankItem g;
  g.Group = name;
  g.MemberCount = s.count;
  g.TotalTenths = s.total;
  g.TotalPoints = TenthsToPoints(s.total);
  g.AvgPoints = std::round(TenthsToPoints(s.total) / static_cast<double>(s.count) * 10) / 10;
  g.TopPlayer = s.top_name;
  g.TopPlayerPoints = TenthsToPoints(s.top);
  g.WuPoints = TenthsToPoints(s.wu);
  g.SiegePoints = TenthsToPoints(s.siege);
  g.LandPoints = TenthsToPoints(s.land);
  g.FortressPoints = TenthsToPoints(s.fortress);
  g.ManualPoints = TenthsToPoints(s.manual);
  return g;
}

}  // namespace

common::Result<std::vector<PointsGroupRankItem>> ListPointsGroupRank(sql::Executor* db, int64_t limit) {
  auto rows = ListPointsRankEx(db, {.Limit = kMaxRankLimit});
  if (!rows) return common::Fail(rows.error());
  return GroupPointsRank(*rows, limit);
}

common::Result<std::vector<PointsGroupRankItem>> GroupPointsRank(const std::vector<PointsRankItem>& rows,
                                                                 int64_t limit) {
  std::map<std::string, GroupSums> groups;
  for (const auto& r : rows) {
    if (!AddToGroup(groups[r.Group], r)) LogLeftOut(r.PlayerID, r.Name, "分组 " + common::Quote(r.Group) + " 的合计中");
  }
  std::vector<PointsGroupRankItem> out;
  out.reserve(groups.size());
  for (const auto& [name, s] : groups) {
    if (s.count > 0) out.push_back(GroupItem(name, s));
  }
  // The map gives the groups in byte order already, so a stable sort by total keeps names ascending.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.TotalTenths > b.TotalTenths; });
  const int64_t cut = limit >= 1 && limit <= kMaxGroupLimit ? limit : kDefaultGroupLimit;
  if (static_cast<int64_t>(out.size()) > cut) out.resize(static_cast<size_t>(cut));
  for (size_t i = 0; i < out.size(); ++i) out[i].Rank = static_cast<int64_t>(i) + 1;
  return out;
}

nlohmann::ordered_json ToJSON(const PointsRankItem& r) {
  nlohmann::ordered_json j = {{"rank", r.Rank},
                              {"player_id", r.PlayerID},
                              {"name", r.Name},
                              {"group", r.Group},
                              {"wu", r.Wu},
                              {"wu_points", r.WuPoints},
                              {"siege_count", r.SiegeCount},
                              {"siege_points", r.SiegePoints},
                              {"defense_count", r.DefenseCount},
                              {"defense_points", r.DefensePoints},
                              {"atk_team_count", r.AtkTeamCount},
                              {"atk_team_points", r.AtkTeamPoints},
                              {"dis_team_count", r.DisTeamCount},
                              {"dis_team_points", r.DisTeamPoints},
                              {"leave_count", r.LeaveCount},
                              {"leave_points", r.LeavePoints},
                              {"contribute_week", r.ContributeWeek},
                              {"contribute_week_points", r.ContributeWeekPoints},
                              {"contribute_total", r.ContributeTotal},
                              {"contribute_total_points", r.ContributeTotalPoints},
                              {"power", r.Power},
                              {"power_points", r.PowerPoints},
                              {"land_success", r.LandSuccess},
                              {"land_fail", r.LandFail},
                              {"land_points", r.LandPoints},
                              {"fortress_count", r.FortressCount},
                              {"ice_count", r.IceCount},
                              {"fortress_points", r.FortressPoints},
                              {"manual_points", r.ManualPoints},
                              {"total_points", r.TotalPoints}};
  if (!r.LevelName.empty()) j["level_name"] = r.LevelName;
  if (!r.LevelColor.empty()) j["level_color"] = r.LevelColor;
  if (!r.LevelIcon.empty()) j["level_icon"] = r.LevelIcon;
  return j;
}

nlohmann::ordered_json ToJSON(const PointsGroupRankItem& g) {
  return {{"rank", g.Rank},
          {"group", g.Group},
          {"member_count", g.MemberCount},
          {"total_points", g.TotalPoints},
          {"avg_points", g.AvgPoints},
          {"top_player", g.TopPlayer},
          {"top_player_points", g.TopPlayerPoints},
          {"wu_points", g.WuPoints},
          {"siege_points", g.SiegePoints},
          {"land_points", g.LandPoints},
          {"fortress_points", g.FortressPoints},
          {"manual_points", g.ManualPoints}};
}

}  // namespace service
