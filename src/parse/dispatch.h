#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "sql/db.h"

// Finding the game database of a decoded frame and handing the frame to the parser of its command.
namespace parse {

constexpr int64_t kCmdUnionBattleReport = 92;
constexpr int64_t kCmdUnionMemberList = 103;
constexpr int64_t kCmdUserHeadIcon = 514;
constexpr int64_t kCmdRankList = 700;
constexpr int64_t kCmdTerritoryRank = 6314;
constexpr int64_t kCmdFightAreaChat = 724;
constexpr int64_t kCmdManifesto = 3788;
constexpr auto kMissingDBLogInterval = std::chrono::seconds(30);

using ParserFn = std::function<void(const std::string& data, const sql::DBPtr& db)>;

// The parsers by command; the defaults are the parse:: functions.
struct ParserTable {
  ParserFn battle_data;                                                                            // 92
  ParserFn report;                                                                                 // 92, afterwards
  ParserFn team_user;                                                                              // 103
  std::function<void(const std::string& data, const sql::DBPtr& db, int64_t cmd_id)> leaderboard;  // 514 700 6314
  ParserFn chat_message;                                                                           // 724
  ParserFn manifesto;                                                                              // 3788
};

struct DispatchBackend {
  std::function<common::Result<sql::DBPtr>(const std::string& db_name)> get_game_db;
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

class Dispatcher {
 public:
  Dispatcher(ParserTable parsers, DispatchBackend backend)
      : parsers_(std::move(parsers)), backend_(std::move(backend)) {}

  // The database of the address the main book bound; with no binding, the database bound last. An address
  // whose own database fails to open gets none: its frames must not land in another alliance's database.
  sql::DBPtr getDBByIP(const std::string& dst_ip);
  // False when no database was found for the frame.
  bool ParseData(int64_t cmd_id, const std::string& data, const std::string& dst_ip);

 private:
  void logMissingDatabase(const std::string& ip, const std::string& db_name);

  ParserTable parsers_;
  DispatchBackend backend_;
  std::mutex getDBLogMu;
  std::optional<std::chrono::steady_clock::time_point> getDBLogAt;  // empty: never logged
};

}  // namespace parse
