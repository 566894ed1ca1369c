// The scan of the battlefield statistics: its SQL, and the reader that turns its rows into raw groups and ids.
#include "service/battlefield_scan.h"

#include <span>

#include "common/strings.h"
#include "sql/like.h"
#include "sql/orm/orm.h"
#include "sql/scan.h"

namespace service::battlefield {
namespace {
namespace orm = sql::orm;

// Sent as earlier releases sent it, line breaks and tabs included: a server's query log and statement digests key
// on the text, so it stays the same statement there.
constexpr const char* kRawScanSQL =
    "\n\t\tSELECT\n\t\t\twid,\n\t\t\tCOALESCE(wid_name, '') as wid_name,\n\t\t\tCOALESCE(attack_name, '') as "
    "attack_name,\n\t\t\tCOALESCE(defend_name, '') as defend_name,\n\t\t\tCOALESCE(attack_union_name, '') as "
    "attack_union_name,\n\t\t\tCOALESCE(defend_union_name, '') as defend_union_name\n\t\tFROM battle_report\n\t\tWHERE "
    "1=1\n\t";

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
    sql += " AND " + sql::Like("wid_name");
    args.emplace_back(sql::LikeContains(q.WidName));
  }
  return sql;
}

class NameCounter {
 public:
  NameCounter(const MemberFilter& filter, RawScan& scan) : filter_(filter), texts_(scan.texts), facts_(scan.names) {}

  // The name's id, or 0 when it is not counted.
  uint32_t Count(std::string_view raw) {
    const uint32_t id = texts_.Id(raw);
    if (id == 0) return 0;
    if (facts_.size() <= id) facts_.resize(texts_.size());
    NameFacts& f = facts_[id];
    if (!f.known) Learn(id, f);
    return f.counted ? id : 0;
  }

  uint32_t Alliance(uint32_t name, std::string_view raw) {
    NameFacts& f = facts_[name];
    if (f.alliance_text != raw) {
      f.alliance_text = raw;
      f.alliance = texts_.Id(raw);
    }
    return f.alliance;
  }

 private:
  void Learn(uint32_t id, NameFacts& f) {
    f.known = true;
    f.counted = !filter_.enabled;
    if (f.counted) return;
    auto it = filter_.members.find(texts_.Text(id));
    if (it == filter_.members.end()) return;
    const std::string& group = it->second.Group;
    f.counted = true;
    f.group = group.empty() ? 0 : texts_.Id(group);
  }

  const MemberFilter& filter_;
  Texts& texts_;
  std::vector<NameFacts>& facts_;
};

// The counted rows of the scan into raw groups, in the order they come. A row's position text is looked up one row
// after it is read and its group updated one row after that, so that the table slot and the group, mostly not in
// cache, are fetched while the engine reads the next rows.
class GroupReader {
 public:
  explicit GroupReader(RawScan& scan) : scan_(scan) {}

  void Row(std::string_view wid, std::string_view wid_name, uint32_t atk, uint32_t def, uint32_t atk_alliance,
           uint32_t def_alliance) {
    Pending& p = ring_[read_++ % kStages];  // free: at most two rows are on their way
    p.wid = wid;
    p.wid_name = wid_name;
    p.hash = TextTable::Hash(wid);
    p.atk = atk, p.def = def, p.atk_alliance = atk_alliance, p.def_alliance = def_alliance;
    scan_.wids.Prefetch(p.hash);
    if (read_ - placed_ > 1) Place(ring_[placed_++ % kStages]);
    if (placed_ - updated_ > 1) Update(ring_[updated_++ % kStages]);
  }

  // Completes the rows still on their way.
  void Finish() {
    while (placed_ < read_) Place(ring_[placed_++ % kStages]);
    while (updated_ < placed_) Update(ring_[updated_++ % kStages]);
  }

 private:
  static constexpr size_t kStages = 3;
  struct Pending {
    std::string wid, wid_name;
    uint32_t hash = 0, raw = 0;
    uint32_t atk = 0, def = 0, atk_alliance = 0, def_alliance = 0;
  };

  void Place(Pending& p) {
    const auto [raw, fresh] = scan_.wids.Insert(p.wid, p.hash);
    if (fresh) scan_.groups.push_back({.wid_name = p.wid_name});
    p.raw = raw;
    __builtin_prefetch(&scan_.groups[raw], 1);
    if (p.atk) scan_.hits.push_back({raw, p.atk * 2, p.atk_alliance});
    if (p.def) scan_.hits.push_back({raw, p.def * 2 + 1, p.def_alliance});
  }

  void Update(const Pending& p) {
    RawGroup& g = scan_.groups[p.raw];
    ++g.report_count;
    g.hits += (p.atk != 0) + (p.def != 0);
    if (PlaceNamePresent(p.wid_name) && g.wid_name != p.wid_name) g.wid_name = p.wid_name;
  }

  RawScan& scan_;
  Pending ring_[kStages];
  size_t read_ = 0, placed_ = 0, updated_ = 0;
};

}  // namespace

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

common::Result<RawScan> queryBattlefieldRawGroups(sql::Executor& db, const BattlefieldStatsQuery& q) {
  auto filter = buildBattlefieldMemberFilter(db, q);
  if (!filter) return std::unexpected(filter.error());
  std::vector<sql::Value> args;
  const std::string sql = RawScanSQL(q, args);
  RawScan scan;
  NameCounter names(*filter, scan);
  GroupReader groups(scan);
  auto scanned = sql::ScanText(db, sql, args, 6, [&](std::span<const sql::TextCell> r) {
    if (r[0].null) return;
    const uint32_t atk = names.Count(r[2].text), def = names.Count(r[3].text);
    if (atk == 0 && def == 0) return;
    groups.Row(r[0].text, r[1].text, atk, def, atk ? names.Alliance(atk, r[4].text) : 0,
               def ? names.Alliance(def, r[5].text) : 0);
  });
  if (!scanned) return std::unexpected(scanned.error());
  groups.Finish();
  return scan;
}

}  // namespace service::battlefield
