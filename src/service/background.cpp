#include "service/background.h"

#include <functional>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/system_db.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/orm/chunked.h"
#include "sql/orm/orm.h"
#include "sql/orm/select.h"

namespace service {
namespace {
namespace orm = sql::orm;

constexpr auto kCleanupInterval = std::chrono::hours(1);
constexpr int64_t kOverdueSeconds = 20 * 3600;
// Ids bound per delete statement: far under every engine's limit on bound variables.
constexpr size_t kDeleteChunk = 500;
// After each statement the clean-up stands aside as long as the statement took, up to this, so writers that
// queued behind it (member lists, ledger writes) go first instead of waiting for the whole run.
constexpr auto kMaxYield = std::chrono::milliseconds(50);

constexpr const char* kExpiredTasks = "created_at < ? AND created_at > 0";
constexpr const char* kTaskPositions = "SELECT `pos` FROM `task`";

common::Result<std::vector<model::GameDatabase>> EnabledDatabases() {
  sql::DBPtr sys = database::SystemDB();
  // While a live switch of the system database runs there is none for a moment: the run is skipped.
  if (!sys) return common::Fail("system database is not open");
  return orm::Find<model::GameDatabase>(*sys, orm::Query().Where("status = ?", {1}));
}

// Runs fn on every enabled game database that opens; the number of records walked, none when the registry
// can't be read.
std::optional<int64_t> ForEachGameDB(const std::function<void(sql::DB&, const std::string&)>& fn) {
  auto records = EnabledDatabases();
  if (!records) {
    LOGF("[CleanupService] 获取数据库列表失败: {}", records.error().message());
    return std::nullopt;
  }
  for (const auto& rec : *records) {
    auto db = database::GetGameDB(rec.Name);
    if (!db) {
      LOGF("[CleanupService] 连接数据库 {} 失败: {}", rec.Name, db.error().message());
      continue;
    }
    fn(**db, rec.Name);
  }
  return static_cast<int64_t>(records->size());
}

void YieldToWriters(std::chrono::nanoseconds took) {
  std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(took, kMaxYield));
}

// Each statement its own short transaction, with a pause after it.
orm::ChunkedDelete Windows() { return {.window = kCleanupDeleteWindow, .between = YieldToWriters}; }

template <typename R>
common::Result<int64_t> DeleteChunked(sql::DB& db, const orm::Query& q) {
  return orm::DeleteChunked<R>(db, q, Windows());
}

// Deletes the rows whose column is one of the positions, in one walk over the table. The positions are our own
// integers, written into the statement: bound, each statement could take only a few hundred of them, and every
// few hundred would walk the whole table again.
template <typename R>
common::Result<int64_t> DeleteAtPositions(sql::DB& db, std::string_view column, const std::vector<int64_t>& positions,
                                          bool as_text) {
  if (positions.empty()) return 0;
  std::string list;
  for (int64_t p : positions) {
    if (!list.empty()) list += ',';
    list += as_text ? "'" + std::to_string(p) + "'" : std::to_string(p);
  }
  return DeleteChunked<R>(db, orm::Query().Where(sql::QuoteIdent(column) + " IN (" + list + ")"));
}

// Deletes the rows of the given keys, a chunk of keys per statement, each followed by a pause.
template <typename R>
common::Result<int64_t> DeleteKeys(sql::DB& db, std::string_view column, const std::vector<sql::Value>& keys) {
  int64_t deleted = 0;
  for (size_t i = 0; i < keys.size(); i += kDeleteChunk) {
    const auto first = keys.begin() + static_cast<std::ptrdiff_t>(i);
    const auto last = keys.begin() + static_cast<std::ptrdiff_t>(std::min(keys.size(), i + kDeleteChunk));
    const auto started = std::chrono::steady_clock::now();
    auto n = orm::Delete<R>(db, orm::Query().In(column, std::vector<sql::Value>(first, last)));
    if (!n) return n;
    deleted += *n;
    YieldToWriters(std::chrono::steady_clock::now() - started);
  }
  return deleted;
}

common::Result<std::vector<int64_t>> TaskPositions(sql::DB& db, const orm::Query& q) {
  auto tasks = orm::FindWithout<model::Task>(db, q, {"user_list"});
  if (!tasks) return common::Fail(tasks.error());
  std::vector<int64_t> out;
  out.reserve(tasks->size());
  for (const auto& t : *tasks) out.push_back(t.Pos);
  return out;
}

// The cutoff: now moved back by whole local calendar days.
int64_t CutoffBefore(int64_t now, int64_t days) {
  std::tm t = common::LocalTime(now);
  t.tm_mday -= static_cast<int>(days);
  t.tm_isdst = -1;
  return common::FromLocalTime(t);
}

// Positions of expired tasks that no kept task holds; the reports there belong to nobody any more.
std::vector<int64_t> ReleasedPositions(const std::vector<int64_t>& expired, const std::vector<int64_t>& kept) {
  const std::unordered_set<int64_t> held(kept.begin(), kept.end());
  std::unordered_set<int64_t> seen;
  std::vector<int64_t> out;
  for (int64_t p : expired) {
    if (!held.contains(p) && seen.insert(p).second) out.push_back(p);
  }
  return out;
}

}  // namespace

