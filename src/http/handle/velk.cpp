#include "common/number.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "model/game_records.h"
#include "service/task.h"
#include "sql/orm/json.h"

// Captured data of the bound game database, as lists.
namespace http::handle::velk {
namespace {
void ReportList(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) { g.signed_in_db.GET("velk/report/list", ReportList); }

namespace {

using nlohmann::ordered_json;
namespace orm = sql::orm;

// The captured siege reports, newest first, optionally at one position.
void ReportList(Context& c) {
  sql::DBPtr db = middleware::GetGameDBFromContext(c);
  if (!db) return ReplyError(c, 400, "请先选择数据库");
  const Paging paging = QueryPaging(c, PagingRule{});
  orm::Query q;
  if (const auto wid = common::ReadInt64(c.Query("wid"))) q.Eq("wid", *wid);
  const service::ReportPage page = service::NewestReports(*db, q, paging.page_size, paging.Offset());
  Response{200, "",
           ordered_json{{"list", orm::ToJSON(page.rows)},
                        {"total", page.total},
                        {"page", paging.page},
                        {"page_size", paging.page_size}}}
      .Success(c);
}

}  // namespace
}  // namespace http::handle::velk
