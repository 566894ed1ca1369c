#pragma once
#include <string>
#include <string_view>

// Physical names and places of game databases.
namespace database {

// The SQLite file of a game database: "game" beside the system database's file.
std::string sqliteGameDBPath(const std::string& physical_name);
std::string safeDBFileName(std::string_view name);
std::string safeMySQLDBName(std::string_view name);
bool isSafeMySQLDBName(std::string_view name);
std::string quoteMySQLIdentifier(std::string_view name);
bool isMySQLUnknownDatabaseError(std::string_view error_text);

}  // namespace database
