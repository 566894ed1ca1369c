#pragma once
#include <string>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "sql/db.h"

// Opening, pooling and stamping game databases.
namespace database {

// The one way in to a game database, by logical name: pooled, pinged, migrated and stamped.
common::Result<sql::DBPtr> GetGameDB(const std::string& dbName);
// Opens a game database by physical name with the configured driver, without migrating.
common::Result<sql::DBPtr> connectGameDB(const std::string& dbName);
// Makes sure the physical database exists (SQLite: file, stamp and tables; MySQL: the schema).
common::Status createMySQLDatabase(const std::string& dbName);
// Removes the file and its journals (rollback or WAL); a file already missing is no failure.
common::Status deleteSQLiteGameDBFiles(const std::string& dbName);
// Drops pooled connections under these names and forgets their migration.
void dropPooledGameDB(const std::string& name);

// --- ownership stamp and migration ---
constexpr const char* kGameSchemaVersion = "velk-db-v2";
constexpr const char* kGameProductID = "orlentavismuran";
constexpr const char* kGameOwnerTool = "velk-helper";

common::Status EnsureGameSchemaVersion(sql::Executor* db, const std::string& name);
common::Status runAutoMigrate(sql::Executor* db, const std::string& name);
// runAutoMigrate once per physical database and process, one at a time: a second run would drop and rebuild
// tables that writers are using.
common::Status MigrateOnce(sql::Executor* db, const std::string& physical);
void DropAndRecreatePersonalTable(sql::Executor* db);
bool IsIncompatibleSchemaErr(const common::Error& e);
bool IsForeignDatabaseErr(const common::Error& e);

struct SchemaStatus {
  bool Compatible = false;
  std::string CurrentVersion;
  std::string DBVersion;
  std::string AppVersion;
  std::string ProductID;
  std::string OwnerTool;
  bool Exclusive = true;
  std::string Message;
};
SchemaStatus GetGameSchemaStatus(sql::Executor* db);
nlohmann::ordered_json SchemaStatusJSON(const SchemaStatus& s);

}  // namespace database
