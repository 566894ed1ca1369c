#include "service/wu_rank.h"

#include <algorithm>
#include <ctime>

#include "common/json_fields.h"
#include "common/log.h"
#include "common/timeutil.h"
#include "model/game_records.h"
#include "model/team_user_row.h"
#include "service/wu_snapshot.h"
#include "sql/like.h"
#include "sql/orm/orm.h"
#include "sql/orm/select.h"

namespace service {
namespace {

namespace orm = sql::orm;

constexpr const char* kNoYesterday = "无昨日快照，增量按 0 处理；请先同步成员或生成日报以积累快照";
constexpr const char* kEarliestOfWeek = "未找到周一起始快照，已使用本周最早快照作为基准";
constexpr const char* kNoneThisWeek = "本周尚无快照，增量按 0 处理；请先同步成员以积累快照";

std::string GroupOf(const model::TeamUser& u) { return u.Group.empty() ? model::kUngrouped : u.Group; }

std::vector<model::TeamUser> ReadMembers(sql::DB& db, const std::string& group, const std::string& name) {
  orm::Query q;
  if (!group.empty()) q.Eq("group", group);
  if (!name.empty()) q.Where(sql::Like("name"), {sql::LikeContains(name)});
  // A board shows no contribution, position or join time of a member.
  auto rows = orm::FindWithout<model::TeamUser>(db, q, {"contribute_total", "contribute_week", "pos", "join_time"});
  return rows ? std::move(*rows) : std::vector<model::TeamUser>{};
}

WuBase ToBase(const std::vector<model::WuSnapshot>& rows) {
  WuBase base;
  // try_emplace keeps the first row of a player: with rows by date ascending, its earliest.
  for (const auto& s : rows) base.try_emplace(s.PlayerID, s.Wu);
  return base;
}

// The base of a gain, its note and its dates; an empty base with `zero_gain` counts every gain as 0.
struct Base {
  WuBase wu;
  bool zero_gain = false;
  std::string note, base_date, compare_date;
};

Base LoadBase(sql::DB& db, const std::string& period, int64_t now) {
  Base b;
  if (period == "current") return b;
  b.compare_date = common::FormatDate(now);
  if (period == "day") {
    b.base_date = common::FormatDate(common::StartOfLocalDay(now, -1));
    b.wu = loadSnapshotMap(db, b.base_date);
    if (b.wu.empty()) b.note = kNoYesterday;
  } else {
    b.base_date = common::FormatDate(weekStartMonday(now));
    b.wu = loadSnapshotMap(db, b.base_date);
    if (b.wu.empty()) {
      b.wu = loadEarliestSnapshotInRange(db, b.base_date, b.compare_date);
      b.note = b.wu.empty() ? kNoneThisWeek : kEarliestOfWeek;
    }
  }
  b.zero_gain = b.wu.empty();
  return b;
}

int64_t Gain(const model::TeamUser& u, const std::string& period, const Base& base) {
  if (period == "current") return u.Wu;
  if (base.zero_gain) return 0;
  auto it = base.wu.find(u.Id);
  const int64_t gain = u.Wu - (it == base.wu.end() ? 0 : it->second);
  return std::max<int64_t>(gain, 0);
}

std::vector<WuPersonalRankItem> PersonalRanking(const std::vector<model::TeamUser>& members, const std::string& period,
                                                const Base& base, int64_t limit) {
  std::vector<WuPersonalRankItem> items;
  items.reserve(members.size());
  for (const auto& u : members) {
    items.push_back({0, u.Id, u.Name, GroupOf(u), u.Wu, Gain(u, period, base), u.Power});
  }
  sortWuPersonalItems(items, period != "current");
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));
  for (size_t i = 0; i < items.size(); ++i) items[i].Rank = static_cast<int64_t>(i) + 1;
  return items;
}

std::vector<WuGroupRankItem> GroupRanking(const std::vector<model::TeamUser>& members, const std::string& period,
                                          const Base& base, int64_t limit) {
  std::map<std::string, WuGroupRankItem> agg;
  for (const auto& u : members) {
    auto& g = agg[GroupOf(u)];
    g.Group = GroupOf(u);
    ++g.MemberCount;
    g.TotalWu += u.Wu;
    if (u.Wu == 0) ++g.ZeroWuCount;
    g.DeltaTotalWu += Gain(u, period, base);
  }
  std::vector<WuGroupRankItem> items;
  items.reserve(agg.size());
  for (auto& [name, g] : agg) {
    g.AverageWu = g.TotalWu / g.MemberCount;
    items.push_back(std::move(g));
  }
  sortWuGroupItems(items, period != "current");
  if (static_cast<int64_t>(items.size()) > limit) items.resize(static_cast<size_t>(limit));
  for (size_t i = 0; i < items.size(); ++i) items[i].Rank = static_cast<int64_t>(i) + 1;
  return items;
}

}  // namespace

void UpsertWuSnapshotsFromDB(const sql::DBPtr& db) {
  if (!db) return;
  auto members = orm::Find<model::TeamUser>(*db);
  if (!members) {
    LOGF("[wu-snapshot] load team_user failed: {}", members.error().message());
    return;
  }
  UpsertWuSnapshots(db, *members);
}

