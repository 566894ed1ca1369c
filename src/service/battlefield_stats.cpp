// The rows of the battlefield statistics built from the scan: places, their sides, person and dispatch rows.
#include "service/battlefield_stats.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <set>
#include <span>
#include <unordered_map>

#include "common/number.h"
#include "common/position.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "service/battlefield_scan.h"

namespace service {
namespace {
using battlefield::buildBattlefieldMemberFilter;
using battlefield::Hit;
using battlefield::IsNobody;
using battlefield::PlaceNamePresent;
using battlefield::queryBattlefieldRawGroups;
using battlefield::RawGroup;
using battlefield::RawScan;
using battlefield::Texts;

// Positions per IN list of the dispatch query: all of them in one list, split only past the engines' limits on
// bound values (SQLite 32766 since 3.32, MySQL 65535).
constexpr size_t kWidChunk = 32'000;
// From this many positions SQLite reads the siege reports in one pass: its planner, without table statistics, looks
// each position up in the index, several times slower once the positions cover much of the table.
constexpr size_t kDispatchScanFrom = 2'000;

// A name on one side of a place: its first alliance and group, and its report count.
struct NameInfo {
  uint32_t name = 0, alliance = 0, group = 0;
  int64_t count = 0;
};

// The names and alliances of one side of every place, each place's in one run.
struct SideLists {
  std::vector<NameInfo> names;  // empty where the names are not wanted
  std::vector<uint32_t> unions;
};

struct SideNames {
  int64_t count = 0;  // names, each once
  size_t names_at = 0, unions_at = 0, unions_end = 0;
};

struct Place {
  std::string wid, wid_name;
  int64_t report_count = 0;
  SideNames sides[2] = {};  // attack, defend
  int64_t x = 0, y = 0;
};

std::optional<common::XY> parseCommaCoordinate(std::string_view text) {
  const size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto x = common::ReadInt64(common::TrimSpace(text.substr(0, comma)));
  auto y = common::ReadInt64(common::TrimSpace(text.substr(comma + 1)));
  if (!x || !y || *x <= 0 || *y <= 0) return std::nullopt;
  return common::XY{*x, *y};
}

common::PlaceLookup battlefieldCoordinateLookup(const RawScan& raw) {
  common::PlaceLookup lookup;
  for (uint32_t i = 0; i < raw.groups.size(); ++i) {
    const RawGroup& g = raw.groups[i];
    if (!PlaceNamePresent(g.wid_name)) continue;
    auto xy = parseCommaCoordinate(raw.wids.Key(i));
    if (!xy) continue;
    auto [it, fresh] = lookup.try_emplace(g.wid_name, *xy);
    if (!fresh && it->second == common::XY{}) it->second = *xy;
  }
  return lookup;
}

constexpr uint32_t kSkipped = UINT32_MAX;

struct XYHash {
  size_t operator()(const common::XY& p) const {
    return std::hash<uint64_t>{}((static_cast<uint64_t>(p.x) * 0x9e3779b97f4a7c15ULL) ^ static_cast<uint64_t>(p.y));
  }
};

// The places of the raw groups (the three position forms of one place merge), each raw group's place in place_of.
std::vector<Place> mergeBattlefieldGroups(const RawScan& raw, const BattlefieldStatsQuery& q,
                                          const common::PlaceLookup& lookup, std::vector<uint32_t>& place_of) {
  std::vector<Place> places;
  std::unordered_map<common::XY, uint32_t, XYHash> by_xy;
  place_of.assign(raw.groups.size(), kSkipped);
  for (uint32_t i = 0; i < raw.groups.size(); ++i) {
    const RawGroup& g = raw.groups[i];
    auto xy = common::parseWidToXY(raw.wids.Key(i), &lookup, g.wid_name);
    if (!xy || xy->x <= 0 || xy->y <= 0 || !q.includesCoordinate(xy->x, xy->y)) continue;
    auto [it, fresh] = by_xy.try_emplace(*xy, static_cast<uint32_t>(places.size()));
    if (fresh) places.push_back({.wid = common::CommaForm(*xy), .wid_name = g.wid_name, .x = xy->x, .y = xy->y});
    place_of[i] = it->second;
    Place& p = places[it->second];
    p.report_count += g.report_count;
    if (PlaceNamePresent(g.wid_name)) p.wid_name = g.wid_name;
  }
  return places;
}

// Each name of each side of each place once: its reports counted, its alliance and group the first non-empty ones
// of its first raw group that has one, in the order of the scan; with_names: the names kept, else only counted.
void SumBattlefieldSides(const RawScan& scan, const std::vector<uint32_t>& place_of, std::vector<Place>& places,
                         bool with_names, SideLists (&lists)[2]) {
  // Each place's hits in one run, its raw groups in their order and each group's in the order of the scan: a
  // counting sort by raw group with the groups of one place side by side.
  std::vector<size_t> start(places.size() + 1, 0), raw_at(scan.groups.size(), 0);
  for (uint32_t raw = 0; raw < scan.groups.size(); ++raw) {
    if (place_of[raw] != kSkipped) start[place_of[raw] + 1] += scan.groups[raw].hits;
  }
  std::partial_sum(start.begin(), start.end(), start.begin());
  std::vector<size_t> fill(start.begin(), start.end() - 1);
  for (uint32_t raw = 0; raw < scan.groups.size(); ++raw) {
    if (place_of[raw] == kSkipped) continue;
    raw_at[raw] = fill[place_of[raw]];
    fill[place_of[raw]] += scan.groups[raw].hits;
  }
  struct SideHit {
    uint32_t side, alliance;
  };
  const auto hits = std::make_unique_for_overwrite<SideHit[]>(start.back());
  scan.hits.ForEach([&](const Hit& h) {
    if (place_of[h.raw] != kSkipped) hits[raw_at[h.raw]++] = {h.side, h.alliance};
  });
  // By side key (name and side) or by alliance and side: the place it was last noted for.
  std::vector<uint32_t> name_seen(2 * scan.texts.size(), kSkipped), union_seen(2 * scan.texts.size(), kSkipped);
  std::vector<size_t> name_at(with_names ? 2 * scan.texts.size() : 0);  // by side key: its entry in the list
  for (uint32_t p = 0; p < places.size(); ++p) {
    SideNames(&sides)[2] = places[p].sides;
    for (int s = 0; s < 2; ++s) sides[s].names_at = lists[s].names.size(), sides[s].unions_at = lists[s].unions.size();
    for (size_t at = start[p]; at < start[p + 1]; ++at) {
      const auto [key, alliance] = hits[at];
      const uint32_t s = key % 2;
      if (name_seen[key] != p) {
        name_seen[key] = p;
        ++sides[s].count;
        if (with_names) {
          name_at[key] = lists[s].names.size();
          lists[s].names.push_back({.name = key / 2, .group = scan.names[key / 2].group});
        }
      }
      if (with_names) {
        NameInfo& info = lists[s].names[name_at[key]];
        ++info.count;
        if (info.alliance == 0) info.alliance = alliance;
      }
      if (alliance != 0 && union_seen[2 * alliance + s] != p) {
        union_seen[2 * alliance + s] = p;
        lists[s].unions.push_back(alliance);
      }
    }
    for (int s = 0; s < 2; ++s) sides[s].unions_end = lists[s].unions.size();
  }
}

// The texts of the ids in byte order, joined by commas.
std::string JoinTexts(const Texts& texts, std::span<const uint32_t> of, std::vector<uint32_t>& ranks) {
  ranks.clear();
  size_t size = 0;
  for (uint32_t id : of) {
    ranks.push_back(texts.Rank(id));
    size += texts.Text(id).size() + 1;
  }
  std::sort(ranks.begin(), ranks.end());
  std::string out;
  out.reserve(size);
  for (uint32_t rank : ranks) {
    if (!out.empty()) out += ',';
    out += texts.Text(texts.ByRank(rank));
  }
  return out;
}

struct PlacesOfScan {
  Texts texts;
  std::vector<Place> places;
  SideLists lists[2];  // attack, defend

