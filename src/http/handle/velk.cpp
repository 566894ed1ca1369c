#include "common/number.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/record_json.h"
#include "http/response.h"
#include "service/siege_report_list.h"

// Captured data of the bound game database, as lists.
namespace http::handle::velk {
namespace {
void ReportList(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("velk/report/list", middleware::WithGameDB(ReportList));
}

namespace {

using nlohmann::ordered_json;

// The captured siege reports, newest first, optionally at one position.
void ReportList(Context& c, sql::DB& db) {
  const Paging paging = QueryPaging(c, PagingRule{});
  const service::ReportPage page =
      service::NewestReportsAt(db, common::ReadInt64(c.Query("wid")), paging.page_size, paging.Offset());
  Response{
      200, "",
      ordered_json{
          {"list", ToJSON(page.rows)}, {"total", page.total}, {"page", paging.page}, {"page_size", paging.page_size}}}
      .Success(c);
}

}  // namespace
}  // namespace http::handle::velk
