#pragma once
#include <cstdint>
#include <string>

#include "sql/db.h"

// Parsers of the game commands that carry alliance data. Each takes the payload as captured (zlib
// bytes of a type-3 frame or the unmasked text of a type-5 frame) and the frame's game database,
// which may be absent: then nothing is stored.
namespace parse {

void parseBattleData(const std::string& data, const sql::DBPtr& db);   // 92
void parseReport(const std::string& data, const sql::DBPtr& db);       // 92
void parseTeamUser(const std::string& data, const sql::DBPtr& db);     // 103
void parseLeaderboard(const std::string& data, const sql::DBPtr& db, int64_t cmd_id);  // 514, 700, 6314
void parseChatMessage(const std::string& data, const sql::DBPtr& db);  // 724
void parseManifesto(const std::string& data, const sql::DBPtr& db);    // 3788

// The decoding task of one frame: finds its game database and dispatches by command. False when no game
// database was found for the frame (its records were not stored).
bool ParseData(int64_t cmd_id, std::string data, const std::string& dst_ip);

}  // namespace parse