  std::span<const NameInfo> Names(const Place& p, int side) const {
    return std::span(lists[side].names).subspan(p.sides[side].names_at, p.sides[side].count);
  }
  std::span<const uint32_t> Unions(const Place& p, int side) const {
    const SideNames& s = p.sides[side];
    return std::span(lists[side].unions).subspan(s.unions_at, s.unions_end - s.unions_at);
  }
};

std::string JoinNames(const PlacesOfScan& scan, const Place& p, int side, std::vector<uint32_t>& ids) {
  std::vector<uint32_t> names;
  names.reserve(p.sides[side].count);
  for (const auto& n : scan.Names(p, side)) names.push_back(n.name);
  return JoinTexts(scan.texts, names, ids);
}

// with_names: the joined names too (the workbook has them, the reply does not).
std::vector<BattlefieldStatsRow> buildBattlefieldStatsRows(const PlacesOfScan& scan, bool with_names) {
  // Report count down, then place name, then position (unique): the places are put in order, not the rows.
  std::vector<uint32_t> order(scan.places.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(), [&](uint32_t i, uint32_t j) {
    const Place &a = scan.places[i], &b = scan.places[j];
    if (a.report_count != b.report_count) return a.report_count > b.report_count;
    if (a.wid_name != b.wid_name) return a.wid_name < b.wid_name;
    return a.wid < b.wid;
  });
  std::vector<BattlefieldStatsRow> rows;
  rows.reserve(scan.places.size());
  std::vector<uint32_t> ids;
  for (uint32_t i : order) {
    const Place& p = scan.places[i];
    rows.push_back({.Wid = p.wid,
                    .WidName = p.wid_name,
                    .AttackCount = p.sides[0].count,
                    .DefendCount = p.sides[1].count,
                    .ReportCount = p.report_count,
                    .AttackUnions = JoinTexts(scan.texts, scan.Unions(p, 0), ids),
                    .DefendUnions = JoinTexts(scan.texts, scan.Unions(p, 1), ids),
                    .X = p.x,
                    .Y = p.y,
                    .AttackNames = with_names ? JoinNames(scan, p, 0, ids) : std::string(),
                    .DefendNames = with_names ? JoinNames(scan, p, 1, ids) : std::string()});
  }
  return rows;
}

// A group name with its first number, read once: sorting compares it many times.
struct GroupKey {
  std::string_view text;
  std::optional<int64_t> number;
};

GroupKey KeyOfGroup(std::string_view text) {
  const auto digits = common::digitGroups(text);
  return {text, digits.empty() ? std::nullopt : common::ReadInt64(digits.front())};
}

int CompareGroupKeys(const GroupKey& left, const GroupKey& right) {
  if (left.number && right.number && *left.number != *right.number) return *left.number < *right.number ? -1 : 1;
  const int c = left.text.compare(right.text);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Order of two trimmed groups, < 0 first: a row without a group after one with a group.
int CompareGroups(const GroupKey& a, const GroupKey& b) {
  if (a.text == b.text) return 0;
  if (a.text.empty()) return 1;
  if (b.text.empty()) return -1;
  return CompareGroupKeys(a, b);
}

// Each name at each place once (a name on both sides of a place is one row), first in the order of name and position
// bytes, then in the order of sortBattlefieldPersonRows. The rows hold ids: every string compared is ranked once.
BattlefieldPersons buildBattlefieldPersonRows(PlacesOfScan& scan) {
  const std::vector<Place>& places = scan.places;
  const Texts& texts = scan.texts;
  std::vector<uint32_t> by_wid(places.size()), wid_rank(places.size());
  std::iota(by_wid.begin(), by_wid.end(), 0);
  std::sort(by_wid.begin(), by_wid.end(), [&](uint32_t a, uint32_t b) { return places[a].wid < places[b].wid; });
  for (uint32_t i = 0; i < by_wid.size(); ++i) wid_rank[by_wid[i]] = i;
  // Place names ranked with equal names equal.
  std::vector<uint32_t> by_name(places.size()), name_rank(places.size());
  std::iota(by_name.begin(), by_name.end(), 0);
  std::sort(by_name.begin(), by_name.end(),
            [&](uint32_t a, uint32_t b) { return places[a].wid_name < places[b].wid_name; });
  for (uint32_t i = 0, rank = 0; i < by_name.size(); ++i) {
    if (i > 0 && places[by_name[i]].wid_name != places[by_name[i - 1]].wid_name) ++rank;
    name_rank[by_name[i]] = rank;
  }
  using Row = BattlefieldPersons::Row;
  std::vector<Row> rows;
  std::vector<uint32_t> row_of(texts.size()), place_of(texts.size(), kSkipped);
  for (uint32_t p = 0; p < places.size(); ++p) {
    for (int side = 0; side < 2; ++side) {
      for (const auto& n : scan.Names(places[p], side)) {
        if (n.name == 0 || n.count <= 0) continue;
        if (place_of[n.name] != p) {
          place_of[n.name] = p;
          row_of[n.name] = static_cast<uint32_t>(rows.size());
          rows.push_back({.Place = p, .PlayerName = n.name});
        }
        Row& r = rows[row_of[n.name]];
        if (r.UnionName == 0) r.UnionName = n.alliance;  // id 0 is the one empty text
        if (r.GroupName == 0) r.GroupName = n.group;
        r.ReportCount += n.count;
        (side == 0 ? r.AttackCount : r.DefendCount) += n.count;
      }
    }
  }
  // Every key of a row side by side, so that sorting reads no row and no table but the groups'.
  struct Key {
    uint32_t group, player, wid_name, wid, alliance, row;  // ids and ranks
    int64_t reports;
  };
  std::vector<Key> keys;
  keys.reserve(rows.size());
  for (uint32_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    keys.push_back({.group = r.GroupName,
                    .player = texts.Rank(r.PlayerName),
                    .wid_name = name_rank[r.Place],
                    .wid = wid_rank[r.Place],
                    .alliance = texts.Rank(r.UnionName),
                    .row = i,
                    .reports = r.ReportCount});
  }
  std::sort(keys.begin(), keys.end(),
            [](const Key& a, const Key& b) { return a.player != b.player ? a.player < b.player : a.wid < b.wid; });
  // The groups' keys by text id, each read once.
  std::vector<GroupKey> group_key(texts.size());
  std::vector<bool> keyed(texts.size());
  for (const Row& r : rows) {
    if (!keyed[r.GroupName]) keyed[r.GroupName] = true, group_key[r.GroupName] = KeyOfGroup(texts.Text(r.GroupName));
  }
  // The order of sortBattlefieldPersonRows, each string by its rank; stable_sort, as there (see compareGroupName).
  std::stable_sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.group != b.group) return CompareGroups(group_key[a.group], group_key[b.group]) < 0;
    if (a.player != b.player) return a.player < b.player;
    if (a.reports != b.reports) return a.reports > b.reports;
    if (a.wid_name != b.wid_name) return a.wid_name < b.wid_name;
    if (a.wid != b.wid) return a.wid < b.wid;
    return a.alliance < b.alliance;
  });
  BattlefieldPersons out;
  out.rows.reserve(rows.size());
  for (const Key& k : keys) out.rows.push_back(rows[k.row]);
  out.places.reserve(places.size());
  for (Place& p : scan.places) out.places.push_back({std::move(p.wid), std::move(p.wid_name), p.x, p.y});
  out.texts = scan.texts.TakeTexts();
  return out;
}

