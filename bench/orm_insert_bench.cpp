// 100,000 rows in one SQLite transaction: through the record layer, and the same single-row INSERT
// bound directly through SOCI. Prints the layer's rate as a share of the direct rate.
#include <benchmark/benchmark.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "sql/db.h"
#include "sql/orm/orm.h"
#include "model/game_records.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int kRows = 100000;

std::vector<model::LandRecord> MakeRows() {
  std::vector<model::LandRecord> rows(kRows);
  for (int i = 0; i < kRows; ++i) {
    auto& r = rows[static_cast<size_t>(i)];
    r.PlayerId = 1000 + i % 300;
    r.PlayerName = "玩家" + std::to_string(i % 300);
    r.LandPos = 1200000 + i;
    r.LandName = "土地Lv." + std::to_string(1 + i % 9);
    r.LandLevel = 1 + i % 9;
    r.AttackTime = 1700000000 + i;
    r.BattleId = 500000 + i;
    r.IsSuccess = 1;
    r.DefenderName = "守军" + std::to_string(i % 50);
  }
  return rows;
}

// A fresh database file holding the empty table.
std::string FreshDB(const std::string& tag) {
  fs::path dir = fs::temp_directory_path() / ("rezo-bench-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  std::string path = (dir / "bench.db").string();
  auto db = sql::DB::OpenSQLite(path);
  if (!db || !orm::Migrate<model::LandRecord>(**db)) std::abort();
  (*db)->Close();
  return path;
}

double g_layer_rate = 0;
double g_direct_rate = 0;

void BM_LayerInsertMany(benchmark::State& state) {
  auto rows = MakeRows();
  double rate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = FreshDB("layer");
    sql::OpenOptions opts;
    opts.session_init = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"};
    auto db = sql::DB::OpenSQLite(path, opts);
    for (auto& r : rows) r.ID = 0;
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    auto st = (*db)->Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, rows); });
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!st) state.SkipWithError(st.error().message().c_str());
    rate = kRows / secs;
    state.PauseTiming();
    (*db)->Close();
    fs::remove_all(fs::path(path).parent_path());
    state.ResumeTiming();
  }
  g_layer_rate = rate;
  state.counters["rows_per_s"] = rate;
}

void BM_SociDirectInsert(benchmark::State& state) {
  auto rows = MakeRows();
  double rate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = FreshDB("direct");
    soci::session sql(*soci::factory_sqlite3(), "db=\"" + path + "\"");
    sql << "PRAGMA journal_mode = WAL";
    long long player_id = 0, land_pos = 0, land_level = 0, attack_time = 0, battle_id = 0, is_success = 0;
    std::string player_name, land_name, defender_name;
    std::string created_at = orm::DateTimeText(sql::Dialect::kSQLite, std::chrono::system_clock::now());
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    sql << "BEGIN IMMEDIATE";
    soci::statement st =
        (sql.prepare << "INSERT INTO `land_record` (`player_id`, `player_name`, `land_pos`, `land_name`, `land_level`, "
                        "`attack_time`, `battle_id`, `is_success`, `defender_name`, `created_at`) VALUES (:a, :b, :c, "
                        ":d, :e, :f, :g, :h, :i, :j)",
         soci::use(player_id), soci::use(player_name), soci::use(land_pos), soci::use(land_name), soci::use(land_level),
         soci::use(attack_time), soci::use(battle_id), soci::use(is_success), soci::use(defender_name),
         soci::use(created_at));
    for (const auto& r : rows) {
      player_id = r.PlayerId;
      player_name = r.PlayerName;
      land_pos = r.LandPos;
      land_name = r.LandName;
      land_level = r.LandLevel;
      attack_time = r.AttackTime;
      battle_id = r.BattleId;
      is_success = r.IsSuccess;
      defender_name = r.DefenderName;
      st.execute(true);
    }
    sql << "COMMIT";
    auto secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    rate = kRows / secs;
    state.PauseTiming();
    sql.close();
    fs::remove_all(fs::path(path).parent_path());
    state.ResumeTiming();
  }
  g_direct_rate = rate;
  state.counters["rows_per_s"] = rate;
}

BENCHMARK(BM_SociDirectInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LayerInsertMany)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_direct_rate > 0 && g_layer_rate > 0) {
    std::printf(
        "record layer / direct SOCI insert rate: %.2f (layer %.0f rows/s, direct %.0f rows/s; target >= 0.50)\n",
        g_layer_rate / g_direct_rate, g_layer_rate, g_direct_rate);
  }
  return 0;
}