nlohmann::ordered_json CleanupResult::ToJSON() const {
  return {{"retention_days", RetentionDays},
          {"deleted_tasks", DeletedTasks},
          {"deleted_reports", DeletedReports},
          {"database_count", DatabaseCount}};
}

bool ShouldAutoCleanup(const CleanupConfig& cfg, int64_t now) {
  if (!cfg.AutoEnabled) return false;
  const int hour = common::LocalTime(now).tm_hour;
  const bool overdue = cfg.LastCleanupAt <= 0 || now - cfg.LastCleanupAt >= kOverdueSeconds;
  return hour == 2 || ((hour == 3 || hour == 4) && overdue);
}

bool isSQLiteDialect(const sql::DB* db) {
  return db && common::ToLower(sql::DialectName(db->dialect())).find("sqlite") != std::string::npos;
}

CleanupService::CleanupService(std::shared_ptr<common::ServiceClock> clock)
    : clock_(std::move(clock)), stopChan(std::make_shared<common::StopSignal>()) {}

void CleanupService::maybeAutoCleanup() {
  const CleanupConfig cfg = GetCleanupConfig();
  if (!ShouldAutoCleanup(cfg, common::ToUnixSeconds(clock_->Now()))) return;
  LOGF("[CleanupService] auto cleanup triggered retention_days={}", cfg.RetentionDays);
  ExecuteCleanupByDays(cfg.RetentionDays);
}

CleanupResult CleanupService::ExecuteCleanupByDays(int64_t days) {
  days = NormalizeCleanupDays(days);
  LOGF("[CleanupService] 开始执行数据清理 retention_days={} ...", days);
  CleanupResult result{.RetentionDays = days};
  auto walked = ForEachGameDB([&](sql::DB& db, const std::string& name) {
    auto [tasks, reports] = cleanupDatabase(db, name, days);
    result.DeletedTasks += tasks;
    result.DeletedReports += reports;
  });
  if (!walked) return result;
  result.DatabaseCount = *walked;
  LOGF("[CleanupService] 清理完成 - 保留天数:{} 删除任务:{} 删除战报:{} 库数:{}", days, result.DeletedTasks,
       result.DeletedReports, result.DatabaseCount);
  updateLastCleanupTimestamp();
  return result;
}

