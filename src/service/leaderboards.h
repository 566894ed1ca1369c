#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/game_records.h"
#include "sql/db.h"

// The captured rankings of the game, best rank first.
namespace service {

// name: part of the alliance name; empty for all.
common::Result<std::vector<model::UnionLeaderboard>> UnionLeaderboardTop(sql::Executor& db, const std::string& name,
                                                                         int64_t limit);
// name: part of the player name; region: the region as sent; each empty for all.
common::Result<std::vector<model::PersonalLeaderboard>> PersonalLeaderboardTop(sql::Executor& db,
                                                                               const std::string& name,
                                                                               const std::string& region,
                                                                               int64_t limit);

// A territory ranking row with the name of the member at its position ("" when none stands there).
struct TerritoryRankRow {
  model::PlayerTerritoryRank rank;
  std::string PlayerName;
};
// Every member at a row's position gives a row of its own.
common::Result<std::vector<TerritoryRankRow>> TerritoryRanks(sql::Executor& db, int64_t limit);
nlohmann::ordered_json ToJSON(const std::vector<TerritoryRankRow>& rows);

}  // namespace service
