#include "http/handle/routes.h"
#include "http/list_reply.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "model/game_records.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

// Joins and leaves of the alliance's members, as the member-list capture recorded them.
namespace http::handle::member {
namespace {
void GetMemberHistory(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) { g.signed_in_db.GET("member/history", GetMemberHistory); }

namespace {

using nlohmann::ordered_json;
namespace orm = sql::orm;

// Reads are not checked: a failed count shows 0 rows in all, a failed read an empty page.
void GetMemberHistory(Context& c) {
  const sql::DBPtr db = middleware::GetGameDBFromContext(c);
  if (!db) return Response{400, "请先选择数据库", nullptr}.Error(c);
  const Paging paging = UnboundedQueryPaging(c);
  orm::Query q;
  if (const std::string action = c.Query("action"); !action.empty()) q.Eq("action", action);
  const int64_t total = orm::Count<model::MemberHistory>(*db, q).value_or(0);
  q.Order("action_time DESC");
  ApplyUnboundedPaging(q, paging);
  ReplyRecords<model::MemberHistory>(c, *db, q, {{"list", nullptr}, {"total", total}, {"page", paging.page}});
}

}  // namespace
}  // namespace http::handle::member
