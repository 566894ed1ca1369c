#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "model/game_records.h"
#include "service/record_page.h"
#include "sql/db.h"

// Battle reports a page at a time, one report, their deletion, and the line-ups fielded in them.
namespace service {

// One line-up of one side of one battle.
struct TeamResult {
  std::string PlayerName;
  std::string UnionName;
  int64_t BattleId = 0;
  int64_t Hero1Id = 0, Hero2Id = 0, Hero3Id = 0;
  int64_t Hero1Level = 0, Hero2Level = 0, Hero3Level = 0;
  int64_t Hero1Star = 0, Hero2Star = 0, Hero3Star = 0;
  int64_t TotalStar = 0;
  int64_t Hp = 0;
  std::string AllSkillInfo;
  std::string Role;
  int64_t Time = 0;
  std::string Gear;
  std::string HeroType;
  std::string Idu;
  std::string Wid;
  std::string WidName;
};
nlohmann::ordered_json ToJSON(const std::vector<TeamResult>& list);

// Fills ids and levels from the hero-info text ("id,level,...|...") and stars from the advance text
// (";"-separated, entries 2 to 4 carry the stars of heroes 1 to 3); untouched fields keep their values.
void parseHeroFields(std::string_view hero_info, std::string_view advance, TeamResult& tr);
// Player, team id, side and the nine hero numbers: what makes two line-ups the same.
std::string teamResultDedupeKey(const TeamResult& tr);
// Newest battle first (then the larger battle id), each distinct line-up once, at most limit (no cap when <= 0).
std::vector<TeamResult> dedupeTeamResults(std::vector<TeamResult> results, int64_t limit);

struct TeamQuery {
  std::string player, alliance, idu;  // trimmed; empty: no filter
  bool attack = true, defend = true;  // the sides admitted
  int64_t limit = 100;
};
// The battle reports first; the siege reports only when the battle reports give nothing. Failed queries print
// their console line and add nothing.
std::vector<TeamResult> FindPlayerTeams(sql::Executor& db, const TeamQuery& q);

struct BattleReportFilter {
  std::string wid, wid_name, atk_name, def_name, union_name;
  int64_t min_hp = 0;
  bool no_npc = false;
};
// Newest first; failures of the count or the page read leave what was read.
RecordPage<model::BattleReport> ListBattleReports(sql::Executor& db, const BattleReportFilter& f, int64_t offset,
                                                  int64_t limit);
// "record not found" also for a text that is no whole number.
common::Result<model::BattleReport> BattleReportByBattleID(sql::Executor& db, std::string_view battle_id);
common::Result<model::PlayerTeamData> PlayerTeamByKey(sql::Executor& db, std::string_view key);

// Record ids separated by ","; an entry that is no integer once trimmed stands for no row.
common::Result<int64_t> DeleteBattleReportsByIDs(sql::Executor& db, std::string_view ids);
// The rows of a position in any text form or of a place name; refused when both come out empty.
common::Result<int64_t> DeleteBattleReportsAt(sql::Executor& db, std::string_view wid, std::string_view wid_name);

}  // namespace service
