#include "service/battlefield_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include "common/number.h"
#include "common/position.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"
#include "sql/scan.h"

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

// A trimmed name that stands for nobody.
bool IsNobody(std::string_view trimmed) {
  return trimmed.empty() || trimmed == "-" || trimmed == "无" || trimmed == "未知";
}

// Every distinct trimmed text of the scan held once; 0 stands for nobody.
class Texts {
 public:
  Texts() : texts_{std::string()} {}

  uint32_t Id(std::string_view value) {
    const std::string_view v = common::TrimWhiteSpace(value);
    if (IsNobody(v)) return 0;
    key_.assign(v);
    auto [it, fresh] = ids_.try_emplace(key_, static_cast<uint32_t>(texts_.size()));
    if (fresh) texts_.push_back(key_);
    return it->second;
  }
  const std::string& Text(uint32_t id) const { return texts_[id]; }

  // Once every text is in: Rank(id) is the text's place in byte order.
  void RankTexts() {
    std::vector<uint32_t> ids(texts_.size());
    std::iota(ids.begin(), ids.end(), 0);
    std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return texts_[a] < texts_[b]; });
    rank_.resize(ids.size());
    for (uint32_t i = 0; i < ids.size(); ++i) rank_[ids[i]] = i;
  }
  uint32_t Rank(uint32_t id) const { return rank_[id]; }

 private:
  std::unordered_map<std::string, uint32_t> ids_;
  std::vector<std::string> texts_;
  std::vector<uint32_t> rank_;
  std::string key_;
};

// One counted side of one battle report: the name, its alliance and group as ids of Texts.
struct Hit {
  uint32_t raw = 0;   // the raw group
  uint32_t side = 0;  // the name's id times two, plus one for the defending side
  uint32_t alliance = 0, group = 0;
};

// A stored position text with its latest place name and its counted reports.
struct RawGroup {
  std::string wid, wid_name;
  int64_t report_count = 0;
};

struct RawScan {
  Texts texts;
  std::vector<RawGroup> groups;
  std::vector<Hit> hits;
};

// A name on one side of a place: its first alliance and group, and its report count.
struct NameInfo {
  uint32_t name = 0, alliance = 0, group = 0;
  int64_t count = 0;
};

struct SideNames {
  std::vector<NameInfo> names;   // each name once
  std::vector<uint32_t> unions;  // each alliance once
};

struct Place {
  std::string wid, wid_name;
  int64_t report_count = 0;
  SideNames attack, defend;
  int64_t x = 0, y = 0;
};

struct MemberFilter {
  bool enabled = false;
  std::map<std::string, model::TeamUser, std::less<>> members;

  // The member record (empty when the filter is off), or null when the name is not counted.
  const model::TeamUser* match(std::string_view name, std::string_view& trimmed) const {
    static const model::TeamUser kNobody;
    trimmed = common::TrimWhiteSpace(name);
    if (IsNobody(trimmed)) return nullptr;
    if (!enabled) return &kNobody;
    auto it = members.find(trimmed);
    return it == members.end() ? nullptr : &it->second;
  }
};

bool PlaceNamePresent(std::string_view name) { return !name.empty() && name != "-"; }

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

// The text of a cell without a copy where it is text already.
const std::string& CellText(const sql::Value& v, std::string& spare) {
  if (v.IsText()) return v.text_value();
  spare = v.AsText();
  return spare;
}

// One pass over the scan as the rows come: one group per stored position text, and the counted sides as ids.
common::Result<RawScan> queryBattlefieldRawGroups(sql::Executor& db, const BattlefieldStatsQuery& q) {
  auto filter = buildBattlefieldMemberFilter(db, q);
  if (!filter) return std::unexpected(filter.error());
  std::vector<sql::Value> args;
  const std::string sql = RawScanSQL(q, args);
  RawScan scan;
  std::unordered_map<std::string, uint32_t> by_wid;
  std::string spare[6];
  auto add_side = [&](uint32_t raw, std::string_view name, bool defending, const sql::Value& alliance,
                      std::string& spare_alliance, const model::TeamUser& member) {
    scan.hits.push_back({.raw = raw,
                         .side = scan.texts.Id(name) * 2 + (defending ? 1 : 0),
                         .alliance = scan.texts.Id(CellText(alliance, spare_alliance)),
                         .group = member.Group.empty() ? 0 : scan.texts.Id(member.Group)});
  };
  auto scanned = sql::Scan(db, sql, args, [&](const std::vector<sql::Value>& r) {
    if (r.size() < 6 || r[0].IsNull()) return;
    std::string_view attacker, defender;
    const model::TeamUser* atk = filter->match(CellText(r[2], spare[2]), attacker);
    const model::TeamUser* def = filter->match(CellText(r[3], spare[3]), defender);
    if (!atk && !def) return;
    const std::string& wid = CellText(r[0], spare[0]);
    const std::string& wid_name = CellText(r[1], spare[1]);
    auto [it, fresh] = by_wid.try_emplace(wid, static_cast<uint32_t>(scan.groups.size()));
    if (fresh) scan.groups.push_back({.wid = wid, .wid_name = wid_name});
    RawGroup& g = scan.groups[it->second];
    ++g.report_count;
    if (PlaceNamePresent(wid_name) && g.wid_name != wid_name) g.wid_name = wid_name;
    if (atk) add_side(it->second, attacker, false, r[4], spare[4], *atk);
    if (def) add_side(it->second, defender, true, r[5], spare[5], *def);
  });
  if (!scanned) return std::unexpected(scanned.error());
  return scan;
}

