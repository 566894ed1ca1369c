#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/response.h"
#include "service/wid_migration.h"

// Battle reports of the bound game database.
namespace http::handle::battle {
namespace {
void MigrateWidFormat(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) { g.admin_db.POST("battle/migrate-wid", MigrateWidFormat); }

namespace {

using nlohmann::ordered_json;

void MigrateWidFormat(Context& c) {
  sql::DBPtr db = middleware::GetGameDBFromContext(c);
  if (!db) return Response{400, "请先选择数据库", nullptr}.Error(c);
  auto rewrites = service::PlanWidRewrites(*db);
  if (!rewrites) return Response{500, "查询失败: " + rewrites.error().message(), nullptr}.Error(c);
  const int64_t migrated = rewrites->empty() ? 0 : service::ApplyWidRewrites(*db, *rewrites);
  Response{200, "", ordered_json{{"migrated", migrated}}}.Success(c);
}

}  // namespace
}  // namespace http::handle::battle
