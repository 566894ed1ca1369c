// The attendance section of the daily report for one task of 2,000 members with 40,000 siege reports at its
// position, against the grouped count of those reports by attacker run directly through sqlite3 on the same file in
// the same run (the pass the section needs). Prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/system_db.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/daily_report.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int64_t kMembers = 2000;
constexpr int64_t kReports = 40000;
constexpr int64_t kGroups = 10;
constexpr int64_t kPos = 1230045;
constexpr int64_t kCreated = 1'760'000'000;

struct Source {
  fs::path dir, file;
  sql::DBPtr db;
  sqlite3* direct = nullptr;
};

Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-attendance-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db || !orm::MigrateAll<model::Task, model::TeamUser, model::Report>(**db)) std::abort();
    s.db = *db;
    std::vector<model::TeamUser> members(kMembers);
    for (int64_t i = 0; i < kMembers; ++i) {
      members[i].Id = i + 1;
      members[i].Name = "成员" + std::to_string(i + 1);
      members[i].Group = "组" + std::to_string(i % kGroups);
    }
    std::vector<model::Report> reports(kReports);
    for (int64_t i = 0; i < kReports; ++i) {
      reports[i].BattleID = i + 1;
      reports[i].Wid = i % 10 == 0 ? kPos + 1 : kPos;  // a few elsewhere
      reports[i].AttackName = "成员" + std::to_string(i % (kMembers + 200) + 1);
      reports[i].Garrison = i % 3 == 0;
      reports[i].AttackBaseHeroid = i % 37;
      reports[i].Time = kCreated + i;
    }
    model::Task task;
    task.Name = "攻城";
    task.Pos = kPos;
    task.CreatedAt = kCreated;
    task.Target = std::vector<std::string>{};
    for (int64_t g = 0; g < kGroups; ++g) task.Target->push_back("组" + std::to_string(g));
    auto st = s.db->Transaction([&](sql::Executor& tx) -> common::Status {
      if (auto a = orm::InsertMany(tx, members); !a) return a;
      if (auto a = orm::InsertMany(tx, reports); !a) return a;
      return orm::Insert(tx, task);
    });
    if (!st) std::abort();
    if (sqlite3_open(s.file.c_str(), &s.direct) != SQLITE_OK) std::abort();
    return s;
  }();
  return src;
}

double g_ours = 0, g_raw = 0;

void BM_Attendance(benchmark::State& state) {
  Source& src = Filled();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto section = service::generateTaskAttendance(*src.db, kCreated, kCreated + 86399);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (section.size() != 1 || section[0].GroupStats.size() != kGroups) std::abort();
    if (g_ours == 0 || secs < g_ours) g_ours = secs;
  }
}

void BM_RawGroupedCount(benchmark::State& state) {
  Source& src = Filled();
  const std::string sql =
      "SELECT attack_name, COUNT(*), COUNT(DISTINCT CASE WHEN garrison = 0 THEN attack_base_heroid END), "
      "COUNT(DISTINCT CASE WHEN garrison = 1 THEN attack_base_heroid END) FROM reports WHERE wid = " +
      std::to_string(kPos) + " GROUP BY attack_name";
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(src.direct, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
    int64_t sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) sink += bench::ReadCells(st);
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sink);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (g_raw == 0 || secs < g_raw) g_raw = secs;
  }
}

BENCHMARK(BM_RawGroupedCount)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Attendance)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_raw > 0) {
    std::printf(
        "daily-report attendance of %lld members x %lld reports / raw grouped count: %.2f (ours %.1f ms, raw %.1f "
        "ms; target <= 3.00)\n",
        static_cast<long long>(kMembers), static_cast<long long>(kReports), g_ours / g_raw, g_ours * 1000,
        g_raw * 1000);
  }
  sqlite3_close(Filled().direct);
  Filled().db->Close();
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
