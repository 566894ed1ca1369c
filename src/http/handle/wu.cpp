#include "common/strings.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "service/wu_rank.h"

// Members and groups ranked by martial merit.
namespace http::handle::wu {
namespace {
void GetGroupWu(Context& c, sql::DB& db);
void WuRankList(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.Any("getGroupWu", middleware::WithGameDB(GetGroupWu));
  g.signed_in_db.GET("wu/rank", middleware::WithGameDB(WuRankList));
}

namespace {

std::string OneOf(const std::string& text, std::initializer_list<const char*> allowed) {
  for (const char* a : allowed) {
    if (text == a) return text;
  }
  return *allowed.begin();
}

void GetGroupWu(Context& c, sql::DB& db) {
  auto r = service::GetWuRank(db, "group", "", "current", "", 500);
  std::string items;
  r.AppendItemsJSON(items);
  ReplyDataText(c, items);
}

void WuRankList(Context& c, sql::DB& db) {
  const std::string scope = OneOf(common::TrimSpace(c.Query("scope")), {"alliance", "group"});
  const std::string period = OneOf(common::TrimSpace(c.Query("period")), {"current", "day", "week"});
  const int64_t limit = SizeWithin(c.Query("limit"), 1, 1000, 200);
  auto r = service::GetWuRank(db, scope, common::TrimSpace(c.Query("group")), period,
                              common::TrimSpace(c.Query("name")), limit);
  std::string data;
  r.AppendJSON(data);
  ReplyDataText(c, data);
}

}  // namespace
}  // namespace http::handle::wu
