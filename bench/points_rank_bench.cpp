// The member ranking of 1,000 members with 200 tasks and 100,000 ledger rows (every member computed and sorted)
// against the aggregate queries it needs run directly through sqlite3 on the same file: the member list, the tasks'
// member lists, the grouped land records and the grouped ledger sums. Prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "database/system_db.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/points_rank.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int kMembers = 1000;
constexpr int kTasks = 200;
constexpr int kLedgerRows = 100000;
constexpr int kLandRows = 20000;
constexpr int64_t kStart = 1700000000;

fs::path g_dir, g_file;

const fs::path& Filled() {
  static bool done = [] {
    g_dir = fs::temp_directory_path() / ("rezo-bench-points-" + std::to_string(::getpid()));
    fs::remove_all(g_dir);
    fs::create_directories(g_dir);
    g_file = g_dir / "game.db";
    auto db = database::openSQLiteDB(g_file.string());
    if (!db || !orm::MigrateAll<model::Task, model::TeamUser, model::LandRecord, model::PointsLedger>(**db)) {
      std::abort();
    }
    std::vector<model::TeamUser> members(kMembers);
    for (int i = 0; i < kMembers; ++i) {
      members[i].Id = 100000 + i;
      members[i].Name = "成员-" + std::to_string(i);
      members[i].Group = "G" + std::to_string(i % 8);
      members[i].Wu = 1000L * i;
    }
    std::vector<model::Task> tasks(kTasks);
    for (int t = 0; t < kTasks; ++t) {
      tasks[t].Name = "task-" + std::to_string(t);
      for (int i = t % 2; i < kMembers; i += 2) {
        model::TaskUserList& e = tasks[t].UserList[100000 + i];
        e.Id = 100000 + i;
        e.AtkNum = (i + t) % 5;
        e.DisNum = (i * t) % 3;
        e.IsLeave = (i + t) % 17 == 0;
      }
    }
    std::vector<model::LandRecord> lands(kLandRows);
    for (int i = 0; i < kLandRows; ++i) {
      lands[i].PlayerId = i % 10 == 0 ? 0 : 100000 + i % kMembers;
      lands[i].PlayerName = "成员-" + std::to_string(i % kMembers);
      lands[i].BattleId = i + 1;
      lands[i].IsSuccess = i % 3 ? 1 : 0;
      lands[i].LandLevel = 1 + i % 9;
    }
    std::vector<model::PointsLedger> ledger(kLedgerRows);
    for (int i = 0; i < kLedgerRows; ++i) {
      ledger[i].PlayerID = 100000 + i % kMembers;
      ledger[i].DeltaTenths = i % 7 - 3 == 0 ? 1 : i % 7 - 3;
      ledger[i].Reason = "bench";
      ledger[i].Source = "manual";
      ledger[i].CreatedAt = kStart + i;
    }
    auto st = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
      if (auto a = orm::InsertMany(tx, members); !a) return a;
      if (auto a = orm::InsertMany(tx, tasks); !a) return a;
      if (auto a = orm::InsertMany(tx, lands); !a) return a;
      return orm::InsertMany(tx, ledger);
    });
    if (!st) std::abort();
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (*db)->Close();
    return true;
  }();
  (void)done;
  return g_file;
}

double g_ours = 0, g_direct = 0;

void BM_PointsRanking(benchmark::State& state) {
  auto db = database::openSQLiteDB(Filled().string());
  if (!db) return state.SkipWithError(db.error().message().c_str());
  double best = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto rows = service::ListPointsRankEx(db->get(), {.Limit = kMembers});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!rows) return state.SkipWithError(rows.error().message().c_str());
    if (rows->size() != kMembers) return state.SkipWithError("the ranking misses members");
    benchmark::DoNotOptimize(rows);
    if (best == 0 || secs < best) best = secs;
  }
  g_ours = best;
  (*db)->Close();
}

int64_t Drain(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return -1;
  int64_t n = 0;
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    ++n;
    benchmark::DoNotOptimize(sqlite3_column_text(stmt, 1));
  }
  sqlite3_finalize(stmt);
  return n;
}

void BM_DirectAggregates(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(Filled().c_str(), &db) != SQLITE_OK) return state.SkipWithError("open");
  double best = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    const int64_t members =
        Drain(db, "SELECT id, name, `group`, wu, contribute_week, contribute_total, power FROM team_user");
    const int64_t tasks = Drain(db, "SELECT id, user_list FROM task");
    Drain(db,
          "SELECT player_id, player_name, COALESCE(SUM(CASE WHEN is_success = 1 THEN 1 ELSE 0 END),0), "
          "COALESCE(SUM(CASE WHEN is_success = 0 THEN 1 ELSE 0 END),0), "
          "COALESCE(SUM(CASE WHEN is_success = 1 THEN land_level ELSE 0 END),0) FROM land_record "
          "GROUP BY player_id, player_name");
    Drain(db, "SELECT player_id, COALESCE(SUM(delta_tenths),0) FROM points_ledger GROUP BY player_id");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (members != kMembers || tasks != kTasks) return state.SkipWithError("the direct reads miss rows");
    if (best == 0 || secs < best) best = secs;
  }
  sqlite3_close(db);
  g_direct = best;
}

BENCHMARK(BM_DirectAggregates)->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_PointsRanking)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_direct > 0) {
    std::printf(
        "points ranking / direct aggregate queries: %.2f (ours %.1f ms, direct %.1f ms; %d members, %d tasks, %d "
        "ledger rows; target <= 3.00)\n",
        g_ours / g_direct, g_ours * 1000, g_direct * 1000, kMembers, kTasks, kLedgerRows);
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
