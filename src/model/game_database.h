#pragma once
#include <cstdint>
#include <string>

#include "sql/orm/table.h"

namespace model {

// The status of a record whose import has not finished: hidden, and removed with its database at start-up.
inline constexpr int64_t kGameDatabaseImporting = -1;

// The registry record of one game database (table game_databases of the system database).
struct GameDatabase {
  uint64_t ID = 0;
  std::string Name;  // logical name, the pool key
  std::string DisplayName;
  std::string DBName;    // physical name: SQLite file base name or MySQL schema
  uint64_t OwnerID = 0;  // 0: no owner
  int64_t Status = 0;    // 1 enabled; anything else hidden (inserted as 0, the column default 1 applies)
  std::string Server;
  std::string Season;
  std::string State;
  std::string AllianceName;
  std::string BindIP;  // comma-separated local addresses
  int64_t Priority = 0;
  int64_t CreatedAt = 0;
  int64_t UpdatedAt = 0;

  static constexpr const char* TableName() { return "game_databases"; }
  static const sql::orm::Table& Descriptor();
};

}  // namespace model
