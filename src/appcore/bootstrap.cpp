#include "appcore/bootstrap.h"

#include "common/log.h"
#include "common/timeutil.h"
#include "config/config.h"
#include "database/game_db.h"
#include "database/system_db.h"
#include "model/game_database.h"
#include "model/task_records.h"
#include "service/runtime_log.h"
#include "service/sso_config.h"
#include "sql/orm/orm.h"

namespace appcore {
namespace orm = sql::orm;

void Runtime::Stop() {
  if (dailyReportService) dailyReportService->Stop();
  if (cleanupService) cleanupService->Stop();
}

int64_t initTaskCreatedAtForDB(const sql::DBPtr& db, const std::string& dbName) {
  auto tasks = orm::Find<model::Task>(*db, orm::Query().Where("`created_at` = 0 OR `created_at` IS NULL"));
  if (!tasks) {
    LOGF("[Migration] 查询数据库 {} 的任务失败: {}", dbName, tasks.error().message());
    return 0;
  }
  if (tasks->empty()) return 0;
  const int64_t now = common::NowUnix();
  int64_t updated = 0;
  for (const auto& t : *tasks) {
    int64_t created = t.Time > 0 ? t.Time : now;
    auto res = orm::Update<model::Task>(*db, orm::Query().Eq("id", t.Id), {{"created_at", created}});
    if (!res) {
      LOGF("[Migration] 更新任务 {} 的创建时间失败: {}", t.Id, res.error().message());
      continue;
    }
    ++updated;
  }
  if (updated > 0) LOGF("[Migration] 数据库 {} 更新了 {} 个任务的创建时间", dbName, updated);
  return updated;
}

void InitTaskCreatedAt() {
  LOGF("[Migration] 开始为现有任务初始化创建时间...");
  auto sys = database::SystemDB();
  if (!sys) {
    LOGF("[Migration] 获取数据库列表失败: {}", "系统数据库不可用");
    return;
  }
  auto records = orm::Find<model::GameDatabase>(*sys, orm::Query().Where("status = 1"));
  if (!records) {
    LOGF("[Migration] 获取数据库列表失败: {}", records.error().message());
    return;
  }
  int64_t total = 0;
  for (const auto& rec : *records) {
    auto db = database::GetGameDB(rec.Name);
    if (!db) {
      LOGF("[Migration] 连接数据库 {} 失败: {}", rec.Name, db.error().message());
      continue;
    }
    total += initTaskCreatedAtForDB(*db, rec.Name);
  }
  LOGF("[Migration] 完成 - 共更新 {} 个任务的创建时间", total);
}

std::unique_ptr<Runtime> Bootstrap() {
  service::InitRuntimeLog();
  config::InitConfig();
  service::LogSSOSetupProblems();
  database::InitSystemDB();
  InitTaskCreatedAt();
  auto rt = std::make_unique<Runtime>();
  rt->cleanupService = service::NewCleanupService();
  rt->cleanupService->Start();
  rt->dailyReportService = service::NewDailyReportService();
  rt->dailyReportService->Start();
  return rt;
}

}  // namespace appcore
