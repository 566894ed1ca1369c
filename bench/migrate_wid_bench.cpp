// The battle-report position rewrite over 100,000 reports holding 10,000 distinct run-together texts, against the
// same UPDATE statements run directly through sqlite3 in one transaction on a copy of the same file. Prints the
// ratio of the two times.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/system_db.h"
#include "model/game_records.h"
#include "service/wid_migration.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int kTexts = 10000;
constexpr int kRowsPerText = 10;
constexpr int kCommaPlaces = 1000;  // places that also hold a comma-form row, found by their name

struct Source {
  fs::path dir;
  fs::path file;
  std::vector<service::WidRewrite> plan;
};

const Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-wid-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db || !orm::Migrate<model::BattleReport>(**db)) std::abort();
    std::vector<model::BattleReport> rows;
    int64_t id = 0;
    for (int t = 0; t < kTexts; ++t) {
      const int x = 100 + t / 10, y = 100 + t % 10 * 37;
      for (int r = 0; r < kRowsPerText; ++r) {
        model::BattleReport br;
        br.BattleId = ++id;
        br.Wid = std::to_string(x) + std::to_string(y);
        br.WidName = "place-" + std::to_string(t);
        rows.push_back(std::move(br));
      }
      if (t < kCommaPlaces) {
        model::BattleReport br;
        br.BattleId = ++id;
        br.Wid = std::to_string(x) + "," + std::to_string(y);
        br.WidName = "place-" + std::to_string(t);
        rows.push_back(std::move(br));
      }
    }
    if (!(*db)->Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, rows); })) std::abort();
    auto plan = service::PlanWidRewrites(**db);
    if (!plan || plan->size() != kTexts) std::abort();
    s.plan = std::move(*plan);
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    (*db)->Close();
    return s;
  }();
  return src;
}

fs::path FreshCopy(const Source& src, const char* name) {
  const fs::path copy = src.dir / name;
  for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(copy.string() + suffix);
  fs::copy_file(src.file, copy);
  return copy;
}

double g_ours = 0, g_direct = 0, g_longest_wait = 0, g_idle_wait = 0;

// A capture stand-in writing one report a millisecond on its own connection; keeps the longest wait for the write.
class CaptureWriter {
 public:
  explicit CaptureWriter(const fs::path& file) {
    auto db = database::openSQLiteDB(file.string());
    if (!db) std::abort();
    db_ = *db;
    thread_ = std::thread([this] { Run(); });
  }
  ~CaptureWriter() {
    stop_ = true;
    thread_.join();
    db_->Close();
  }
  double LongestWaitMs() const { return longest_ms_; }

 private:
  void Run() {
    for (int64_t id = 1'000'000'000; !stop_; ++id) {
      auto t0 = std::chrono::steady_clock::now();
      (void)db_->Exec("INSERT INTO battle_report (battle_id, wid) VALUES (?, '1,1')", {id});
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (ms > longest_ms_) longest_ms_ = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  sql::DBPtr db_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  double longest_ms_ = 0;
};

void BM_MigrateWid(benchmark::State& state) {
  const Source& src = Filled();
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const fs::path copy = FreshCopy(src, "ours.db");
    auto db = database::openSQLiteDB(copy.string());
    if (!db) return state.SkipWithError(db.error().message().c_str());
    {
      // The same writer with nothing else running, for comparison.
      CaptureWriter idle(copy);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      g_idle_wait = std::max(g_idle_wait, idle.LongestWaitMs());
    }
    auto writer = std::make_unique<CaptureWriter>(copy);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto plan = service::PlanWidRewrites(**db);
    const int64_t migrated = plan ? service::ApplyWidRewrites(**db, *plan) : 0;
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (migrated != kTexts) return state.SkipWithError("not every text was rewritten");
    state.PauseTiming();
    const double wait = writer->LongestWaitMs();
    writer.reset();
    (*db)->Close();
    state.ResumeTiming();
    if (wait > g_longest_wait) g_longest_wait = wait;
    if (best == 0 || secs < best) best = secs;
  }
  g_ours = best;
  state.counters["longest_capture_wait_ms"] = g_longest_wait;
}

void BM_DirectUpdates(benchmark::State& state) {
  const Source& src = Filled();
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    sqlite3* db = nullptr;
    if (sqlite3_open(FreshCopy(src, "direct.db").c_str(), &db) != SQLITE_OK) return state.SkipWithError("open");
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "UPDATE battle_report SET wid = ? WHERE wid = ?", -1, &stmt, nullptr);
    for (const auto& r : src.plan) {
      sqlite3_bind_text(stmt, 1, r.to.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(stmt, 2, r.from.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    sqlite3_close(db);
    state.ResumeTiming();
    if (best == 0 || secs < best) best = secs;
  }
  g_direct = best;
}

BENCHMARK(BM_DirectUpdates)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_MigrateWid)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_direct > 0) {
    std::printf(
        "migrate-wid / direct sqlite3 updates: %.2f (ours %.0f ms, direct %.0f ms; %d texts in %d reports; "
        "target <= 3.00); a concurrent capture write waited at most %.1f ms (%.1f ms with nothing else running)\n",
        g_ours / g_direct, g_ours * 1000, g_direct * 1000, kTexts, kTexts * kRowsPerText, g_longest_wait, g_idle_wait);
  }
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
