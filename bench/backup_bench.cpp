// Export and import of a game database holding 100,000 battle reports, through the backup file (export,
// JSON text, decoding, import into a new database), against sqlite3's own ".dump" of the same file and its
// replay into a new one. Prints the ratio of the two times.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "config/config.h"
#include "database/backup/backup.h"
#include "database/game_db.h"
#include "database/naming.h"
#include "sql/orm/orm.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/game_data.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int kReports = 100000;
constexpr uint64_t kOwner = 1;

struct Source {
  fs::path dir;
  uint64_t id = 0;
  std::string file;  // the SQLite file of the filled database
};

// A system database in a temp folder and one game database filled with battle reports; made once.
const Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-backup-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    auto cfg = std::make_shared<config::Config>();
    cfg->Database.Driver = "sqlite";
    cfg->Database.Path = (s.dir / "system.db").string();
    config::SetAppConfig(cfg);
    auto sys = database::openSQLiteDB(cfg->Database.Path);
    if (!sys || !database::MigrateSystemDB(**sys)) std::abort();
    database::SetSystemDB(*sys);
    auto rec = database::CreateGameDatabase("bench-source", "", "S1", "", "盟", "X1", kOwner);
    if (!rec) std::abort();
    auto db = database::GetGameDB(rec->Name);
    if (!db) std::abort();
    std::vector<model::BattleReport> rows;
    rows.reserve(kReports);
    for (int i = 0; i < kReports; ++i) rows.push_back(fixtures::MakeBattleReport(i));
    if (!(*db)->Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, rows); })) std::abort();
    // Both sides read a checkpointed file.
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    s.id = rec->ID;
    s.file = database::sqliteGameDBPath(rec->DBName);
    return s;
  }();
  return src;
}

double g_backup_secs = 0;
double g_dump_secs = 0;
size_t g_backup_bytes = 0;
size_t g_dump_bytes = 0;

void BM_BackupExportImport(benchmark::State& state) {
  const Source& src = Filled();
  double best = 0;
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
  };
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto doc = database::ExportGameDatabase(src.id, kOwner, false);
    auto t1 = Clock::now();
    if (!doc) {
      state.SkipWithError(doc.error().message().c_str());
      return;
    }
    std::string text = database::GameDatabaseBackupJSON(*doc);
    doc = {};
    auto t2 = Clock::now();
    auto decoded = database::DecodeGameDatabaseBackup(text);
    auto t3 = Clock::now();
    if (decoded.outcome != database::BackupDecodeResult::Outcome::kOk) {
      state.SkipWithError(decoded.error.c_str());
      return;
    }
    auto rec = database::ImportGameDatabase(&decoded.doc, kOwner);
    auto t4 = Clock::now();
    double secs = std::chrono::duration<double>(t4 - t0).count();
    state.counters["export_ms"] = ms(t0, t1);
    state.counters["write_ms"] = ms(t1, t2);
    state.counters["read_ms"] = ms(t2, t3);
    state.counters["import_ms"] = ms(t3, t4);
    if (!rec) {
      state.SkipWithError(rec.error().message().c_str());
      return;
    }
    state.PauseTiming();
    g_backup_bytes = text.size();
    (void)database::DeleteGameDatabase((*rec)["id"].get<uint64_t>(), kOwner, false);
    state.ResumeTiming();
    if (best == 0 || secs < best) best = secs;
  }
  g_backup_secs = best;
  state.counters["MiB"] = static_cast<double>(g_backup_bytes) / (1 << 20);
}

void BM_SQLiteDumpAndReplay(benchmark::State& state) {
  const Source& src = Filled();
  const fs::path dump = src.dir / "dump.sql";
  const fs::path replay = src.dir / "replay.db";
  double best = 0;
  for (auto _ : state) {
    fs::remove(replay);
    auto t0 = std::chrono::steady_clock::now();
    std::string cmd = "sqlite3 '" + src.file + "' .dump > '" + dump.string() + "' && sqlite3 '" + replay.string() +
                      "' < '" + dump.string() + "'";
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError("sqlite3 failed");
      return;
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    g_dump_bytes = fs::file_size(dump);
    if (best == 0 || secs < best) best = secs;
  }
  fs::remove(replay);
  g_dump_secs = best;
  state.counters["MiB"] = static_cast<double>(g_dump_bytes) / (1 << 20);
}

BENCHMARK(BM_SQLiteDumpAndReplay)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_BackupExportImport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_backup_secs > 0 && g_dump_secs > 0) {
    std::printf(
        "backup export+import / sqlite3 .dump+replay: %.2f (backup %.0f ms, %.1f MiB; sqlite3 %.0f ms, %.1f MiB; "
        "%d battle reports; target <= 3.00)\n",
        g_backup_secs / g_dump_secs, g_backup_secs * 1000, static_cast<double>(g_backup_bytes) / (1 << 20),
        g_dump_secs * 1000, static_cast<double>(g_dump_bytes) / (1 << 20), kReports);
  }
  database::ResetGameDBPool();
  database::SetSystemDB(nullptr);
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
