#pragma once
#include <memory>
#include <string>

#include "sql/db.h"
#include "service/background.h"
#include "service/daily_report.h"

namespace appcore {

// The background services started at start-up, stopped by Stop.
struct Runtime {
  std::unique_ptr<service::CleanupService> cleanupService;
  std::unique_ptr<service::DailyReportService> dailyReportService;
  void Stop();
};

// Configuration, system database, the task creation-time fix, then the background services.
std::unique_ptr<Runtime> Bootstrap();
void InitTaskCreatedAt();
int64_t initTaskCreatedAtForDB(const sql::DBPtr& db, const std::string& dbName);

}  // namespace appcore
