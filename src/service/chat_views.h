#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"
#include "model/game_records.h"
#include "service/record_page.h"
#include "sql/db.h"

// The captured alliance chat and manifestos: list filters, statistics over the whole table, deletion.
namespace service {

// Parameter values as sent; empty ones add no condition, and a time bound that is no integer adds none either.
struct ChatFilter {
  std::string alliance, player, content, start_time, end_time;
};
struct ManifestoFilter {
  std::string alliance, title, content, faction, start_time, end_time;
};
// One page of the filter's rows newest first, and how many match in all.
RecordPage<model::ChatMessage> ChatPage(sql::Executor& db, const ChatFilter& f, int64_t offset, int64_t limit);
RecordPage<model::Manifesto> ManifestoPage(sql::Executor& db, const ManifestoFilter& f, int64_t offset, int64_t limit);

inline constexpr int64_t kTopChatPlayers = 50;

// Rows grouped by alliance, most messages first: alliance_name, msg_count and, for the chat, player_count.
common::Result<nlohmann::ordered_json> ChatAllianceStats(sql::Executor& db);
common::Result<nlohmann::ordered_json> ManifestoAllianceStats(sql::Executor& db);
// The players with the most chat lines: player_id, player_name, player_full_name, alliance_name, msg_count.
common::Result<nlohmann::ordered_json> ChatTopPlayers(sql::Executor& db, int64_t limit = kTopChatPlayers);
// faction, msg_count for every faction.
common::Result<nlohmann::ordered_json> ManifestoFactionStats(sql::Executor& db);
// Every row of the table.
common::Result<int64_t> CountChatMessages(sql::Executor& db);
common::Result<int64_t> CountManifestos(sql::Executor& db);

// before_time empty deletes every row; an integer deletes the rows strictly older; anything else is refused.
common::Result<int64_t> DeleteChatMessages(sql::Executor& db, const std::string& before_time);
common::Result<int64_t> DeleteManifestos(sql::Executor& db, const std::string& before_time);

}  // namespace service
