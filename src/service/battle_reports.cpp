#include "service/battle_reports.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <unordered_set>

#include "common/log.h"
#include "common/number.h"
#include "common/strings.h"
#include "model/battle_filter.h"
#include "sql/like.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

constexpr int64_t kRowsPerSide = 300;
constexpr size_t kHeroes = 3;

// One side of a battle as the line-up queries read it.
struct Side {
  const char* role;   // "attack" or "defend"
  const char* col;    // column prefix of the side: attack_..., defend_...
  const char* gear;   // its gear column
  const char* skill;  // the skill text: the attacking side's only
  const char* battle_label;
  const char* siege_label;
};
constexpr Side kAttack{"attack",
                       "attack",
                       "attacker_gear_info",
                       "COALESCE(all_skill_info, '')",
                       "GetPlayerTeam: battle_report 进攻方查询错误:",
                       "GetPlayerTeam: 查询report表进攻方错误:"};
constexpr Side kDefend{"defend",
                       "defend",
                       "defender_gear_info",
                       "''",
                       "GetPlayerTeam: battle_report 防守方查询错误:",
                       "GetPlayerTeam: 查询report表防守方错误:"};

// Base-10 with an optional sign; a text that is no number gives 0, one beyond the range the nearest limit.
int64_t SaturatingInt(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return 0;
  }
  if (auto v = common::ReadInt64(negative ? "-" + std::string(text) : std::string(text))) return *v;
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

// The side's filters in the order player, alliance, team id, each "AND <side>_<column> LIKE ? ESCAPE ...".
std::string SideConditions(const Side& s, const TeamQuery& q, std::vector<sql::Value>& args) {
  std::string out;
  const std::pair<const std::string*, const char*> filters[] = {
      {&q.player, "name"}, {&q.alliance, "union_name"}, {&q.idu, "idu"}};
  for (const auto& [value, column] : filters) {
    if (value->empty()) continue;
    out += " AND " + sql::Like(fmt::format("{}_{}", s.col, column));
    args.emplace_back(ContainsPattern(*value));
  }
  return out;
}

bool HasAnyRow(sql::Executor& db, const char* table) {
  auto rows = db.Raw(fmt::format("SELECT 1 FROM {} LIMIT 1", table));
  return rows && !rows->empty();
}

std::string BattleSideSQL(const Side& s) {
  const char* p = s.col;
  return fmt::format(
      "SELECT {0}_name AS player_name, COALESCE({0}_union_name, '') AS union_name, battle_id, "
      "{0}_hero1_id AS hero1_id, {0}_hero2_id AS hero2_id, {0}_hero3_id AS hero3_id, "
      "{0}_hero1_level AS hero1_level, {0}_hero2_level AS hero2_level, {0}_hero3_level AS hero3_level, "
      "{0}_hero1_star AS hero1_star, {0}_hero2_star AS hero2_star, {0}_hero3_star AS hero3_star, "
      "{0}_total_star AS total_star, {0}_hp AS hp, {1} AS all_skill_info, '{2}' AS role, time, {3} AS gear, "
      "{0}_hero_type AS hero_type, {0}_idu AS idu, COALESCE(wid, '') AS wid, COALESCE(wid_name, '') AS wid_name "
      "FROM battle_report WHERE npc = 0",
      p, s.skill, s.role, s.gear);
}

std::string SiegeSideSQL(const Side& s) {
  return fmt::format(
      "SELECT {0}_name AS player_name, COALESCE({0}_union_name, '') AS union_name, battle_id, "
      "{0}_all_hero_info AS attack_all_hero_info, {0}_advance AS attack_advance, {0}_hp AS hp, "
      "{1} AS all_skill_info, {0}_hero_type AS hero_type, {0}_idu AS idu, time, {2} AS attacker_gear_info, "
      "'{3}' AS role, wid, COALESCE(wid_name, '') AS wid_name FROM reports WHERE npc = 0",
      s.col, s.skill, s.gear, s.role);
}

// Runs one side's query; a failure prints its console line and gives no rows.
std::vector<std::vector<sql::Value>> SideRows(sql::Executor& db, const std::string& select, const Side& s,
                                              const TeamQuery& q, const char* label) {
  std::vector<sql::Value> args;
  const std::string sql =
      select + SideConditions(s, q, args) + " ORDER BY time DESC LIMIT " + std::to_string(kRowsPerSide);
  auto rows = db.Raw(sql, args);
  if (!rows) {
    common::ConsoleLine(std::string(label) + " " + rows.error().message());
    return {};
  }
  return std::move(rows->rows);
}

