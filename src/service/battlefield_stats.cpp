#include "service/battlefield_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "common/number.h"
#include "common/position.h"
#include "common/strings.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

// Positions per IN list of the dispatch query, well under SQLite's oldest limit of 999 bound values.
constexpr size_t kWidChunk = 500;

constexpr const char* kRawScanSQL =
    "\n\t\tSELECT\n\t\t\twid,\n\t\t\tCOALESCE(wid_name, '') as wid_name,\n\t\t\tCOALESCE(attack_name, '') as "
    "attack_name,\n\t\t\tCOALESCE(defend_name, '') as defend_name,\n\t\t\tCOALESCE(attack_union_name, '') as "
    "attack_union_name,\n\t\t\tCOALESCE(defend_union_name, '') as defend_union_name\n\t\tFROM battle_report\n\t\tWHERE "
    "1=1\n\t";

// One side of a place: names, each name's first alliance and group, and its report count.
struct SideNames {
  std::set<std::string> names;
  std::set<std::string> unions;
  std::unordered_map<std::string, std::string> name_unions;
  std::unordered_map<std::string, std::string> name_groups;
  std::unordered_map<std::string, int64_t> name_counts;

  void Merge(const SideNames& o);
};

struct Group {
  std::string wid, wid_name;
  int64_t report_count = 0;
  SideNames attack, defend;
  int64_t x = 0, y = 0;
};

Group NewGroup(std::string wid, std::string wid_name, common::XY xy) {
  Group g;
  g.wid = std::move(wid);
  g.wid_name = std::move(wid_name);
  g.x = xy.x;
  g.y = xy.y;
  return g;
}

struct MemberFilter {
  bool enabled = false;
  std::unordered_map<std::string, model::TeamUser> members;

  // The member record (empty when the filter is off), or null when the name is not counted.
  const model::TeamUser* match(std::string_view name, std::string& trimmed) const {
    static const model::TeamUser kNobody;
    trimmed = common::TrimSpace(name);
    if (isEmptyBattlefieldValue(trimmed)) return nullptr;
    if (!enabled) return &kNobody;
    auto it = members.find(trimmed);
    return it == members.end() ? nullptr : &it->second;
  }
};

bool PlaceNamePresent(std::string_view name) { return !name.empty() && name != "-"; }

void addBattlefieldNonEmpty(std::set<std::string>& set, std::string_view value) {
  std::string v = common::TrimSpace(value);
  if (!isEmptyBattlefieldValue(v)) set.insert(std::move(v));
}

void FirstNonEmpty(std::unordered_map<std::string, std::string>& map, const std::string& name, std::string_view value) {
  std::string v = common::TrimSpace(value);
  if (isEmptyBattlefieldValue(v)) return;
  std::string& slot = map[name];
  if (slot.empty()) slot = std::move(v);
}

void addBattlefieldNameUnion(SideNames& side, std::string_view name, std::string_view alliance,
                             std::string_view group) {
  const std::string n = common::TrimSpace(name);
  if (isEmptyBattlefieldValue(n)) return;
  side.names.insert(n);
  ++side.name_counts[n];
  FirstNonEmpty(side.name_groups, n, group);
  FirstNonEmpty(side.name_unions, n, alliance);
}

void MergeStrings(std::unordered_map<std::string, std::string>& into,
                  const std::unordered_map<std::string, std::string>& from) {
  for (const auto& [k, v] : from) {
    if (v.empty()) continue;
    std::string& slot = into[k];
    if (slot.empty()) slot = v;
  }
}

void SideNames::Merge(const SideNames& o) {
  names.insert(o.names.begin(), o.names.end());
  unions.insert(o.unions.begin(), o.unions.end());
  MergeStrings(name_unions, o.name_unions);
  MergeStrings(name_groups, o.name_groups);
  for (const auto& [k, v] : o.name_counts) name_counts[k] += v;
}

common::Result<MemberFilter> buildBattlefieldMemberFilter(sql::Executor& db, const BattlefieldStatsQuery& q) {
  MemberFilter f;
  f.enabled = q.OnlyMembers;
  if (!f.enabled) return f;
  orm::Query where;
  if (!q.GroupName.empty()) where.Where("`group` = ?", {q.GroupName});
  auto rows = orm::Find<model::TeamUser>(db, where);
  if (!rows) return std::unexpected(rows.error());
  for (auto& m : *rows) {
    std::string name = common::TrimSpace(m.Name);
    if (name.empty()) continue;
    f.members[std::move(name)] = std::move(m);
  }
  return f;
}