std::pair<int64_t, int64_t> CleanupService::cleanupDatabase(sql::DB& db, const std::string& dbName, int64_t days) {
  const int64_t cutoff = CutoffBefore(common::ToUnixSeconds(clock_->Now()), NormalizeCleanupDays(days));
  auto expired = TaskPositions(db, orm::Query().Where(kExpiredTasks, {cutoff}));
  if (!expired) {
    LOGF("[CleanupService] 查询数据库 {} 的旧任务失败: {}", dbName, expired.error().message());
    return {0, 0};
  }
  int64_t deleted_tasks = 0;
  if (!expired->empty()) {
    // A newer task at the same position still counts those reports: they stay with it.
    auto kept = TaskPositions(db, orm::Query().Where("NOT (created_at < ? AND created_at > 0)", {cutoff}));
    int64_t task_reports = 0, task_battles = 0;
    if (!kept) {
      // Without the kept positions no report can be told free: they wait for the next run.
      LOGF("[CleanupService] 查询数据库 {} 的旧任务失败: {}", dbName, kept.error().message());
    } else {
      const std::vector<int64_t> released = ReleasedPositions(*expired, *kept);
      if (auto n = DeleteAtPositions<model::Report>(db, "wid", released, false); n) {
        task_reports = *n;
      } else {
        LOGF("[CleanupService] 批量删除过期任务关联考勤战报失败: {}", n.error().message());
      }
      if (auto n = DeleteAtPositions<model::BattleReport>(db, "wid", released, true); n) {
        task_battles = *n;
      } else {
        LOGF("[CleanupService] 批量删除过期任务关联详细战报失败: {}", n.error().message());
      }
    }
    if (auto n = DeleteChunked<model::Task>(db, orm::Query().Where(kExpiredTasks, {cutoff})); !n) {
      LOGF("[CleanupService] 批量删除过期任务失败: {}", n.error().message());
    } else {
      deleted_tasks = *n;
      LOGF("[CleanupService] 数据库 {} 删除过期任务: {} 个, 关联考勤战报: {} 条, 关联详细战报: {} 条", dbName,
           deleted_tasks, task_reports, task_battles);
    }
  }
  auto reports = DeleteChunked<model::Report>(
      db, orm::Query().Where(std::string("`time` < ? AND `wid` NOT IN (") + kTaskPositions + ")", {cutoff}));
  if (!reports) {
    LOGF("[CleanupService] 删除数据库 {} 的孤立考勤战报失败: {}", dbName, reports.error().message());
    return {deleted_tasks, 0};
  }
  if (*reports > 0) LOGF("[CleanupService] 数据库 {} 删除孤立考勤战报: {} 条", dbName, *reports);
  if (isSQLiteDialect(&db)) return {deleted_tasks, *reports + cleanupOrphanBattleReportsSQLite(db, dbName, cutoff)};
  auto battles = DeleteChunked<model::BattleReport>(
      db,
      orm::Query().Where(std::string("`time` < ? AND `wid` REGEXP '^[0-9]+$' AND CAST(`wid` AS UNSIGNED) NOT IN (") +
                             kTaskPositions + ")",
                         {cutoff}));
  if (!battles) {
    LOGF("[CleanupService] 删除数据库 {} 的孤立详细战报失败: {}", dbName, battles.error().message());
    return {deleted_tasks, *reports};
  }
  if (*battles > 0) LOGF("[CleanupService] 数据库 {} 删除孤立详细战报: {} 条", dbName, *battles);
  return {deleted_tasks, *reports + *battles};
}

int64_t CleanupService::cleanupOrphanBattleReportsSQLite(sql::DB& db, const std::string& dbName, int64_t cutoff) {
  auto tasks = db.Raw(kTaskPositions);
  if (!tasks) {
    LOGF("[CleanupService] sqlite 查询任务坐标失败 db={} err={}", dbName, tasks.error().message());
    return 0;
  }
  std::unordered_set<std::string> held;
  for (const auto& row : tasks->rows) held.insert(std::to_string(row[0].AsInt()));
  auto old = db.Raw("SELECT `battle_id`, `wid`, `time` FROM `battle_report` WHERE `time` < ?", {cutoff});
  if (!old) {
    LOGF("[CleanupService] sqlite 查询旧详细战报失败 db={} err={}", dbName, old.error().message());
    return 0;
  }
  std::vector<sql::Value> ids;
  for (const auto& row : old->rows) {
    const int64_t battle_id = row[0].AsInt();
    const std::string wid = common::TrimSpace(row[1].AsText());
    if (battle_id > 0 && common::ReadInt64(wid) && !held.contains(wid)) ids.emplace_back(battle_id);
  }
  if (ids.empty()) return 0;
  auto n = DeleteKeys<model::BattleReport>(db, "battle_id", ids);
  if (!n) {
    LOGF("[CleanupService] sqlite 删除孤立详细战报失败 db={} err={}", dbName, n.error().message());
    return 0;
  }
  if (*n > 0) LOGF("[CleanupService] 数据库 {} 删除孤立详细战报: {} 条", dbName, *n);
  return *n;
}

