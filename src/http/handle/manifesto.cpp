#include "global/global.h"
#include "http/handle/record_views.h"
#include "http/handle/routes.h"
#include "http/params.h"
#include "service/chat_views.h"

// The captured manifestos of the bound game database.
namespace http::handle::manifesto {
namespace {
void GetManifestoList(Context& c);
void GetManifestoStats(Context& c);
void DeleteManifestos(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("manifesto/list", GetManifestoList);
  g.signed_in_db.GET("manifesto/stats", GetManifestoStats);
  g.admin_db.DELETE("manifesto/list", DeleteManifestos);
}

namespace {

constexpr const char* kTag = "[ManifestoStats]";

void GetManifestoList(Context& c) {
  const sql::DBPtr db = record_views::ListDatabase(c, kTag);
  if (!db) return;
  const service::ManifestoFilter f{c.Query("alliance_name"), c.Query("title"),      c.Query("content"),
                                   c.Query("faction"),       c.Query("start_time"), c.Query("end_time")};
  const Paging p = QueryPaging(c, PagingRule{});
  record_views::AnswerPage(c, service::ManifestoPage(*db, f, p.Offset(), p.page_size), p);
}

void GetManifestoStats(Context& c) {
  static const record_views::StatsQueries queries{
      kTag,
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
  record_views::AnswerStats(c, queries);
}

void DeleteManifestos(Context& c) { record_views::AnswerDelete(c, service::DeleteManifestos); }

}  // namespace
}  // namespace http::handle::manifesto
