// The battlefield statistics without filters over 1,000,000 battle reports (20,000 places, each stored in all three
// position forms; 3,000 players in 30 alliances; 10% against non-players) through the real route over loopback,
// against the raw scan SELECT run directly through sqlite3 on the same file in the same run; the peak resident size
// during the request; and the workbook of all three sheets against the statistics request. Prints the ratios.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/position.h"
#include "database/system_db.h"
#include "model/game_records.h"
#include "service/battlefield_stats.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int64_t kReports = 1'000'000;
constexpr int64_t kPlaces = 20'000;
constexpr int64_t kPlayers = 3'000;
constexpr int64_t kAlliances = 30;
constexpr int64_t kMemberAlliances = 3;  // the own alliance's members: players of the first three alliances
constexpr int64_t kSieges = 100'000;
constexpr int64_t kBatch = 20'000;

// The statement the statistics read the battle reports with.
constexpr const char* kRawScanSQL =
    "SELECT wid, COALESCE(wid_name, '') as wid_name, COALESCE(attack_name, '') as attack_name, "
    "COALESCE(defend_name, '') as defend_name, COALESCE(attack_union_name, '') as attack_union_name, "
    "COALESCE(defend_union_name, '') as defend_union_name FROM battle_report WHERE 1=1";

// A fixed scramble of the report number, so every run writes the same file.
uint64_t Mix(uint64_t v) {
  v += 0x9e3779b97f4a7c15ULL;
  v = (v ^ (v >> 30)) * 0xbf58476d1ce4e5b9ULL;
  v = (v ^ (v >> 27)) * 0x94d049bb133111ebULL;
  return v ^ (v >> 31);
}

common::XY PlaceXY(int64_t p) { return {1 + p / 100 * 5, 1 + p % 100 * 13}; }
std::string PlayerName(int64_t k) { return "玩家" + std::to_string(k); }
std::string AllianceName(int64_t k) { return "同盟" + std::to_string(k % kAlliances); }

// The place text in one of its three stored forms, turn by turn.
std::string PlaceText(int64_t p, int64_t form) {
  const common::XY xy = PlaceXY(p);
  if (form == 0) return common::CommaForm(xy);
  return form == 1 ? common::RunTogetherForm(xy) : common::PaddedForm(xy);
}

struct Source {
  fs::path dir, file;
  sql::DBPtr db;
};

common::Status FillBattleReports(sql::Executor& db) {
  for (int64_t start = 0; start < kReports; start += kBatch) {
    std::vector<model::BattleReport> rows(kBatch);
    for (int64_t i = start; i < start + kBatch; ++i) {
      model::BattleReport& b = rows[i - start];
      const uint64_t h = Mix(i);
      const int64_t place = static_cast<int64_t>(h % kPlaces);
      const int64_t attacker = static_cast<int64_t>((h >> 20) % kPlayers);
      const int64_t defender = static_cast<int64_t>((h >> 40) % kPlayers);
      b.BattleId = 1'000'000'000 + i;
      b.Time = 1'700'000'000 + i;
      b.Wid = PlaceText(place, i % 3);
      b.WidName = "城池" + std::to_string(place);
      b.AttackName = PlayerName(attacker);
      b.AttackUnionName = AllianceName(attacker);
      b.Npc = i % 10 == 0;
      b.DefendName = b.Npc ? "-" : PlayerName(defender);
      b.DefendUnionName = b.Npc ? "" : AllianceName(defender);
      b.AttackHp = static_cast<int64_t>(h % 50'000);
      b.DefendHp = static_cast<int64_t>((h >> 16) % 50'000);
    }
    if (auto st = db.Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, rows); }); !st) return st;
  }
  return {};
}

common::Status FillMembersAndSieges(sql::Executor& db) {
  std::vector<model::TeamUser> members;
  for (int64_t k = 0; k < kPlayers; ++k) {
    if (k % kAlliances >= kMemberAlliances) continue;
    model::TeamUser& m = members.emplace_back();
    m.Id = 100'000 + k;
    m.Name = PlayerName(k);
    m.Group = std::to_string(k % 10 + 1) + "组";
  }
  std::vector<model::Report> sieges(kSieges);
  for (int64_t i = 0; i < kSieges; ++i) {
    const uint64_t h = Mix(kReports + i);
    const int64_t attacker = static_cast<int64_t>((h >> 20) % kPlayers);
    model::Report& r = sieges[i];
    r.Wid = common::PositionNumber(PlaceXY(static_cast<int64_t>(h % kPlaces))).value_or(0);
    r.Time = 1'700'000'000 + i;
    r.AttackName = PlayerName(attacker);
    r.AttackUnionName = AllianceName(attacker);
    r.AttackHp = static_cast<int64_t>(h % 50'000);
    r.Npc = i % 10 == 0;
  }
  return db.Transaction([&](sql::Executor& tx) -> common::Status {
    if (auto st = orm::InsertMany(tx, members); !st) return st;
    return orm::InsertMany(tx, sieges);
  });
}

Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-battlefield-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db || !orm::MigrateAll<model::BattleReport, model::Report, model::TeamUser>(**db)) std::abort();
    if (!FillBattleReports(**db) || !FillMembersAndSieges(**db)) std::abort();
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    s.db = *db;
    return s;
  }();
  return src;
}

