#pragma once
#include <cstdint>

#include "common/error.h"
#include "sql/db.h"

// Rows per table of a game database, as the start page and a database's details show them; a count that fails
// reads as 0.
namespace service {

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
// The start page's counts; the members' failure is logged.
GameRecordCounts CountDashboardRecords(sql::Executor& db);

struct GameDBCounts {
  int64_t team_users = 0;
  int64_t tasks = 0;
  int64_t reports = 0;
  int64_t battle_reports = 0;
};
// A database's details: the member, task, siege-report and battle-report tables.
GameDBCounts CountGameRecords(sql::Executor& db);

// The enabled game databases of the registry in the system database.
common::Result<int64_t> CountEnabledGameDatabases(sql::Executor& sys);

}  // namespace service