std::string RawScanSQL(const BattlefieldStatsQuery& q, std::vector<sql::Value>& args) {
  std::string sql = kRawScanSQL;
  if (!q.UnionName.empty()) {
    sql += " AND (attack_union_name = ? OR defend_union_name = ?)";
    args.insert(args.end(), {q.UnionName, q.UnionName});
  }
  if (q.MinHp > 0) {
    sql += " AND (attack_hp >= ? OR defend_hp >= ?)";
    args.insert(args.end(), {q.MinHp, q.MinHp});
  }
  if (q.Nonpc == "1") sql += " AND npc = 0";
  if (!q.WidName.empty()) {
    sql += " AND wid_name LIKE ?";
    args.emplace_back("%" + q.WidName + "%");
  }
  return sql;
}

common::Result<std::vector<Group>> queryBattlefieldRawGroups(sql::Executor& db, const BattlefieldStatsQuery& q) {
  auto filter = buildBattlefieldMemberFilter(db, q);
  if (!filter) return std::unexpected(filter.error());
  std::vector<sql::Value> args;
  const std::string sql = RawScanSQL(q, args);
  auto rows = db.Raw(sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> by_wid;
  std::string attacker, defender;
  for (const auto& r : rows->rows) {
    if (r.size() < 6 || r[0].IsNull()) continue;
    const model::TeamUser* atk = filter->match(r[2].AsText(), attacker);
    const model::TeamUser* def = filter->match(r[3].AsText(), defender);
    if (!atk && !def) continue;
    std::string wid = r[0].AsText();
    std::string wid_name = r[1].AsText();
    auto [it, fresh] = by_wid.try_emplace(wid, groups.size());
    if (fresh) groups.push_back(NewGroup(std::move(wid), wid_name, {}));
    Group& g = groups[it->second];
    ++g.report_count;
    if (PlaceNamePresent(wid_name)) g.wid_name = std::move(wid_name);
    if (atk) {
      const std::string alliance = r[4].AsText();
      addBattlefieldNameUnion(g.attack, attacker, alliance, atk->Group);
      addBattlefieldNonEmpty(g.attack.unions, alliance);
    }
    if (def) {
      const std::string alliance = r[5].AsText();
      addBattlefieldNameUnion(g.defend, defender, alliance, def->Group);
      addBattlefieldNonEmpty(g.defend.unions, alliance);
    }
  }
  return groups;
}

std::optional<common::XY> parseCommaCoordinate(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = common::ReadInt64(common::TrimSpace(text.substr(0, comma)));
  auto y = common::ReadInt64(common::TrimSpace(text.substr(comma + 1)));
  if (!x || !y || *x <= 0 || *y <= 0) return std::nullopt;
  return common::XY{*x, *y};
}

common::PlaceLookup battlefieldCoordinateLookup(const std::vector<Group>& raw) {
  common::PlaceLookup lookup;
  for (const auto& g : raw) {
    if (!PlaceNamePresent(g.wid_name)) continue;
    auto xy = parseCommaCoordinate(g.wid);
    if (!xy) continue;
    auto [it, fresh] = lookup.try_emplace(g.wid_name, *xy);
    if (!fresh && it->second == common::XY{}) it->second = *xy;
  }
  return lookup;
}

std::vector<Group> mergeBattlefieldGroups(std::vector<Group>& raw, const BattlefieldStatsQuery& q,
                                          const common::PlaceLookup& lookup) {
  std::vector<Group> places;
  std::unordered_map<std::string, size_t> by_key;
  for (auto& g : raw) {
    auto xy = common::parseWidToXY(g.wid, &lookup, g.wid_name);
    if (!xy || xy->x <= 0 || xy->y <= 0 || !q.includesCoordinate(xy->x, xy->y)) continue;
    std::string key = common::CommaForm(*xy);
    auto [it, fresh] = by_key.try_emplace(key, places.size());
    if (fresh) places.push_back(NewGroup(std::move(key), g.wid_name, *xy));
    Group& p = places[it->second];
    p.report_count += g.report_count;
    if (PlaceNamePresent(g.wid_name)) p.wid_name = g.wid_name;
    p.attack.Merge(g.attack);
    p.defend.Merge(g.defend);
  }
  return places;
}

std::vector<BattlefieldStatsRow> buildBattlefieldStatsRows(const std::vector<Group>& places) {
  std::vector<BattlefieldStatsRow> rows;
  rows.reserve(places.size());
  auto join = [](const std::set<std::string>& s) { return common::Join({s.begin(), s.end()}, ","); };
  for (const auto& p : places) {
    rows.push_back({.Wid = p.wid,
                    .WidName = p.wid_name,
                    .AttackCount = static_cast<int64_t>(p.attack.names.size()),
                    .DefendCount = static_cast<int64_t>(p.defend.names.size()),
                    .ReportCount = p.report_count,
                    .AttackUnions = join(p.attack.unions),
                    .DefendUnions = join(p.defend.unions),
                    .X = p.x,
                    .Y = p.y,
                    .AttackNames = join(p.attack.names),
                    .DefendNames = join(p.defend.names)});
  }
  std::sort(rows.begin(), rows.end(), [](const BattlefieldStatsRow& a, const BattlefieldStatsRow& b) {
    if (a.ReportCount != b.ReportCount) return a.ReportCount > b.ReportCount;
    if (a.WidName != b.WidName) return a.WidName < b.WidName;
    return a.Wid < b.Wid;
  });
  return rows;
}

std::string Lookup(const std::unordered_map<std::string, std::string>& m, const std::string& k) {
  auto it = m.find(k);
  return it == m.end() ? std::string() : it->second;
}

using PersonKey = std::pair<std::string, std::string>;  // player, position

void addBattlefieldPersonExportRow(std::map<PersonKey, BattlefieldPersonRow>& rows, const Group& place,
                                   std::string_view name, std::string_view alliance, std::string_view group,
                                   int64_t count, bool attacking) {
  std::string n = common::TrimSpace(name);
  if (isEmptyBattlefieldValue(n) || count <= 0) return;
  auto [it, fresh] = rows.try_emplace(PersonKey{n, place.wid});
  BattlefieldPersonRow& r = it->second;
  if (fresh) {
    r.Wid = place.wid;
    r.WidName = place.wid_name;
    r.X = place.x;
    r.Y = place.y;
    r.PlayerName = std::move(n);
  }
  if (r.UnionName.empty()) r.UnionName = common::TrimSpace(alliance);
  if (r.GroupName.empty()) r.GroupName = common::TrimSpace(group);
  r.ReportCount += count;
  (attacking ? r.AttackCount : r.DefendCount) += count;
}

std::vector<BattlefieldPersonRow> buildBattlefieldPersonRows(const std::vector<Group>& places) {
  std::map<PersonKey, BattlefieldPersonRow> by_key;
  for (const auto& p : places) {
    for (const auto* side : {&p.attack, &p.defend}) {
      for (const auto& name : side->names) {
        auto count = side->name_counts.find(name);
        addBattlefieldPersonExportRow(by_key, p, name, Lookup(side->name_unions, name), Lookup(side->name_groups, name),
                                      count == side->name_counts.end() ? 0 : count->second, side == &p.attack);
      }
    }
  }
  std::vector<BattlefieldPersonRow> rows;
  rows.reserve(by_key.size());
  for (auto& [k, r] : by_key) rows.push_back(std::move(r));
  sortBattlefieldPersonRows(rows);
  return rows;
}

// Order of two trimmed groups, < 0 first: a row without a group after one with a group.
int CompareGroups(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;
  if (b.empty()) return -1;
  return compareGroupName(a, b);
}

std::vector<int64_t> battlefieldReportWidValues(const std::vector<BattlefieldStatsRow>& stats) {
  std::set<int64_t> wids;
  for (const auto& s : stats) {
    if (s.X <= 0 || s.Y <= 0) continue;
    if (auto n = common::PositionNumber({s.X, s.Y})) wids.insert(*n);
  }
  return {wids.begin(), wids.end()};
}

// Siege reports per (attacker, attacker alliance) at the positions, one grouped query per chunk of positions.
common::Status CountDispatches(sql::Executor& db, const BattlefieldStatsQuery& q, const std::vector<int64_t>& wids,
                               const std::function<void(const std::string&, const std::string&, int64_t)>& add) {
  for (size_t at = 0; at < wids.size(); at += kWidChunk) {
    const size_t n = std::min(kWidChunk, wids.size() - at);
    std::vector<sql::Value> args(wids.begin() + at, wids.begin() + at + n);
    std::string sql = fmt::format(
        "SELECT attack_name, COALESCE(attack_union_name, '') AS attack_union_name, COUNT(*) AS count FROM reports "
        "WHERE wid IN ({})",
        sql::Placeholders(n));
    if (!q.UnionName.empty()) {
      sql += " AND attack_union_name = ?";
      args.emplace_back(q.UnionName);
    }
    if (q.MinHp > 0) {
      sql += " AND attack_hp >= ?";
      args.emplace_back(q.MinHp);
    }
    if (q.Nonpc == "1") sql += " AND npc = 0";
    sql += " GROUP BY attack_name, attack_union_name";
    auto rows = db.Raw(sql, args);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : rows->rows) {
      if (r.size() >= 3) add(r[0].AsText(), r[1].AsText(), r[2].AsInt());
    }
  }
  return {};
}

}  // namespace