// The trimmed group of each row as a key; each distinct group is read once.
template <typename Row>
std::vector<GroupKey> GroupKeysOf(const std::vector<Row>& rows) {
  std::unordered_map<std::string_view, GroupKey> known;
  std::vector<GroupKey> keys;
  keys.reserve(rows.size());
  for (const Row& r : rows) {
    const std::string_view group = common::TrimWhiteSpace(r.GroupName);
    auto it = known.find(group);
    if (it == known.end()) it = known.emplace(group, KeyOfGroup(group)).first;
    keys.push_back(it->second);
  }
  return keys;
}

// std::stable_sort of the rows by less(i, j) over their indices, so that each row's keys are worked out once.
template <typename Row, typename Less>
void StableSortRows(std::vector<Row>& rows, Less less) {
  std::vector<uint32_t> at(rows.size());
  std::iota(at.begin(), at.end(), 0);
  std::stable_sort(at.begin(), at.end(), less);
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (uint32_t i : at) sorted.push_back(std::move(rows[i]));
  rows = std::move(sorted);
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
    const auto first = wids.begin() + static_cast<std::ptrdiff_t>(at);
    std::vector<sql::Value> args(first, first + static_cast<std::ptrdiff_t>(n));
    // A unary plus keeps SQLite from using an index for the term.
    const char* wid = db.IsSQLite() && n >= kDispatchScanFrom ? "+wid" : "wid";
    std::string sql = fmt::format(
        "SELECT attack_name, COALESCE(attack_union_name, '') AS attack_union_name, COUNT(*) AS count FROM reports "
        "WHERE {} IN ({})",
        wid, sql::Placeholders(n));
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
  return CompareGroupKeys(KeyOfGroup(left), KeyOfGroup(right));
}

