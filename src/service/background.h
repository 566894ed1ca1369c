#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/clock.h"
#include "common/stop_signal.h"
#include "common/task_threads.h"
#include "service/settings.h"
#include "sql/db.h"

namespace service {

struct CleanupResult {
  int64_t RetentionDays = 0;  // 0 for the all-reports run
  int64_t DeletedTasks = 0;
  int64_t DeletedReports = 0;
  int64_t DatabaseCount = 0;  // enabled registry records walked, those that failed to open too

  nlohmann::ordered_json ToJSON() const;
};

// Keys per window of the clean-up's chunked deletes. A window's commit rewrites every index page its rows
// touch, and reports lie scattered over their position indexes, about a page per row: at 1,000 keys a season's
// clean-up wrote some 600 times the table's size and took minutes. 5,000 keys cut that fourfold and hold the
// write lock for a few hundred milliseconds.
inline constexpr int64_t kCleanupDeleteWindow = 5000;

// Whether a scheduled check at now (Unix seconds) runs the clean-up: always in the 2 o'clock hour, in the 3 and
// 4 o'clock hours only when the last run is 20 hours old or there was none, never when switched off.
bool ShouldAutoCleanup(const CleanupConfig& cfg, int64_t now);

// Retention clean-up of every enabled game database: one check at start and one an hour, or on demand.
class CleanupService {
 public:
  explicit CleanupService(std::shared_ptr<common::ServiceClock> clock = common::SystemClock());
  CleanupService(const CleanupService&) = default;
  ~CleanupService();
  // Starts the hourly task and the one-shot start-up check and returns at once.
  void Start();
  // Ends the hourly task at its next wait and waits for both tasks; a running clean-up runs to its end.
  void Stop();

  CleanupResult ExecuteCleanupByDays(int64_t days);
  CleanupResult ExecuteCleanupAllReports();

  void maybeAutoCleanup();
  // (deleted tasks, deleted orphan reports) of one game database.
  std::pair<int64_t, int64_t> cleanupDatabase(sql::DB& db, const std::string& dbName, int64_t days);
  int64_t cleanupOrphanBattleReportsSQLite(sql::DB& db, const std::string& dbName, int64_t cutoff);
  int64_t cleanupAllReports(sql::DB& db, const std::string& dbName);
  void updateLastCleanupTimestamp();

 private:
  void CheckGuarded();
  std::shared_ptr<common::ServiceClock> clock_;
  std::shared_ptr<common::StopSignal> stopChan;
  // Set on the service that was started, empty on the copy its threads share.
  std::shared_ptr<common::TaskThreads> tasks_ = std::make_shared<common::TaskThreads>();
};

std::unique_ptr<CleanupService> NewCleanupService(std::shared_ptr<common::ServiceClock> clock = common::SystemClock());

bool isSQLiteDialect(const sql::DB* db);

// Time left until the next local midnight after now.
std::chrono::nanoseconds untilNextLocalMidnight(std::chrono::system_clock::time_point now);

}  // namespace service