CleanupResult CleanupService::ExecuteCleanupAllReports() {
  LOGF("[CleanupService] 开始执行所有战报清理...");
  CleanupResult result;
  auto walked = ForEachGameDB(
      [&](sql::DB& db, const std::string& name) { result.DeletedReports += cleanupAllReports(db, name); });
  if (!walked) return result;
  result.DatabaseCount = *walked;
  LOGF("[CleanupService] 所有战报清理完成 - 删除战报总数: {}", result.DeletedReports);
  updateLastCleanupTimestamp();
  return result;
}

int64_t CleanupService::cleanupAllReports(sql::DB& db, const std::string& dbName) {
  LOGF("[CleanupService] 开始清理数据库 {} 的所有战报...", dbName);
  auto count = orm::Count<model::Report>(db);
  if (!count) {
    LOGF("[CleanupService] 统计数据库 {} 的战报数量失败: {}", dbName, count.error().message());
    return 0;
  }
  if (*count == 0) {
    LOGF("[CleanupService] 数据库 {} 没有战报，跳过清理", dbName);
    return 0;
  }
  const auto every_row = orm::Query().Where("1=1");
  auto reports = DeleteChunked<model::Report>(db, every_row);
  if (!reports) {
    LOGF("[CleanupService] 删除数据库 {} 的战报失败: {}", dbName, reports.error().message());
    return 0;
  }
  auto battles = DeleteChunked<model::BattleReport>(db, every_row);
  if (!battles) LOGF("[CleanupService] 删除数据库 {} 的详细战报失败: {}", dbName, battles.error().message());
  const int64_t total = *reports + battles.value_or(0);
  LOGF("[CleanupService] 数据库 {} 成功删除战报相关 {} 条", dbName, total);
  return total;
}

void CleanupService::updateLastCleanupTimestamp() {
  const int64_t now = common::ToUnixSeconds(clock_->Now());
  if (auto st = SetSystemConfigValue(kLastCleanupTimestampKey, std::to_string(now)); !st) {
    LOGF("[CleanupService] 更新清理时间戳失败: {}", st.error().message());
    return;
  }
  LOGF("[CleanupService] 已更新清理时间戳: {}", now);
}

void CleanupService::CheckGuarded() {
  // No failure ends a task: a check that throws is logged and the task waits for the next one.
  try {
    maybeAutoCleanup();
  } catch (const std::exception& e) {
    LOGF("[CleanupService] check failed: {}", e.what());
  }
}

void CleanupService::Start() {
  LOGF("[CleanupService] 启动定时清理服务");
  auto self = std::make_shared<CleanupService>(*this);  // the tasks share the clock and the stop signal
  self->tasks_.reset();
  tasks_->Run([self] {
    while (!self->clock_->Wait(*self->stopChan, kCleanupInterval)) self->CheckGuarded();
    LOGF("[CleanupService] 停止定时清理服务");
  });
  tasks_->Run([self] { self->CheckGuarded(); });
}

void CleanupService::Stop() {
  stopChan->Raise();
  if (tasks_) tasks_->JoinAll();
}

CleanupService::~CleanupService() {
  if (tasks_) Stop();
}

std::chrono::nanoseconds untilNextLocalMidnight(std::chrono::system_clock::time_point now) {
  const auto next = common::FromUnixSeconds(common::StartOfLocalDay(common::ToUnixSeconds(now), 1));
  return std::chrono::duration_cast<std::chrono::nanoseconds>(next - now);
}

std::unique_ptr<CleanupService> NewCleanupService(std::shared_ptr<common::ServiceClock> clock) {
  return std::make_unique<CleanupService>(std::move(clock));
}

}  // namespace service
