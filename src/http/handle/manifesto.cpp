#include "global/global.h"
#include "http/handle/record_views.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "service/chat_views.h"

// The captured manifestos of the bound game database.
namespace http::handle::manifesto {
namespace {
void GetManifestoList(Context& c, sql::DB& db);
void GetManifestoStats(Context& c, sql::DB& db);
void DeleteManifestos(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("manifesto/list", middleware::WithGameDB(GetManifestoList));
  g.signed_in_db.GET("manifesto/stats", middleware::WithGameDB(GetManifestoStats));
  g.admin_db.DELETE("manifesto/list", middleware::WithGameDB(DeleteManifestos));
}

namespace {

constexpr const char* kTag = "[ManifestoStats]";

void GetManifestoList(Context& c, sql::DB& db) {
  record_views::LogListCall(c, kTag);
  const service::ManifestoFilter f{c.Query("alliance_name"), c.Query("title"),      c.Query("content"),
                                   c.Query("faction"),       c.Query("start_time"), c.Query("end_time")};
  const Paging p = QueryPaging(c, PagingRule{});
  record_views::AnswerPage(c, service::ManifestoPage(db, f, p.Offset(), p.page_size), p);
}

void GetManifestoStats(Context& c, sql::DB& db) {
  static const record_views::StatsQueries queries{kTag,
                                                  "阵营",
                                                  "faction_stats",
                                                  "factions",
                                                  "檄文同盟统计失败",
                                                  "檄文阵营统计失败",
                                                  "檄文总数统计失败",
                                                  service::ManifestoAllianceStats,
                                                  service::ManifestoFactionStats,
                                                  service::CountManifestos,
                                                  &global::ExVar.NeedGetManifesto};
  record_views::AnswerStats(c, db, queries);
}

void DeleteManifestos(Context& c, sql::DB& db) { record_views::AnswerDelete(c, db, service::DeleteManifestos); }

}  // namespace
}  // namespace http::handle::manifesto
