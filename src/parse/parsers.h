#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "model/game_records.h"
#include "sql/db.h"

// Parsers of the game commands that carry alliance data. Each takes the payload as captured (zlib
// bytes of a type-3 frame or the unmasked text of a type-5 frame) and the frame's game database,
// which may be absent: then nothing is stored.
namespace parse {

void parseBattleData(const std::string& data, const sql::DBPtr& db);  // 92
void parseReport(const std::string& data, const sql::DBPtr& db);      // 92
// What a member sync hands to the services above it: the joins and leaves inside its transaction
// (old list, new list; a failure it returns ends the transaction), then the day's wu snapshot of the new list.
// An empty hook is skipped.
struct MemberSyncHooks {
  std::function<common::Status(sql::Executor&, const std::vector<model::TeamUser>&,
                               const std::vector<model::TeamUser>&)>
      record_change;
  std::function<void(const sql::DBPtr&, const std::vector<model::TeamUser>&)> snapshot;
};
void parseTeamUser(const std::string& data, const sql::DBPtr& db, const MemberSyncHooks& hooks);  // 103
void parseLeaderboard(const std::string& data, const sql::DBPtr& db, int64_t cmd_id);             // 514, 700, 6314
void parseChatMessage(const std::string& data, const sql::DBPtr& db);                             // 724
void parseManifesto(const std::string& data, const sql::DBPtr& db);                               // 3788

}  // namespace parse