void sortBattlefieldPersonRows(std::vector<BattlefieldPersonRow>& rows) {
  const std::vector<GroupKey> groups = GroupKeysOf(rows);
  StableSortRows(rows, [&](uint32_t i, uint32_t j) {
    const BattlefieldPersonRow &a = rows[i], &b = rows[j];
    const int g = CompareGroups(groups[i], groups[j]);
    if (g != 0) return g < 0;
    if (a.PlayerName != b.PlayerName) return a.PlayerName < b.PlayerName;
    if (a.ReportCount != b.ReportCount) return a.ReportCount > b.ReportCount;
    if (a.WidName != b.WidName) return a.WidName < b.WidName;
    if (a.Wid != b.Wid) return a.Wid < b.Wid;
    return a.UnionName < b.UnionName;
  });
}

void sortBattlefieldDispatchRows(std::vector<BattlefieldDispatchRow>& rows) {
  const std::vector<GroupKey> groups = GroupKeysOf(rows);
  StableSortRows(rows, [&](uint32_t i, uint32_t j) {
    const BattlefieldDispatchRow &a = rows[i], &b = rows[j];
    if (a.UnionName != b.UnionName) return a.UnionName < b.UnionName;
    const int g = CompareGroups(groups[i], groups[j]);
    if (g != 0) return g < 0;
    return a.PlayerName < b.PlayerName;
  });
}

