#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "sql/db.h"
#include "model/game_database.h"

// The registry of game databases (table game_databases of the system database).
namespace database {

// Makes a game database or reuses one: with an owner always a new record (suffixed name when
// taken), without an owner the record of that name, else of that display name.
common::Result<model::GameDatabase> CreateGameDatabase(std::string name, std::string displayName, std::string server,
                                                       std::string state, std::string allianceName,
                                                       std::string season, uint64_t ownerID);
// A new record for an import, hidden until PublishGameDatabase; made before its physical database, so an
// interrupted import always leaves a record that RemoveUnfinishedImports finds.
common::Result<model::GameDatabase> CreatePendingGameDatabase(std::string name, std::string server, std::string state,
                                                              std::string allianceName, std::string season,
                                                              uint64_t ownerID);
common::Status PublishGameDatabase(uint64_t id);
// Start-up: removes every record left by an import that never finished, with its physical database.
void RemoveUnfinishedImports();
common::Status fillGameDatabaseMetaIfEmpty(model::GameDatabase* rec, const std::string& displayName,
                                            const std::string& server, const std::string& state,
                                            const std::string& allianceName, const std::string& season);
// Non-empty values that differ from the stored ones replace them.
common::Status UpsertGameDatabaseMeta(uint64_t id, const std::string& displayName, const std::string& server,
                                      const std::string& state, const std::string& allianceName,
                                      const std::string& season);
common::Status ClaimDatabase(uint64_t id, uint64_t userID, bool isAdmin);
common::Status ReleaseDatabase(uint64_t id, uint64_t userID, bool isAdmin);
common::Status UpdateGameDatabase(uint64_t id, const std::string& displayName, const std::string& server,
                                  const std::string& state, const std::string& allianceName,
                                  const std::string& season, const std::string& bindIP, int64_t priority,
                                  bool seasonUpdate, bool bindIPUpdate, bool priorityUpdate, uint64_t userID,
                                  bool isAdmin);
// Closes the pooled connection, removes the physical database, then the record.
common::Status DeleteGameDatabase(uint64_t id, uint64_t userID, bool isAdmin);

std::string GetServerName(const model::GameDatabase& rec);
std::string GetFullName(const model::GameDatabase& rec);

// --- lookups ---
// The map form: the record's keys plus server_name, full_name and schema_version.
nlohmann::json gameDatabaseToMap(const model::GameDatabase& rec);
common::Result<nlohmann::json> GetGameDatabaseByID(uint64_t id);
common::Result<model::GameDatabase> GetGameDatabaseRecordByID(uint64_t id);
struct GameDatabasePage {
  std::vector<nlohmann::json> list;
  int64_t total = 0;
};
common::Result<GameDatabasePage> ListGameDatabases(int64_t page, int64_t pageSize, uint64_t currentUserID,
                                                   bool isAdmin);
common::Result<std::vector<std::string>> ListSeasons(uint64_t currentUserID, bool isAdmin);
common::Result<std::vector<model::GameDatabase>> ListPeerAllianceDatabases(uint64_t dbID);
struct BoundGameDB {
  sql::DBPtr db;
  std::string name;
};
// The enabled database whose bind list holds ip exactly, highest priority first, opened.
common::Result<BoundGameDB> GetGameDBByBindIP(const std::string& ip);

}  // namespace database