std::optional<common::XY> parseCommaCoordinate(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = common::ReadInt64(common::TrimSpace(text.substr(0, comma)));
  auto y = common::ReadInt64(common::TrimSpace(text.substr(comma + 1)));
  if (!x || !y || *x <= 0 || *y <= 0) return std::nullopt;
  return common::XY{*x, *y};
}

common::PlaceLookup battlefieldCoordinateLookup(const std::vector<RawGroup>& raw) {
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

constexpr uint32_t kSkipped = UINT32_MAX;

// The places of the raw groups (the three position forms of one place merge), each raw group's place in place_of.
std::vector<Place> mergeBattlefieldGroups(const std::vector<RawGroup>& raw, const BattlefieldStatsQuery& q,
                                          const common::PlaceLookup& lookup, std::vector<uint32_t>& place_of) {
  std::vector<Place> places;
  std::unordered_map<std::string, uint32_t> by_key;
  place_of.assign(raw.size(), kSkipped);
  for (size_t i = 0; i < raw.size(); ++i) {
    const RawGroup& g = raw[i];
    auto xy = common::parseWidToXY(g.wid, &lookup, g.wid_name);
    if (!xy || xy->x <= 0 || xy->y <= 0 || !q.includesCoordinate(xy->x, xy->y)) continue;
    std::string key = common::CommaForm(*xy);
    auto [it, fresh] = by_key.try_emplace(key, static_cast<uint32_t>(places.size()));
    if (fresh) places.push_back({.wid = std::move(key), .wid_name = g.wid_name, .x = xy->x, .y = xy->y});
    place_of[i] = it->second;
    Place& p = places[it->second];
    p.report_count += g.report_count;
    if (PlaceNamePresent(g.wid_name)) p.wid_name = g.wid_name;
  }
  return places;
}

// Each name of each side of each place once: its reports counted, its alliance and group the first non-empty ones
// of its first raw group that has one, in the order of the scan.
void SumBattlefieldSides(std::vector<Hit>& hits, const std::vector<uint32_t>& place_of, std::vector<Place>& places) {
  std::erase_if(hits, [&](const Hit& h) { return place_of[h.raw] == kSkipped; });
  std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
    const uint32_t pa = place_of[a.raw], pb = place_of[b.raw];
    if (pa != pb) return pa < pb;
    if (a.side != b.side) return a.side < b.side;
    return a.raw < b.raw;
  });
  for (size_t at = 0; at < hits.size();) {
    const uint32_t place = place_of[hits[at].raw], key = hits[at].side;
    SideNames& side = key % 2 ? places[place].defend : places[place].attack;
    NameInfo info{.name = key / 2};
    for (; at < hits.size() && place_of[hits[at].raw] == place && hits[at].side == key; ++at) {
      const Hit& h = hits[at];
      ++info.count;
      if (info.alliance == 0) info.alliance = h.alliance;
      if (info.group == 0) info.group = h.group;
      if (h.alliance != 0) side.unions.push_back(h.alliance);
    }
    side.names.push_back(info);
  }
  for (Place& p : places) {
    for (SideNames* side : {&p.attack, &p.defend}) {
      std::sort(side->unions.begin(), side->unions.end());
      side->unions.erase(std::unique(side->unions.begin(), side->unions.end()), side->unions.end());
    }
  }
}