int64_t weekStartMonday(int64_t t) {
  std::tm day = common::LocalTime(t);
  const int weekday = day.tm_wday == 0 ? 7 : day.tm_wday;
  day.tm_hour = 0;
  day.tm_min = 0;
  day.tm_sec = 0;
  day.tm_mday -= weekday - 1;
  day.tm_isdst = -1;
  return common::FromLocalTime(day);
}

WuBase loadSnapshotMap(sql::DB& db, const std::string& date) {
  if (date.empty()) return {};
  auto rows = orm::Find<model::WuSnapshot>(db, orm::Query().Where("snapshot_date = ?", {date}));
  return rows ? ToBase(*rows) : WuBase{};
}

WuBase loadEarliestSnapshotInRange(sql::DB& db, const std::string& start_date, const std::string& end_date) {
  auto rows =
      orm::Find<model::WuSnapshot>(db, orm::Query()
                                           .Where("snapshot_date >= ? AND snapshot_date <= ?", {start_date, end_date})
                                           .Order("snapshot_date ASC"));
  return rows ? ToBase(*rows) : WuBase{};
}

void sortWuPersonalItems(std::vector<WuPersonalRankItem>& items, bool by_gain) {
  std::sort(items.begin(), items.end(), [by_gain](const auto& a, const auto& b) {
    const int64_t ka = by_gain ? a.DeltaWu : a.Wu, kb = by_gain ? b.DeltaWu : b.Wu;
    if (ka != kb) return ka > kb;
    return a.PlayerID < b.PlayerID;
  });
}

void sortWuGroupItems(std::vector<WuGroupRankItem>& items, bool by_gain) {
  std::sort(items.begin(), items.end(), [by_gain](const auto& a, const auto& b) {
    const int64_t ka = by_gain ? a.DeltaTotalWu : a.TotalWu, kb = by_gain ? b.DeltaTotalWu : b.TotalWu;
    if (ka != kb) return ka > kb;
    return a.Group < b.Group;
  });
}

WuRankResult GetWuRank(sql::DB& db, std::string scope, const std::string& group, std::string period,
                       const std::string& name, int64_t limit, int64_t now) {
  if (period.empty()) period = "current";
  if (scope.empty()) scope = "alliance";
  if (limit < 1 || limit > 1000) limit = 200;
  const auto members = ReadMembers(db, group, name);
  const Base base = LoadBase(db, period, now);

  WuRankResult r;
  r.Period = period;
  r.Note = base.note;
  r.BaseDate = base.base_date;
  r.CompareDate = base.compare_date;
  r.IsGroupRanking = scope == "group" && group.empty();
  if (r.IsGroupRanking) {
    r.Groups = GroupRanking(members, period, base, limit);
    r.Scope = "group";
  } else {
    r.Personal = PersonalRanking(members, period, base, limit);
    r.Scope = scope;
  }
  return r;
}

WuRankResult GetWuRank(sql::DB& db, std::string scope, const std::string& group, std::string period,
                       const std::string& name, int64_t limit) {
  return GetWuRank(db, std::move(scope), group, std::move(period), name, limit, common::NowUnix());
}

void WuRankResult::AppendItemsJSON(std::string& out) const {
  // A row's text is about a hundred bytes; reserved so that a long board is written without regrowing.
  constexpr size_t kRowTextGuess = 128;
  out.reserve(out.size() + (Personal.size() + Groups.size()) * kRowTextGuess);
  out += '[';
  bool first = true;
  auto row = [&out, &first]() {
    if (!first) out += ',';
    first = false;
    return common::JSONFieldText{out};
  };
  if (IsGroupRanking) {
    for (const auto& g : Groups) {
      auto put = row();
      put("rank", g.Rank);
      put("group", g.Group);
      put("member_count", g.MemberCount);
      put("total_wu", g.TotalWu);
      put("average_wu", g.AverageWu);
      put("zero_wu_count", g.ZeroWuCount);
      put("delta_total_wu", g.DeltaTotalWu);
      out += '}';
    }
  } else {
    for (const auto& p : Personal) {
      auto put = row();
      put("rank", p.Rank);
      put("player_id", p.PlayerID);
      put("name", p.Name);
      put("group", p.Group);
      put("wu", p.Wu);
      put("delta_wu", p.DeltaWu);
      put("power", p.Power);
      out += '}';
    }
  }
  out += ']';
}

void WuRankResult::AppendJSON(std::string& out) const {
  out += "{\"items\":";
  AppendItemsJSON(out);
  common::JSONFieldText put{out, ','};
  put("period", Period);
  put("scope", Scope);
  put("count", static_cast<uint64_t>(IsGroupRanking ? Groups.size() : Personal.size()));
  if (!Note.empty()) put("note", Note);
  if (!BaseDate.empty()) put("base_date", BaseDate);
  if (!CompareDate.empty()) put("compare_date", CompareDate);
  out += '}';
}

}  // namespace service
