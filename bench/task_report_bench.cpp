// The report page of a task as an administrator sees it (the attendance recount, the count and the first page of
// reports, the reply's JSON) for 200 members and 50,000 siege reports at the task's position, against one grouped
// statement over that report set run directly through sqlite3 on the same file. Prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "common/json.h"
#include "database/system_db.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/task.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int kMembers = 200;
constexpr int kReports = 50000;
constexpr int64_t kPos = 1230045;
constexpr int64_t kStart = 1700000000;
constexpr int64_t kEnd = kStart + kReports;
constexpr int64_t kPageSize = 100;

struct Source {
  fs::path dir;
  fs::path file;
  int64_t task_id = 0;
};

const Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-task-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db || !orm::MigrateAll<model::Task, model::Report, model::TeamUser>(**db)) std::abort();
    std::vector<model::TeamUser> members(kMembers);
    for (int i = 0; i < kMembers; ++i) {
      members[i].Id = 1000 + i;
      members[i].Name = "成员-" + std::to_string(i);
      members[i].Group = i % 2 ? "A" : "B";
    }
    std::vector<model::Report> reports(kReports);
    for (int i = 0; i < kReports; ++i) {
      model::Report& r = reports[i];
      r.BattleID = i + 1;
      r.Wid = kPos;
      r.Time = kStart + i;
      // A quarter of the reports come from outside the member list.
      r.AttackName = i % 4 == 3 ? "外人-" + std::to_string(i % 97) : "成员-" + std::to_string(i % (kMembers + 20));
      r.Garrison = i % 3 == 0 ? 1 : 0;
      r.AttackBaseHeroid = 100 + i % 7;
      r.AttackAllHeroInfo = R"([{"id":101,"lv":50,"star":5},{"id":102,"lv":49,"star":4}])";
    }
    auto st = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
      if (auto a = orm::InsertMany(tx, members); !a) return a;
      return orm::InsertMany(tx, reports);
    });
    if (!st) std::abort();
    auto task = service::CreateTask(
        **db, {.name = "bench", .time = kStart, .end_time = kEnd, .pos = kPos, .targets = {"A", "B"}}, kStart);
    if (!task) std::abort();
    s.task_id = task->Id;
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (*db)->Close();
    return s;
  }();
  return src;
}

double g_ours = 0, g_direct = 0;

void BM_TaskReportPageAsAdmin(benchmark::State& state) {
  const Source& src = Filled();
  auto db = database::openSQLiteDB(src.file.string());
  if (!db) return state.SkipWithError(db.error().message().c_str());
  double best = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto task = service::RefreshTaskAttendance(**db, src.task_id);
    if (!task) return state.SkipWithError(task.error().message().c_str());
    orm::Query q = service::TaskReportQuery(*task);
    const int64_t total = orm::Count<model::Report>(**db, q).value_or(0);
    q.Order("`time` DESC").Limit(kPageSize);
    auto rows = orm::Find<model::Report>(**db, q);
    if (!rows || total != kReports) return state.SkipWithError("the page is not what was stored");
    nlohmann::ordered_json reply = {{"list", orm::ToJSON(*rows)}, {"total", total}, {"task", orm::ToJSON(*task)}};
    benchmark::DoNotOptimize(common::EncodeJSON(reply));
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (best == 0 || secs < best) best = secs;
  }
  g_ours = best;
  (*db)->Close();
}

void BM_DirectGroupedCount(benchmark::State& state) {
  const Source& src = Filled();
  sqlite3* db = nullptr;
  if (sqlite3_open(src.file.c_str(), &db) != SQLITE_OK) return state.SkipWithError("open");
  double best = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(
        db,
        "SELECT attack_name, garrison, COUNT(*), COUNT(DISTINCT attack_base_heroid) FROM reports "
        "WHERE wid = ? AND time >= ? AND time <= ? AND garrison IN (0, 1) GROUP BY attack_name, garrison",
        -1, &stmt, nullptr);
    sqlite3_bind_int64(stmt, 1, kPos);
    sqlite3_bind_int64(stmt, 2, kStart);
    sqlite3_bind_int64(stmt, 3, kEnd);
    int64_t seen = 0;
    while (sqlite3_step(stmt) == SQLITE_ROW) seen += sqlite3_column_int64(stmt, 2);
    sqlite3_finalize(stmt);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (seen != kReports) return state.SkipWithError("the grouped count missed reports");
    if (best == 0 || secs < best) best = secs;
  }
  sqlite3_close(db);
  g_direct = best;
}

BENCHMARK(BM_DirectGroupedCount)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_TaskReportPageAsAdmin)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_direct > 0) {
    std::printf(
        "task report page / direct grouped statement: %.2f (ours %.1f ms, direct %.1f ms; %d members, %d "
        "reports; target <= 3.00)\n",
        g_ours / g_direct, g_ours * 1000, g_direct * 1000, kMembers, kReports);
  }
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