// The texts of the ids in byte order, joined by commas.
std::string JoinTexts(const Texts& texts, std::vector<uint32_t> ids) {
  std::sort(ids.begin(), ids.end(), [&](uint32_t a, uint32_t b) { return texts.Rank(a) < texts.Rank(b); });
  size_t size = 0;
  for (uint32_t id : ids) size += texts.Text(id).size() + 1;
  std::string out;
  out.reserve(size);
  for (uint32_t id : ids) {
    if (!out.empty()) out += ',';
    out += texts.Text(id);
  }
  return out;
}

std::string JoinNames(const Texts& texts, const SideNames& side) {
  std::vector<uint32_t> ids;
  ids.reserve(side.names.size());
  for (const auto& n : side.names) ids.push_back(n.name);
  return JoinTexts(texts, std::move(ids));
}

std::vector<BattlefieldStatsRow> buildBattlefieldStatsRows(const std::vector<Place>& places, const Texts& texts) {
  std::vector<BattlefieldStatsRow> rows;
  rows.reserve(places.size());
  for (const auto& p : places) {
    rows.push_back({.Wid = p.wid,
                    .WidName = p.wid_name,
                    .AttackCount = static_cast<int64_t>(p.attack.names.size()),
                    .DefendCount = static_cast<int64_t>(p.defend.names.size()),
                    .ReportCount = p.report_count,
                    .AttackUnions = JoinTexts(texts, p.attack.unions),
                    .DefendUnions = JoinTexts(texts, p.defend.unions),
                    .X = p.x,
                    .Y = p.y,
                    .AttackNames = JoinNames(texts, p.attack),
                    .DefendNames = JoinNames(texts, p.defend)});
  }
  std::sort(rows.begin(), rows.end(), [](const BattlefieldStatsRow& a, const BattlefieldStatsRow& b) {
    if (a.ReportCount != b.ReportCount) return a.ReportCount > b.ReportCount;
    if (a.WidName != b.WidName) return a.WidName < b.WidName;
    return a.Wid < b.Wid;
  });
  return rows;
}

using PersonKey = std::pair<std::string, std::string>;  // player, position

void addBattlefieldPersonExportRow(std::map<PersonKey, BattlefieldPersonRow>& rows, const Place& place,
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

std::vector<BattlefieldPersonRow> buildBattlefieldPersonRows(const std::vector<Place>& places, const Texts& texts) {
  std::map<PersonKey, BattlefieldPersonRow> by_key;
  for (const auto& p : places) {
    for (const auto* side : {&p.attack, &p.defend}) {
      for (const auto& n : side->names) {
        addBattlefieldPersonExportRow(by_key, p, texts.Text(n.name), texts.Text(n.alliance), texts.Text(n.group),
                                      n.count, side == &p.attack);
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

bool isEmptyBattlefieldValue(std::string_view value) { return IsNobody(common::TrimWhiteSpace(value)); }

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
    const int g = CompareGroups(common::TrimWhiteSpace(a.GroupName), common::TrimWhiteSpace(b.GroupName));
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
    const int g = CompareGroups(common::TrimWhiteSpace(a.GroupName), common::TrimWhiteSpace(b.GroupName));
    if (g != 0) return g < 0;
    return a.PlayerName < b.PlayerName;
  });
}

namespace {

struct PlacesOfScan {
  Texts texts;
  std::vector<Place> places;
};

common::Result<PlacesOfScan> buildBattlefieldPlaces(sql::Executor& db, const BattlefieldStatsQuery& q) {
  auto raw = queryBattlefieldRawGroups(db, q);
  if (!raw) return std::unexpected(raw.error());
  raw->texts.RankTexts();
  const common::PlaceLookup lookup = battlefieldCoordinateLookup(raw->groups);
  std::vector<uint32_t> place_of;
  PlacesOfScan out{std::move(raw->texts), mergeBattlefieldGroups(raw->groups, q, lookup, place_of)};
  SumBattlefieldSides(raw->hits, place_of, out.places);
  return out;
}

}  // namespace

common::Result<std::vector<BattlefieldStatsRow>> buildBattlefieldStats(sql::Executor& db,
                                                                       const BattlefieldStatsQuery& q) {
  auto places = buildBattlefieldPlaces(db, q);
  if (!places) return std::unexpected(places.error());
  return buildBattlefieldStatsRows(places->places, places->texts);
}

common::Result<BattlefieldRows> buildBattlefieldExportRows(sql::Executor& db, const BattlefieldStatsQuery& q) {
  auto places = buildBattlefieldPlaces(db, q);
  if (!places) return std::unexpected(places.error());
  return BattlefieldRows{buildBattlefieldStatsRows(places->places, places->texts),
                         buildBattlefieldPersonRows(places->places, places->texts)};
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
