#include "http/handle/routes.h"
#include "http/list_reply.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "service/member_history.h"

// Joins and leaves of the alliance's members, as the member-list capture recorded them.
namespace http::handle::member {
namespace {
void GetMemberHistory(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("member/history", middleware::WithGameDB(GetMemberHistory));
}

namespace {

// Reads are not checked: a failed count shows 0 rows in all, a failed read an empty page.
void GetMemberHistory(Context& c, sql::DB& db) {
  const Paging paging = UnboundedQueryPaging(c);
  const service::MemberHistoryQuery q{
      .Action = c.Query("action"), .Limit = paging.page_size, .Offset = paging.Offset()};
  const int64_t total = service::CountMemberHistory(db, q.Action);
  ReplyVisited<model::MemberHistory>(c, {{"list", nullptr}, {"total", total}, {"page", paging.page}},
                                     [&](const auto& fn) { return service::VisitMemberHistory(db, q, fn); });
}

}  // namespace
}  // namespace http::handle::member
