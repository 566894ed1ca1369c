#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "sql/db.h"

// Savers of the ranking commands: the personal and alliance leaderboards (700) and the territory
// ranks (6314). Each takes the inflated payload text; without a game database they do nothing.
// Rows are upserted one statement each on their unique keys; a failed row is logged and the
// message goes on.
namespace model {

// Where the rows of a ranking lie: the elements of top[4] when it is a non-empty array, else of top.
const nlohmann::json& leaderboardRows(const nlohmann::json& top);

// True when the first row whose element 1 is an object carries "user_id".
bool IsPersonalLeaderboardData(std::string_view decoded);
void SavePersonalLeaderboardFromCmd700(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db);
void SaveUnionLeaderboardFromDecoded(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db);
// The alliance row loop of SaveUnionLeaderboardFromDecoded.
void saveUnionRows(const nlohmann::json& rows, int64_t source_cmd, const sql::DBPtr& db);

void SavePlayerTerritoryRankFromDecoded(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db);
// One decoded territory value as the comma list of ids.
std::string toStringArr(const nlohmann::json& v);

}  // namespace model