TeamResult FromBattleRow(const std::vector<sql::Value>& r) {
  TeamResult t;
  t.PlayerName = r[0].AsText();
  t.UnionName = r[1].AsText();
  t.BattleId = r[2].AsInt();
  int64_t* numbers[] = {&t.Hero1Id,   &t.Hero2Id,   &t.Hero3Id,   &t.Hero1Level, &t.Hero2Level, &t.Hero3Level,
                        &t.Hero1Star, &t.Hero2Star, &t.Hero3Star, &t.TotalStar,  &t.Hp};
  for (size_t i = 0; i < std::size(numbers); ++i) *numbers[i] = r[3 + i].AsInt();
  t.AllSkillInfo = r[14].AsText();
  t.Role = r[15].AsText();
  t.Time = r[16].AsInt();
  t.Gear = r[17].AsText();
  t.HeroType = r[18].AsText();
  t.Idu = r[19].AsText();
  t.Wid = r[20].AsText();
  t.WidName = r[21].AsText();
  return t;
}

TeamResult FromSiegeRow(const std::vector<sql::Value>& r) {
  TeamResult t;
  t.PlayerName = r[0].AsText();
  t.UnionName = r[1].AsText();
  t.BattleId = r[2].AsInt();
  t.Hp = r[5].AsInt();
  t.AllSkillInfo = r[6].AsText();
  t.HeroType = r[7].AsText();
  t.Idu = r[8].AsText();
  t.Time = r[9].AsInt();
  t.Gear = r[10].AsText();
  t.Role = r[11].AsText();
  t.Wid = std::to_string(r[12].AsInt());
  t.WidName = r[13].AsText();
  parseHeroFields(r[3].AsText(), r[4].AsText(), t);
  return t;
}

// Both sides always run; a side the filter does not admit adds nothing. Attacking rows come first.
template <typename Convert>
std::vector<TeamResult> BothSides(sql::Executor& db, const TeamQuery& q, std::string (*select)(const Side&), bool siege,
                                  Convert convert) {
  std::vector<TeamResult> out;
  for (const Side* s : {&kAttack, &kDefend}) {
    auto rows = SideRows(db, select(*s), *s, q, siege ? s->siege_label : s->battle_label);
    const bool admitted = s == &kAttack ? q.attack : q.defend;
    if (!admitted) continue;
    for (const auto& r : rows) out.push_back(convert(r));
  }
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const std::vector<TeamResult>& list) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& t : list) {
    out.push_back({{"player_name", t.PlayerName},
                   {"union_name", t.UnionName},
                   {"battle_id", t.BattleId},
                   {"hero1_id", t.Hero1Id},
                   {"hero2_id", t.Hero2Id},
                   {"hero3_id", t.Hero3Id},
                   {"hero1_level", t.Hero1Level},
                   {"hero2_level", t.Hero2Level},
                   {"hero3_level", t.Hero3Level},
                   {"hero1_star", t.Hero1Star},
                   {"hero2_star", t.Hero2Star},
                   {"hero3_star", t.Hero3Star},
                   {"total_star", t.TotalStar},
                   {"hp", t.Hp},
                   {"all_skill_info", t.AllSkillInfo},
                   {"role", t.Role},
                   {"time", t.Time},
                   {"gear", t.Gear},
                   {"hero_type", t.HeroType},
                   {"idu", t.Idu},
                   {"wid", t.Wid},
                   {"wid_name", t.WidName}});
  }
  return out;
}

void parseHeroFields(std::string_view hero_info, std::string_view advance, TeamResult& tr) {
  int64_t* ids[kHeroes] = {&tr.Hero1Id, &tr.Hero2Id, &tr.Hero3Id};
  int64_t* levels[kHeroes] = {&tr.Hero1Level, &tr.Hero2Level, &tr.Hero3Level};
  int64_t* stars[kHeroes] = {&tr.Hero1Star, &tr.Hero2Star, &tr.Hero3Star};
  if (!hero_info.empty()) {
    const auto entries = common::Split(hero_info, "|");
    for (size_t k = 0; k < kHeroes && k < entries.size(); ++k) {
      const auto fields = common::Split(entries[k], ",");
      *ids[k] = SaturatingInt(fields[0]);
      if (fields.size() > 1) *levels[k] = SaturatingInt(fields[1]);
    }
  }
  if (!advance.empty()) {
    const auto entries = common::Split(advance, ";");
    // The first entry carries no star of the line-up.
    for (size_t k = 0; k < kHeroes && k + 1 < entries.size(); ++k) {
      const auto fields = common::Split(entries[k + 1], ",");
      if (fields[0].empty()) continue;
      *stars[k] = SaturatingInt(fields[0]);
      tr.TotalStar += *stars[k];
    }
  }
}