namespace {

common::Result<PlacesOfScan> buildBattlefieldPlaces(sql::Executor& db, const BattlefieldStatsQuery& q,
                                                    bool with_names) {
  auto raw = queryBattlefieldRawGroups(db, q);
  if (!raw) return std::unexpected(raw.error());
  raw->texts.RankTexts();
  const common::PlaceLookup lookup = battlefieldCoordinateLookup(*raw);
  std::vector<uint32_t> place_of;
  PlacesOfScan out;
  out.places = mergeBattlefieldGroups(*raw, q, lookup, place_of);
  SumBattlefieldSides(*raw, place_of, out.places, with_names, out.lists);
  raw->hits.clear();
  out.texts = std::move(raw->texts);
  return out;
}

}  // namespace

common::Result<std::vector<BattlefieldStatsRow>> buildBattlefieldStats(sql::Executor& db,
                                                                       const BattlefieldStatsQuery& q) {
  auto places = buildBattlefieldPlaces(db, q, false);
  if (!places) return std::unexpected(places.error());
  return buildBattlefieldStatsRows(*places, false);
}

BattlefieldDispatchScope battlefieldDispatchScope(const std::vector<BattlefieldStatsRow>& stats) {
  return {!stats.empty(), battlefieldReportWidValues(stats)};
}

common::Result<BattlefieldRows> buildBattlefieldExportRows(
    sql::Executor& db, const BattlefieldStatsQuery& q,
    const std::function<void(BattlefieldDispatchScope)>& stats_ready) {
  auto places = buildBattlefieldPlaces(db, q, true);
  if (!places) return std::unexpected(places.error());
  std::vector<BattlefieldStatsRow> stats = buildBattlefieldStatsRows(*places, true);
  if (stats_ready) stats_ready(battlefieldDispatchScope(stats));
  return BattlefieldRows{std::move(stats), buildBattlefieldPersonRows(*places)};
}

common::Result<std::vector<BattlefieldDispatchRow>> buildBattlefieldDispatchRows(
    sql::Executor& db, const BattlefieldStatsQuery& q, const std::vector<BattlefieldStatsRow>& stats) {
  return buildBattlefieldDispatchRows(db, q, battlefieldDispatchScope(stats));
}

common::Result<std::vector<BattlefieldDispatchRow>> buildBattlefieldDispatchRows(
    sql::Executor& db, const BattlefieldStatsQuery& q, const BattlefieldDispatchScope& scope) {
  std::vector<BattlefieldDispatchRow> rows;
  if (!scope.any_place) return rows;
  auto filter = buildBattlefieldMemberFilter(db, q);
  if (!filter) return std::unexpected(filter.error());
  std::unordered_map<std::string, size_t> by_name;
  const std::string union_name = common::TrimSpace(q.UnionName);
  for (const auto& [name, m] : filter->members) {
    by_name.emplace(name, rows.size());
    rows.push_back({union_name, common::TrimSpace(m.Group), name, 0});
  }
  auto counted =
      CountDispatches(db, q, scope.wids, [&](const std::string& attacker, const std::string& alliance, int64_t count) {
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
