#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/game_records.h"
#include "sql/db.h"

// The land attacks of the members: the filtered list read a row at a time, its count, and per-player totals.
namespace service {

// The filters the list and the download share; an empty text or absent number filters nothing.
struct LandFilter {
  bool only_members = true;  // players of the member table alone
  std::string player_name;   // contained in the name
  std::optional<int64_t> is_success;
  std::string group_name;  // players of this member group
  std::optional<int64_t> start_time, end_time;  // attack_time bounds, inclusive
};

using LandRecordVisit = std::function<void(const model::LandRecord&)>;

// How many land records match.
common::Result<int64_t> CountLandRecords(sql::Executor& db, const LandFilter& f);

// Visits the matching records newest first as they are read: at most limit of them (every one when limit is
// negative), after skipping offset (none when 0 or less).
common::Status ForEachLandRecord(sql::Executor& db, const LandFilter& f, int64_t limit, int64_t offset,
                                 const LandRecordVisit& visit);

// Visits every matching record newest first with only the columns the workbook shows read; the others stay
// default.
common::Status ForEachLandSheetRecord(sql::Executor& db, const LandFilter& f, const LandRecordVisit& visit);

struct LandPlayerStats {
  int64_t player_id = 0;
  std::string player_name;
  int64_t total_count = 0, success_count = 0, fail_count = 0;
};
// Per player (id and name) the attacks, won and lost, most attacks first; name_contains empty: every player.
common::Result<std::vector<LandPlayerStats>> LandStatsByPlayer(sql::Executor& db, const std::string& name_contains);

}  // namespace service