struct Measured {
  double best = 0;                           // seconds
  int64_t peak_kib = 0, above_idle_kib = 0;  // the highest of the calls, each started afresh
};

Measured g_stats, g_workbook, g_workbook_rows, g_direct;

template <typename Fn>
Measured Timed(benchmark::State& state, Fn fn) {
  Measured m;
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const int64_t idle = bench::StatusKiB("VmRSS:");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    if (!fn()) {
      state.SkipWithError("the request failed");
      return Measured{};
    }
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const int64_t peak = bench::StatusKiB("VmHWM:");
    m.peak_kib = std::max(m.peak_kib, peak);
    m.above_idle_kib = std::max(m.above_idle_kib, peak - idle);
    if (m.best == 0 || secs < m.best) m.best = secs;
  }
  state.counters["peak_rss_MiB"] = static_cast<double>(m.peak_kib) / 1024;
  return m;
}

void BM_DirectRawScan(benchmark::State& state) {
  sqlite3* db = nullptr;
  if (sqlite3_open(Filled().file.c_str(), &db) != SQLITE_OK) return state.SkipWithError("open");
  g_direct = Timed(state, [&] {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, kRawScanSQL, -1, &st, nullptr) != SQLITE_OK) return false;
    int64_t rows = 0, sink = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      ++rows;
      for (int i = 0; i < 6; ++i) sink += sqlite3_column_bytes(st, i) + (sqlite3_column_text(st, i) != nullptr);
    }
    sqlite3_finalize(st);
    benchmark::DoNotOptimize(sink);
    return rows == kReports;
  });
  sqlite3_close(db);
}

void BM_Stats(benchmark::State& state) {
  bench::RouteService service(Filled().db, http::handle::battle::RegisterRoutes);
  g_stats = Timed(state, [&] { return service.Get("/v1/battle/battlefield-stats") > 0; });
}

void BM_Workbook(benchmark::State& state) {
  bench::RouteService service(Filled().db, http::handle::battle::RegisterRoutes);
  g_workbook = Timed(
      state, [&] { return service.Get("/v1/battle/battlefield-stats/export?sheets=summary,detail,dispatch") > 0; });
}

// The workbook's queries one after the other, without the writing: the share of its time the sheets can't shrink.
void BM_WorkbookRows(benchmark::State& state) {
  service::BattlefieldStatsQuery q;
  q.OnlyMembers = true;
  g_workbook_rows = Timed(state, [&] {
    auto rows = service::buildBattlefieldExportRows(*Filled().db, q);
    return rows && service::buildBattlefieldDispatchRows(*Filled().db, q, rows->stats).has_value();
  });
}

BENCHMARK(BM_DirectRawScan)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Stats)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Workbook)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_WorkbookRows)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_stats.best > 0 && g_direct.best > 0) {
    std::printf(
        "battlefield statistics / direct raw scan: %.2f (ours %.0f ms, direct %.0f ms; %lld reports, %lld places; "
        "target <= 2.50); peak resident size %.0f MiB (%.0f MiB above idle; target < 1024)\n",
        g_stats.best / g_direct.best, g_stats.best * 1000, g_direct.best * 1000, static_cast<long long>(kReports),
        static_cast<long long>(kPlaces), static_cast<double>(g_stats.peak_kib) / 1024,
        static_cast<double>(g_stats.above_idle_kib) / 1024);
  }
  if (g_workbook.best > 0 && g_stats.best > 0) {
    std::printf(
        "battlefield workbook of three sheets / statistics: %.2f (workbook %.0f ms, peak resident size %.0f MiB; "
        "target <= 2.00; its queries alone %.0f ms, %.2f of the statistics)\n",
        g_workbook.best / g_stats.best, g_workbook.best * 1000, static_cast<double>(g_workbook.peak_kib) / 1024,
        g_workbook_rows.best * 1000, g_workbook_rows.best / g_stats.best);
  }
  Filled().db->Close();
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
