#pragma once
#include <functional>
#include <string>

#include "common/error.h"
#include "config/config.h"
#include "sql/db.h"

namespace database {

// The open system database; null before start-up opened it and, during a live switch, between
// closing the old handle and opening the new one. Published atomically: a reader sees the old
// handle, nothing, or the new one. Callers must handle null.
sql::DBPtr SystemDB();
// Replaces the published handle (start-up, the live switch, tests).
void SetSystemDB(sql::DBPtr db);

// The driver rule: the configured driver trimmed and lower-cased, "sqlite" when empty or unset.
std::string dbDriver();
bool isSQLiteMode();         // "sqlite", "sqlite3" or "local"; anything else is MySQL
std::string SystemDBMode();  // "local" or "cloud"

struct SystemDBStatus {
  std::string Mode;
  std::string Driver;
  bool Ready = false;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Name;
  std::string Path;
  std::string Message;
  std::string EnvFile;
};

// Opens the system database and migrates it; on failure logs the fatal line and exits with status 1.
void InitSystemDB();
// Opens the configured system database without migrating it.
common::Result<sql::DBPtr> openSystemDB();
// Every signed-in request reads the system database, so each busy HTTP worker (256 at most) may hold a session:
// SQLite's write-ahead journal lets the readers run side by side, and its sessions open on demand. A MySQL server
// counts each connection against its limit, so the pool stays smaller there. Game databases keep the default.
constexpr size_t kSystemDBSQLiteSessions = 256;
constexpr size_t kSystemDBSessions = 32;
constexpr size_t kGameDBSessions = 4;
// Opens an SQLite file with the system's settings (folder created, busy time-out 5000 ms, write-ahead
// journal, foreign keys on). Also the opener of every SQLite game database.
common::Result<sql::DBPtr> openSQLiteDB(const std::string& db_path, size_t max_sessions = kGameDBSessions);
// Connects to a MySQL schema (empty: server level) with the account of `cfg`; connect_timeout_s 0
// sets no limit. Also the opener of MySQL game databases.
common::Result<sql::DBPtr> openMySQLDB(const config::DatabaseConfig& cfg, const std::string& schema,
                                       int connect_timeout_s = 0, size_t max_sessions = kGameDBSessions);
// Creates or brings up to date the five system tables, in order.
common::Status MigrateSystemDB(sql::Executor& db);

SystemDBStatus GetSystemDBStatus();
// Opens the proposed database, pings it and closes it; the running system is untouched.
common::Status TestSystemDBConfig(const config::DatabaseConfig& cfg);
// The live switch to new settings; one at a time.
common::Status ReinitSystemDB(const config::DatabaseConfig& cfg);
// SQLite mode: hides the registry records of legacy local default game databases.
void hideLegacyLocalDefaultGameDatabases();

// Closes every pooled game-database connection and empties the pool and the migrated set. The live
// switch calls it; the game-database pool defines it (database/game_db_pool_reset.cpp is the stand-in
// until the pool lands).
void ResetGameDBPool();

}  // namespace database