std::string teamResultDedupeKey(const TeamResult& t) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}|{}", common::TrimSpace(t.PlayerName), common::TrimSpace(t.Idu),
                     t.Role, t.Hero1Id, t.Hero2Id, t.Hero3Id, t.Hero1Level, t.Hero2Level, t.Hero3Level, t.Hero1Star,
                     t.Hero2Star, t.Hero3Star);
}

std::vector<TeamResult> dedupeTeamResults(std::vector<TeamResult> results, int64_t limit) {
  std::stable_sort(results.begin(), results.end(), [](const TeamResult& a, const TeamResult& b) {
    if (a.Time != b.Time) return a.Time > b.Time;
    return a.BattleId > b.BattleId;
  });
  std::vector<TeamResult> out;
  std::unordered_set<std::string> seen;
  for (auto& t : results) {
    if (limit > 0 && static_cast<int64_t>(out.size()) >= limit) break;
    if (!seen.insert(teamResultDedupeKey(t)).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<TeamResult> FindPlayerTeams(sql::Executor& db, const TeamQuery& q) {
  std::vector<TeamResult> list;
  if (HasAnyRow(db, "battle_report")) list = BothSides(db, q, BattleSideSQL, false, FromBattleRow);
  if (list.empty() && HasAnyRow(db, "reports")) list = BothSides(db, q, SiegeSideSQL, true, FromSiegeRow);
  return dedupeTeamResults(std::move(list), q.limit);
}

RecordPage<model::BattleReport> ListBattleReports(sql::Executor& db, const BattleReportFilter& f, int64_t offset,
                                                  int64_t limit) {
  orm::Query q;
  model::applyBattlefieldFilter(q, f.wid, f.wid_name);
  if (!f.atk_name.empty()) q.Where(sql::Like("attack_name"), {ContainsPattern(f.atk_name)});
  if (!f.def_name.empty()) q.Where(sql::Like("defend_name"), {ContainsPattern(f.def_name)});
  if (!f.union_name.empty()) {
    const std::string p = ContainsPattern(f.union_name);
    q.Where(sql::Like("attack_union_name") + " OR " + sql::Like("defend_union_name"), {p, p});
  }
  if (f.min_hp > 0) q.Where("attack_hp >= ? OR defend_hp >= ?", {f.min_hp, f.min_hp});
  if (f.no_npc) q.Where("npc = 0");
  return PageNewestFirst<model::BattleReport>(db, std::move(q), offset, limit);
}

common::Result<model::BattleReport> BattleReportByBattleID(sql::Executor& db, std::string_view battle_id) {
  // MySQL would read "12abc" as 12: only a whole number names a battle on both engines.
  const auto id = common::ReadInt64(battle_id);
  if (!id) return common::Fail(orm::kRecordNotFound, common::ErrorKind::kNotFound);
  return orm::First<model::BattleReport>(db, orm::Query().Eq("battle_id", *id));
}

common::Result<model::PlayerTeamData> PlayerTeamByKey(sql::Executor& db, std::string_view key) {
  return orm::First<model::PlayerTeamData>(db, orm::Query().Where("team_key = ?", {key}));
}

common::Result<int64_t> DeleteBattleReportsByIDs(sql::Executor& db, std::string_view ids) {
  std::vector<sql::Value> values;
  for (const auto& entry : common::Split(ids, ",")) {
    if (auto id = common::ReadInt64(common::TrimSpace(entry))) values.emplace_back(*id);
  }
  return orm::Delete<model::BattleReport>(db, orm::Query().In("id", values));
}

common::Result<int64_t> DeleteBattleReportsAt(sql::Executor& db, std::string_view wid, std::string_view wid_name) {
  orm::Query q;
  model::applyBattlefieldFilter(q, wid, wid_name);
  return orm::Delete<model::BattleReport>(db, q);
}

}  // namespace service
