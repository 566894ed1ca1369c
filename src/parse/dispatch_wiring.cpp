// The default wiring of the main-book binding and the command dispatch to the real registry, pool and
// parsers. Kept apart so that tests, which replace all of these, link without them.
#include "capture/main_book.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "parse/dispatch.h"
#include "parse/parsers.h"

namespace capture {

BindingBackend DefaultBindingBackend() {
  BindingBackend b;
  b.get_game_db_by_bind_ip = database::GetGameDBByBindIP;
  b.create_game_database = database::CreateGameDatabase;
  b.upsert_game_database_meta = database::UpsertGameDatabaseMeta;
  b.get_game_db = database::GetGameDB;
  return b;
}

void bindGameDatabaseFromMainBook(const std::string& data, const std::string& src_ip, const std::string& dst_ip,
                                  const std::string& device_name) {
  static MainBookBinder binder(DefaultBindingBackend());
  binder.bindGameDatabaseFromMainBook(data, src_ip, dst_ip, device_name);
}

}  // namespace capture

namespace parse {

Dispatcher& DefaultDispatcher() {
  static Dispatcher dispatcher(
      ParserTable{
          .battle_data = parseBattleData,
          .report = parseReport,
          .team_user = parseTeamUser,
          .leaderboard = parseLeaderboard,
          .chat_message = parseChatMessage,
          .manifesto = parseManifesto,
      },
      DispatchBackend{.get_game_db = database::GetGameDB});
  return dispatcher;
}

bool ParseData(int64_t cmd_id, std::string data, const std::string& dst_ip) {
  return DefaultDispatcher().ParseData(cmd_id, std::move(data), dst_ip);
}

}  // namespace parse