bool BattlefieldStatsQuery::includesCoordinate(int64_t x, int64_t y) const {
  return !(HasMinX && x < MinX) && !(HasMaxX && x > MaxX) && !(HasMinY && y < MinY) && !(HasMaxY && y > MaxY);
}

bool isEmptyBattlefieldValue(std::string_view value) {
  const std::string v = common::TrimSpace(value);
  return v.empty() || v == "-" || v == "无" || v == "未知";
}

int compareGroupName(std::string_view left, std::string_view right) {
  const auto l = common::digitGroups(left), r = common::digitGroups(right);
  if (!l.empty() && !r.empty()) {
    auto a = common::ReadInt64(l.front()), b = common::ReadInt64(r.front());
    if (a && b && *a != *b) return *a < *b ? -1 : 1;
  }
  const int c = left.compare(right);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

void sortBattlefieldPersonRows(std::vector<BattlefieldPersonRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const BattlefieldPersonRow& a, const BattlefieldPersonRow& b) {
    const int g = CompareGroups(common::TrimSpace(a.GroupName), common::TrimSpace(b.GroupName));
    if (g != 0) return g < 0;
    if (a.PlayerName != b.PlayerName) return a.PlayerName < b.PlayerName;
    if (a.ReportCount != b.ReportCount) return a.ReportCount > b.ReportCount;
    if (a.WidName != b.WidName) return a.WidName < b.WidName;
    if (a.Wid != b.Wid) return a.Wid < b.Wid;
    return a.UnionName < b.UnionName;
  });
}

