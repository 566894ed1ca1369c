#include "global/global.h"
#include "http/handle/record_views.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "service/chat_views.h"

// The captured alliance chat of the bound game database.
namespace http::handle::chat {
namespace {
void GetChatMessageList(Context& c, sql::DB& db);
void GetChatMessageStats(Context& c, sql::DB& db);
void DeleteChatMessages(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("chat/messages", middleware::WithGameDB(GetChatMessageList));
  g.signed_in_db.GET("chat/stats", middleware::WithGameDB(GetChatMessageStats));
  g.admin_db.DELETE("chat/messages", middleware::WithGameDB(DeleteChatMessages));
}

namespace {

constexpr const char* kTag = "[ChatStats]";

void GetChatMessageList(Context& c, sql::DB& db) {
  record_views::LogListCall(c, kTag);
  const service::ChatFilter f{c.Query("alliance_name"), c.Query("player_name"), c.Query("content"),
                              c.Query("start_time"), c.Query("end_time")};
  const Paging p = QueryPaging(c, PagingRule{});
  record_views::AnswerPage(c, service::ChatPage(db, f, p.Offset(), p.page_size), p);
}

void GetChatMessageStats(Context& c, sql::DB& db) {
  static const record_views::StatsQueries queries{kTag,
                                                  "玩家",
                                                  "top_players",
                                                  "players",
                                                  "聊天同盟统计失败",
                                                  "聊天玩家统计失败",
                                                  "聊天总数统计失败",
                                                  service::ChatAllianceStats,
                                                  [](sql::Executor& ex) { return service::ChatTopPlayers(ex); },
                                                  service::CountChatMessages,
                                                  &global::ExVar.NeedGetChatMessage};
  record_views::AnswerStats(c, db, queries);
}

void DeleteChatMessages(Context& c, sql::DB& db) { record_views::AnswerDelete(c, db, service::DeleteChatMessages); }

}  // namespace
}  // namespace http::handle::chat
