// 100,000 rows in one SQLite transaction, in two shapes, each through the record layer and bound directly
// through SOCI: single-row INSERTs (what a parser makes per report; the layer's Insert per row against one
// prepared SOCI statement run per row) and batched multi-row INSERTs (the layer's InsertMany against one
// prepared SOCI statement of as many rows per statement). Prints the layer's rate as a share of the direct
// rate, per shape. Last, battle reports (fifty columns) inserted one by one as the parser leaves them
// (InsertLater) against sqlite3 binding the same rows straight from the records, back to back in each repetition,
// in CPU time per row. With a MySQL server (REZO_TEST_MYSQL_PORT, REZO_TEST_MYSQL_PASSWORD), the same reports in
// multi-row inserts of 256 rows (a frame group's flush): this process's CPU time per row, and rows per second.
#include <benchmark/benchmark.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "model/game_records.h"
#include "sql/db.h"
#include "sql/orm/orm.h"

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
double g_layer_single_rate = 0;
double g_direct_batched_rate = 0;

constexpr size_t kColumns = 10;
// Rows per multi-row statement on both sides: SQLite's 999 parameters over the ten columns.
constexpr size_t kBatchRows = 999 / kColumns;

template <typename Fn>
double TimedRun(benchmark::State& state, const std::string& tag, Fn&& fn) {
  double rate = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string path = FreshDB(tag);
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (!fn(path)) state.SkipWithError("insert failed");
    rate = kRows / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.PauseTiming();
    fs::remove_all(fs::path(path).parent_path());
    state.ResumeTiming();
  }
  state.counters["rows_per_s"] = rate;
  return rate;
}

common::Result<sql::DBPtr> OpenLayer(const std::string& path) {
  sql::OpenOptions opts;
  opts.session_init = {"PRAGMA journal_mode = WAL", "PRAGMA busy_timeout = 5000"};
  return sql::DB::OpenSQLite(path, opts);
}

void BM_LayerInsertSingle(benchmark::State& state) {
  auto rows = MakeRows();
  g_layer_single_rate = TimedRun(state, "layer1", [&](const std::string& path) {
    auto db = OpenLayer(path);
    if (!db) return false;
    for (auto& r : rows) r.ID = 0;
    auto st = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
      for (auto& r : rows) {
        if (auto one = orm::Insert(tx, r); !one) return one;
      }
      return common::Ok();
    });
    (*db)->Close();
    return st.has_value();
  });
}

// The same ten columns bound row by row into one prepared statement of kBatchRows rows.
void BM_SociDirectInsertBatched(benchmark::State& state) {
  auto rows = MakeRows();
  g_direct_batched_rate = TimedRun(state, "direct-many", [&](const std::string& path) {
    soci::session sql(*soci::factory_sqlite3(), "db=\"" + path + "\"");
    sql << "PRAGMA journal_mode = WAL";
    const std::string created_at = orm::DateTimeText(sql::Dialect::kSQLite, std::chrono::system_clock::now());
    struct Cells {
      long long player_id, land_pos, land_level, attack_time, battle_id, is_success;
      std::string player_name, land_name, defender_name, created_at;
    };
    auto prepare = [&](size_t n, std::vector<Cells>& cells) {
      cells.resize(n);
      std::string text =
          "INSERT INTO `land_record` (`player_id`, `player_name`, `land_pos`, `land_name`, `land_level`, "
          "`attack_time`, `battle_id`, `is_success`, `defender_name`, `created_at`) VALUES ";
      auto st = std::make_unique<soci::statement>(sql);
      for (size_t i = 0; i < n; ++i) {
        auto& c = cells[i];
        st->exchange(soci::use(c.player_id));
        st->exchange(soci::use(c.player_name));
        st->exchange(soci::use(c.land_pos));
        st->exchange(soci::use(c.land_name));
        st->exchange(soci::use(c.land_level));
        st->exchange(soci::use(c.attack_time));
        st->exchange(soci::use(c.battle_id));
        st->exchange(soci::use(c.is_success));
        st->exchange(soci::use(c.defender_name));
        st->exchange(soci::use(c.created_at));
        text += i ? ", (" : "(";
        for (size_t k = 0; k < kColumns; ++k) text += (k ? ", :p" : ":p") + std::to_string(i * kColumns + k);
        text += ")";
      }
      st->alloc();
      st->prepare(text);
      st->define_and_bind();
      return st;
    };
    std::vector<Cells> full_cells, tail_cells;
    auto full = prepare(kBatchRows, full_cells);
    sql << "BEGIN IMMEDIATE";
    for (size_t start = 0; start < rows.size(); start += kBatchRows) {
      const size_t n = std::min(kBatchRows, rows.size() - start);
      std::unique_ptr<soci::statement> tail;
      if (n != kBatchRows) tail = prepare(n, tail_cells);
      auto& cells = n == kBatchRows ? full_cells : tail_cells;
      for (size_t i = 0; i < n; ++i) {
        const auto& r = rows[start + i];
        cells[i] = {r.PlayerId,  r.LandPos,    r.LandLevel, r.AttackTime,   r.BattleId,
                    r.IsSuccess, r.PlayerName, r.LandName,  r.DefenderName, created_at};
      }
      (tail ? *tail : *full).execute(true);
    }
    sql << "COMMIT";
    return true;
  });
}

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

