#include <fmt/format.h>

#include "common/strings.h"
#include "http/handle/battlefield.h"
#include "http/handle/record_views.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/record_json.h"
#include "http/response.h"
#include "service/battle_reports.h"
#include "service/wid_migration.h"

// Battle reports of the bound game database.
namespace http::handle::battle {
namespace {
void GetBattleReportDetail(Context& c, sql::DB& db);
void GetBattleReportList(Context& c, sql::DB& db);
void DeleteBattleReports(Context& c, sql::DB& db);
void MigrateWidFormat(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("battle/report/:battle_id", middleware::WithGameDB(GetBattleReportDetail));
  g.signed_in_db.GET("battle/reports", middleware::WithGameDB(GetBattleReportList));
  g.admin_db.DELETE("battle/reports", middleware::WithGameDB(DeleteBattleReports));
  g.admin_db.POST("battle/migrate-wid", middleware::WithGameDB(MigrateWidFormat));
  g.signed_in_db.GET("battle/battlefield-stats", middleware::WithGameDB(battlefield::GetBattlefieldStats));
  g.signed_in_db.GET("battle/battlefield-stats/export",
                     middleware::WithGameDB(battlefield::ExportBattlefieldStatsExcel));
}

namespace {

using nlohmann::ordered_json;

void GetBattleReportDetail(Context& c, sql::DB& db) {
  const std::string battle_id = c.Param("battle_id");
  if (battle_id.empty()) return ReplyError(c, 400, "战报ID不能为空");
  auto report = service::BattleReportByBattleID(db, battle_id);
  if (!report) return ReplyError(c, 404, "战报不存在");
  Response{200, "", ToJSON(*report)}.Success(c);
}

void GetBattleReportList(Context& c, sql::DB& db) {
  service::BattleReportFilter f;
  f.wid = c.Query("wid");
  f.wid_name = common::TrimSpace(firstNonEmpty(c.Query("wid_name"), c.Query("keyword")));
  f.atk_name = c.Query("atk_name");
  f.def_name = c.Query("def_name");
  f.union_name = c.Query("union_name");
  f.min_hp = IntOr(c.Query("min_hp"), 0);
  f.no_npc = c.Query("nonpc") == "1";
  const Paging p = QueryPaging(c, PagingRule{});
  record_views::AnswerPage(c, service::ListBattleReports(db, f, p.Offset(), p.page_size), p);
}

void DeleteBattleReports(Context& c, sql::DB& db) {
  const std::string ids = c.Query("ids"), wid = c.Query("wid"), wid_name = c.Query("wid_name");
  if (ids.empty() && wid.empty() && wid_name.empty()) return ReplyError(c, 400, "请提供 wid 或 ids 参数");
  auto deleted =
      ids.empty() ? service::DeleteBattleReportsAt(db, wid, wid_name) : service::DeleteBattleReportsByIDs(db, ids);
  if (!deleted) return ReplyError(c, 500, "删除失败: " + deleted.error().message());
  Response{200, fmt::format("成功删除 {} 条战报", *deleted), ordered_json{{"deleted", *deleted}}}.Success(c);
}

void MigrateWidFormat(Context& c, sql::DB& db) {
  auto rewrites = service::PlanWidRewrites(db);
  if (!rewrites) return Response{500, "查询失败: " + rewrites.error().message(), nullptr}.Error(c);
  const int64_t migrated = rewrites->empty() ? 0 : service::ApplyWidRewrites(db, *rewrites);
  Response{200, "", ordered_json{{"migrated", migrated}}}.Success(c);
}

}  // namespace
}  // namespace http::handle::battle
