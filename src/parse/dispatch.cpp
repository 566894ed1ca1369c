#include "parse/dispatch.h"

#include "capture/frame_handler.h"
#include "common/log.h"
#include "common/text_format.h"
#include "global/global.h"
#include "model/conn.h"

namespace parse {

void Dispatcher::logMissingDatabase(const std::string& ip, const std::string& db_name) {
  std::lock_guard lock(getDBLogMu);
  const auto now = backend_.now();
  if (getDBLogAt && now - *getDBLogAt < kMissingDBLogInterval) return;
  getDBLogAt = now;
  LOGF(
      "[getDBByIP] no game database connection available ip={} mappedDB={} (open main-book first and ensure cloud "
      "CREATE privilege)",
      ip, common::Quote(db_name));
}

sql::DBPtr Dispatcher::getDBByIP(const std::string& dst_ip) {
  const std::string ip(capture::LocalAddress(dst_ip));
  const std::string db_name = global::GetUserDBName(ip);
  if (!db_name.empty()) {
    auto db = backend_.get_game_db(db_name);
    if (db && *db) return *db;
    LOGF("[getDBByIP] GetGameDB failed ip={} dbName={} err={}", ip, db_name,
         db ? std::string("no connection") : db.error().message());
    return nullptr;
  }
  if (auto fallback = model::Conn()) return fallback;
  logMissingDatabase(ip, db_name);
  return nullptr;
}

bool Dispatcher::ParseData(int64_t cmd_id, const std::string& data, const std::string& dst_ip) {
  const sql::DBPtr db = getDBByIP(dst_ip);
  const auto run = [&](const ParserFn& parser) {
    if (parser) parser(data, db);
  };
  const auto& ex = global::ExVar;
  switch (cmd_id) {
    case kCmdUnionBattleReport: {
      const bool battle = ex.NeedGetBattleData.load();
      const bool report = ex.NeedGetReport();
      if (battle) run(parsers_.battle_data);
      if (report) run(parsers_.report);
      if (!battle && !report) LOGF("收到同盟战报消息，但未开启任何抓取，跳过解析");
      break;
    }
    case kCmdUnionMemberList:
      run(parsers_.team_user);
      break;
    case kCmdUserHeadIcon:
    case kCmdRankList:
    case kCmdTerritoryRank:
      if (ex.NeedGetLeaderboard.load() && parsers_.leaderboard) parsers_.leaderboard(data, db, cmd_id);
      break;
    case kCmdFightAreaChat:
      if (ex.NeedGetChatMessage.load()) run(parsers_.chat_message);
      break;
    case kCmdManifesto:
      if (ex.NeedGetManifesto.load()) run(parsers_.manifesto);
      break;
    default:
      break;
  }
  return db != nullptr;
}

}  // namespace parse
