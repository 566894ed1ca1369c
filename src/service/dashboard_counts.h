#pragma once
#include <cstdint>

#include "common/error.h"
#include "sql/db.h"

// The counts the start page shows.
namespace service {

// Rows per table of a game database; a count that fails reads as 0 (the members' failure is logged).
struct GameRecordCounts {
  int64_t members = 0;
  int64_t tasks = 0;
  int64_t battle_reports = 0;
  int64_t chat_messages = 0;
  int64_t manifestos = 0;
  int64_t union_leaderboard = 0;
  int64_t personal_leaderboard = 0;
  int64_t land_records = 0;
};
GameRecordCounts CountDashboardRecords(sql::Executor& db);

// The enabled game databases of the registry in the system database.
common::Result<int64_t> CountEnabledGameDatabases(sql::Executor& sys);

}  // namespace service
