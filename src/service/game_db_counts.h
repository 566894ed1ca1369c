#pragma once
#include <cstdint>

#include "sql/db.h"

// The sizes a game database's details show.
namespace service {

struct GameDBCounts {
  int64_t team_users = 0;
  int64_t tasks = 0;
  int64_t reports = 0;
  int64_t battle_reports = 0;
};
// The rows of the member, task, siege-report and battle-report tables; a count that fails stays 0.
GameDBCounts CountGameRecords(sql::Executor& db);

}  // namespace service
