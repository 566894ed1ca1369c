#include "appcore/wiring.h"

#include "database/game_db.h"
#include "database/registry.h"
#include "parse/dispatch.h"
#include "service/member_change.h"
#include "service/wu_snapshot.h"

namespace appcore {
namespace {

parse::Dispatcher& DefaultDispatcher() {
  static parse::Dispatcher dispatcher(
      parse::ParserTable{
          .battle_data = parse::parseBattleData,
          .report = parse::parseReport,
          .team_user = [](const std::string& data,
                          const sql::DBPtr& db) { parse::parseTeamUser(data, db, MemberSyncServices()); },
          .leaderboard = parse::parseLeaderboard,
          .chat_message = parse::parseChatMessage,
          .manifesto = parse::parseManifesto,
      },
      parse::DispatchBackend{.get_game_db = database::GetGameDB});
  return dispatcher;
}

}  // namespace

capture::BindingBackend DefaultBindingBackend() {
  capture::BindingBackend b;
  b.get_game_db_by_bind_ip = database::GetGameDBByBindIP;
  b.create_game_database = database::CreateGameDatabase;
  b.upsert_game_database_meta = database::UpsertGameDatabaseMeta;
  b.get_game_db = database::GetGameDB;
  return b;
}

void bindGameDatabaseFromMainBook(const std::string& data, const std::string& src_ip, const std::string& dst_ip,
                                  const std::string& device_name) {
  static capture::MainBookBinder binder(DefaultBindingBackend());
  binder.bindGameDatabaseFromMainBook(data, src_ip, dst_ip, device_name);
}

parse::MemberSyncHooks MemberSyncServices() {
  return {.record_change = service::RecordMemberChange, .snapshot = service::UpsertWuSnapshots};
}

bool ParseData(int64_t cmd_id, const std::string& data, const std::string& dst_ip) {
  return DefaultDispatcher().ParseData(cmd_id, data, dst_ip);
}

}  // namespace appcore
