// The clean-up's windowed delete of the reports at expired positions, against one DELETE of the same rows run
// through sqlite3 in one transaction on a copy of the same file. Reports arrive in time order but lie scattered
// over their positions, so each window's commit rewrites index pages that the next window touches again. Prints
// the time and the bytes written of each, and their ratios to the one statement.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "database/system_db.h"
#include "model/game_records.h"
#include "service/background.h"
#include "sql/orm/chunked.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int64_t kRows = 300000;
constexpr int64_t kExpiredPositions = 2000;  // eight reports in ten lie at one of these

struct Source {
  fs::path dir;
  fs::path file;
  std::string positions;  // the expired positions, as the clean-up writes them into its statement
};

const Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-cleanup-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db || !orm::Migrate<model::Report>(**db)) std::abort();
    auto st = (*db)->Exec(
        "INSERT INTO reports (wid, time) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) "
        "SELECT CASE WHEN i % 10 < 8 THEN 1 + i * 7919 % ? ELSE 9000000 + i END, 1700000000 + i FROM n",
        {kRows, kExpiredPositions});
    if (!st) std::abort();
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (*db)->Close();
    for (int64_t p = 1; p <= kExpiredPositions; ++p) s.positions += (p > 1 ? "," : "") + std::to_string(p);
    return s;
  }();
  return src;
}

fs::path FreshCopy(const Source& src, const std::string& name) {
  const fs::path copy = src.dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
  fs::copy_file(src.file, copy);
  return copy;
}

// Bytes this process has sent to the storage layer so far.
int64_t WrittenBytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  int64_t value = 0;
  while (io >> key >> value) {
    if (key == "write_bytes:") return value;
  }
  return 0;
}

struct Figures {
  double seconds = 0;
  int64_t bytes = 0;
};
std::map<std::string, Figures> g_figures;

void Keep(const std::string& name, double secs, int64_t bytes) {
  Figures& f = g_figures[name];
  if (f.seconds == 0 || secs < f.seconds) f = {secs, bytes};
}

void BM_OneStatement(benchmark::State& state) {
  const Source& src = Filled();
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    if (sqlite3_open(FreshCopy(src, "one.db").c_str(), &db) != SQLITE_OK) return state.SkipWithError("open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    const int64_t before = WrittenBytes();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    const std::string sql = "DELETE FROM reports WHERE wid IN (" + src.positions + ")";
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) return state.SkipWithError("delete");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    sqlite3_close(db);
    Keep("one statement", secs, WrittenBytes() - before);
    state.ResumeTiming();
  }
}

void Windowed(benchmark::State& state, const std::string& name, int64_t window) {
  const Source& src = Filled();
  for (auto _ : state) {
    state.PauseTiming();
    auto db = database::openSQLiteDB(FreshCopy(src, "windows.db").string());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    const int64_t before = WrittenBytes();
    state.ResumeTiming();
    const auto t0 = std::chrono::steady_clock::now();
    auto n = orm::DeleteChunked<model::Report>(**db, orm::Query().Where("`wid` IN (" + src.positions + ")"),
                                               {.window = window, .between = {}});
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!n || *n != kRows * 8 / 10) return state.SkipWithError("not every row was deleted");
    state.PauseTiming();
    (*db)->Close();
    Keep(name, secs, WrittenBytes() - before);
    state.ResumeTiming();
  }
}

const std::string kService = "clean-up windows of " + std::to_string(service::kCleanupDeleteWindow) + " keys";
const std::string kSmall = "windows of 1000 keys";

BENCHMARK(BM_OneStatement)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(Windowed, service, kService, service::kCleanupDeleteWindow)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(Windowed, small, kSmall, 1000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const Figures one = g_figures["one statement"];
  std::printf("\n%lld reports, %lld of them at %lld expired positions\n", static_cast<long long>(kRows),
              static_cast<long long>(kRows * 8 / 10), static_cast<long long>(kExpiredPositions));
  std::printf("%-34s %10s %8s %12s %8s\n", "delete", "ms", "ratio", "MiB written", "ratio");
  for (const std::string& name : {std::string("one statement"), kService, kSmall}) {
    const Figures& f = g_figures[name];
    if (f.seconds == 0 || one.seconds == 0) continue;
    std::printf("%-34s %10.0f %8.2f %12.1f %8.2f\n", name.c_str(), f.seconds * 1000, f.seconds / one.seconds,
                static_cast<double>(f.bytes) / (1 << 20),
                one.bytes > 0 ? static_cast<double>(f.bytes) / static_cast<double>(one.bytes) : 0.0);
  }
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