void sortBattlefieldDispatchRows(std::vector<BattlefieldDispatchRow>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const BattlefieldDispatchRow& a, const BattlefieldDispatchRow& b) {
    if (a.UnionName != b.UnionName) return a.UnionName < b.UnionName;
    const int g = CompareGroups(common::TrimSpace(a.GroupName), common::TrimSpace(b.GroupName));
    if (g != 0) return g < 0;
    return a.PlayerName < b.PlayerName;
  });
}

common::Result<BattlefieldRows> buildBattlefieldExportRows(sql::Executor& db, const BattlefieldStatsQuery& q) {
  auto raw = queryBattlefieldRawGroups(db, q);
  if (!raw) return std::unexpected(raw.error());
  const common::PlaceLookup lookup = battlefieldCoordinateLookup(*raw);
  const std::vector<Group> places = mergeBattlefieldGroups(*raw, q, lookup);
  return BattlefieldRows{buildBattlefieldStatsRows(places), buildBattlefieldPersonRows(places)};
}

common::Result<std::vector<BattlefieldDispatchRow>> buildBattlefieldDispatchRows(
    sql::Executor& db, const BattlefieldStatsQuery& q, const std::vector<BattlefieldStatsRow>& stats) {
  std::vector<BattlefieldDispatchRow> rows;
  if (stats.empty()) return rows;
  auto filter = buildBattlefieldMemberFilter(db, q);
  if (!filter) return std::unexpected(filter.error());
  std::unordered_map<std::string, size_t> by_name;
  const std::string union_name = common::TrimSpace(q.UnionName);
  for (const auto& [name, m] : filter->members) {
    by_name.emplace(name, rows.size());
    rows.push_back({union_name, common::TrimSpace(m.Group), name, 0});
  }
  auto counted = CountDispatches(db, q, battlefieldReportWidValues(stats),
                                 [&](const std::string& attacker, const std::string& alliance, int64_t count) {
                                   const std::string name = common::TrimSpace(attacker);
                                   if (isEmptyBattlefieldValue(name)) return;
                                   auto it = by_name.find(name);
                                   if (it == by_name.end()) return;
                                   BattlefieldDispatchRow& r = rows[it->second];
                                   if (r.UnionName.empty()) r.UnionName = common::TrimSpace(alliance);
                                   r.DispatchCount += count;
                                 });
  if (!counted) return std::unexpected(counted.error());
  sortBattlefieldDispatchRows(rows);
  return rows;
}

}  // namespace service