constexpr int kWideRows = 20000;

std::vector<model::BattleReport> MakeReports() {
  std::vector<model::BattleReport> rows(kWideRows);
  for (int i = 0; i < kWideRows; ++i) {
    auto& r = rows[static_cast<size_t>(i)];
    r.BattleId = 7000000000LL + i;
    r.AttackHelpId = "help-" + std::to_string(i);
    r.Time = 1700000000 + i;
    r.Wid = std::to_string(100 + i % 50) + "," + std::to_string(200 + i % 30);
    r.WidName = std::to_string(1 + i % 9) + "级地";
    r.AttackName = "攻方" + std::to_string(i % 300);
    r.AttackUnionName = "同盟";
    r.DefendName = "守方" + std::to_string(i % 200);
    r.AttackAdvance = "x;5,1;4,1;3,1";
    r.DefendAdvance = "3,1;4,1;5,1;x";
    r.AttackAllHeroInfo = "101,50;201,49;301,48";
    r.DefendAllHeroInfo = "401,45;402,44;403,43";
    r.AttackHero1Id = 101;
    r.AttackHero1Level = 50;
    r.DefendHero1Id = 401;
    r.DefendHero1Level = 45;
    r.AttackHp = 10000 + i;
    r.DefendHp = 9000 + i;
    r.AllSkillInfo = std::string(96, 's');
    r.Result = 1;
  }
  return rows;
}

// sqlite3 alone: every column but the key bound from the record (texts without a copy), one step per row.
bool SQLiteDirectReports(const std::string& path, const std::vector<model::BattleReport>& rows) {
  using namespace sqlite_api;  // SOCI's backend header holds sqlite3's declarations there
  const auto& t = model::BattleReport::Descriptor();
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return false;
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  std::string names, marks;
  for (const auto& c : t.columns()) {
    if (c.primary) continue;
    names += (names.empty() ? "`" : ", `") + c.name + "`";
    marks += marks.empty() ? "?" : ", ?";
  }
  sqlite3_stmt* st = nullptr;
  const std::string sql = "INSERT INTO `battle_report` (" + names + ") VALUES (" + marks + ")";
  bool ok = sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK;
  ok = ok && sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const auto& r : rows) {
    if (!ok) break;
    int i = 0;
    for (const auto& c : t.columns()) {
      if (c.primary) continue;
      ++i;
      if (c.text_view) {
        const std::string_view v = c.text_view(&r);
        sqlite3_bind_text(st, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
      } else {
        sqlite3_bind_int64(st, i, c.get(&r).int_value());
      }
    }
    ok = sqlite3_step(st) == SQLITE_DONE && sqlite3_reset(st) == SQLITE_OK;
  }
  ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_finalize(st);
  sqlite3_close(db);
  return ok;
}

double ThreadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// The layer's per-row cost beside sqlite3's on the same rows, in the thread's CPU time (the disk's waits left
// out); the ratio is the figure. Each repetition runs both, the first of them in turn.
void BM_ReportsLaterVsSqlite(benchmark::State& state) {
  const auto rows = MakeReports();
  double layer_us = 0, direct_us = 0;
  bool layer_first = true;
  for (auto _ : state) {
    layer_first = !layer_first;
    for (const bool layer : {layer_first, !layer_first}) {
      fs::path dir = fs::temp_directory_path() / ("rezo-bench-wide-" + std::to_string(::getpid()));
      fs::remove_all(dir);
      fs::create_directories(dir);
      const std::string path = (dir / "bench.db").string();
      auto db = OpenLayer(path);
      if (!db || !orm::Migrate<model::BattleReport>(**db)) return state.SkipWithError("cannot make the table");
      if (!layer) (*db)->Close();
      const double t0 = ThreadCPUMicros();
      bool ok = true;
      if (layer) {
        ok = (*db)
                 ->Transaction([&](sql::Executor& tx) -> common::Status {
                   for (const auto& r : rows) {
                     if (auto one = orm::InsertLater(tx, r); !one) return one;
                   }
                   return common::Ok();
                 })
                 .has_value();
      } else {
        ok = SQLiteDirectReports(path, rows);
      }
      const double us = ThreadCPUMicros() - t0;
      if (layer) (*db)->Close();
      fs::remove_all(dir);
      if (!ok) return state.SkipWithError("insert failed");
      (layer ? layer_us : direct_us) = us / kWideRows;
    }
  }
  state.counters["layer_us_per_row"] = layer_us;
  state.counters["sqlite_us_per_row"] = direct_us;
  state.counters["layer_vs_sqlite"] = layer_us > 0 ? direct_us / layer_us : 0;
}

void BM_ReportsManyMySQL(benchmark::State& state) {
  const char* port = std::getenv("REZO_TEST_MYSQL_PORT");
  if (!port) return state.SkipWithError("no MySQL server (REZO_TEST_MYSQL_PORT)");
  const char* password = std::getenv("REZO_TEST_MYSQL_PASSWORD");
  sql::MySQLParams server{.host = "127.0.0.1",
                          .port = std::atoi(port),
                          .user = "root",
                          .password = password ? password : "rezo-test-pw",
                          .database = "",
                          .connect_timeout_s = 3};
  auto admin = sql::DB::OpenMySQL(server);
  if (!admin) return state.SkipWithError(admin.error().message().c_str());
  const std::string schema = "rezo_bench_rows_" + std::to_string(::getpid());
  auto rows = MakeReports();
  constexpr size_t kFlush = 256;
  double cpu_us = 0, rate = 0;
  for (auto _ : state) {
    (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + schema + "`");
    if (!(*admin)->Exec("CREATE DATABASE `" + schema + "`")) return state.SkipWithError("cannot make the schema");
    server.database = schema;
    auto db = sql::DB::OpenMySQL(server);
    if (!db || !orm::Migrate<model::BattleReport>(**db)) return state.SkipWithError("cannot make the table");
    for (auto& r : rows) r.ID = 0;
    const double c0 = ThreadCPUMicros();
    const auto t0 = std::chrono::steady_clock::now();
    auto st = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
      for (size_t start = 0; start < rows.size(); start += kFlush) {
        std::vector<model::BattleReport> flush(rows.begin() + static_cast<std::ptrdiff_t>(start),
                                               rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), start + kFlush)));
        if (auto one = orm::InsertMany(tx, flush); !one) return one;
      }
      return common::Ok();
    });
    rate = kWideRows / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpu_us = (ThreadCPUMicros() - c0) / kWideRows;
    (*db)->Close();
    if (!st) return state.SkipWithError(st.error().message().c_str());
  }
  (void)(*admin)->Exec("DROP DATABASE IF EXISTS `" + schema + "`");
  state.counters["cpu_us_per_row"] = cpu_us;
  state.counters["rows_per_s"] = rate;
}

BENCHMARK(BM_SociDirectInsert)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LayerInsertSingle)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SociDirectInsertBatched)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LayerInsertMany)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReportsLaterVsSqlite)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9);
BENCHMARK(BM_ReportsManyMySQL)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(9);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_direct_rate > 0 && g_layer_single_rate > 0) {
    std::printf(
        "single-row: record layer / direct SOCI: %.2f (layer %.0f rows/s, direct %.0f rows/s; target >= 0.70)\n",
        g_layer_single_rate / g_direct_rate, g_layer_single_rate, g_direct_rate);
  }
  if (g_direct_batched_rate > 0 && g_layer_rate > 0) {
    std::printf(
        "batched %zu rows per statement: record layer / direct SOCI: %.2f (layer %.0f rows/s, direct %.0f rows/s)\n",
        kBatchRows, g_layer_rate / g_direct_batched_rate, g_layer_rate, g_direct_batched_rate);
  }
  return 0;
}
