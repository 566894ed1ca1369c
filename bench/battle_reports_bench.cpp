// The battle-report list (page 1 and page 5,000, no filter) and the line-up lookup for a name held by 0.01% of
// 1,000,000 battle reports, against the same statements run directly through sqlite3 on the same file in the same
// run. Prints the ratio of each pair.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/system_db.h"
#include "model/game_records.h"
#include "service/battle_reports.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int64_t kReports = 1'000'000;
constexpr int64_t kEveryNth = 10'000;  // one report in this many names the looked-up player
constexpr int64_t kPageSize = 20;
constexpr const char* kName = "needle";

struct Source {
  fs::path dir, file;
  sql::DBPtr db;
};

Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-battle-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db || !orm::Migrate<model::BattleReport>(**db) || !orm::Migrate<model::Report>(**db)) std::abort();
    constexpr int64_t kBatch = 20'000;
    for (int64_t start = 0; start < kReports; start += kBatch) {
      std::vector<model::BattleReport> rows;
      rows.reserve(kBatch);
      for (int64_t i = start; i < start + kBatch; ++i) {
        model::BattleReport& b = rows.emplace_back();
        b.BattleId = 1'000'000'000 + i;
        b.Time = 1'700'000'000 + i;
        b.Wid = std::to_string(100 + i % 900) + "," + std::to_string(100 + i % 700);
        b.WidName = "place-" + std::to_string(i % 5000);
        b.AttackName = i % kEveryNth == 1 ? kName : "player-" + std::to_string(i % 50'000);
        b.DefendName = "defender-" + std::to_string(i % 40'000);
        b.AttackUnionName = "union-" + std::to_string(i % 200);
        b.AttackIdu = "idu-" + std::to_string(i % 3000);
        b.AttackHero1Id = i % 97, b.AttackHero2Id = i % 89, b.AttackHero3Id = i % 83;
        b.AttackAllHeroInfo = "1,2|3,4|5,6";
        b.AllSkillInfo = std::string(40, 's');
        b.Npc = i % 5 == 0;  // never a looked-up report
      }
      if (!(*db)->Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, rows); })) std::abort();
    }
    (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    s.db = *db;
    return s;
  }();
  return src;
}

std::map<std::string, double> g_best;

template <typename Fn>
void Timed(benchmark::State& state, const std::string& name, Fn fn) {
  double best = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    fn();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (best == 0 || secs < best) best = secs;
  }
  g_best[name] = best;
}

// The page as the list reads it: the count, then every column of one page newest first.
std::string PageSQL(int64_t page) {
  std::string cols;
  for (const auto& c : model::BattleReport::Descriptor().columns())
    cols += (cols.empty() ? "" : ", ") + sql::QuoteIdent(c.name);
  return "SELECT " + cols + " FROM `battle_report` ORDER BY `time` DESC LIMIT " + std::to_string(kPageSize) +
         " OFFSET " + std::to_string((page - 1) * kPageSize);
}

// Steps a statement to its end, reading every cell as the record layer would.
int64_t Drain(sqlite3* db, const std::string& sql, const char* bound = nullptr) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) std::abort();
  if (bound) sqlite3_bind_text(st, 1, bound, -1, SQLITE_TRANSIENT);
  int64_t rows = 0, sink = 0;
  while (sqlite3_step(st) == SQLITE_ROW) {
    ++rows;
    sink += bench::ReadCells(st);
  }
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(sink);
  return rows;
}

sqlite3* Direct() {
  static sqlite3* db = [] {
    sqlite3* h = nullptr;
    if (sqlite3_open(Filled().file.c_str(), &h) != SQLITE_OK) std::abort();
    return h;
  }();
  return db;
}

void ListPage(benchmark::State& state, int64_t page) {
  sql::DB& db = *Filled().db;
  Timed(state, "ours page " + std::to_string(page), [&] {
    auto p = service::ListBattleReports(db, {}, (page - 1) * kPageSize, kPageSize);
    if (p.list.size() != kPageSize || p.total != kReports) std::abort();
  });
}

void DirectPage(benchmark::State& state, int64_t page) {
  sqlite3* db = Direct();
  Timed(state, "direct page " + std::to_string(page), [&] {
    Drain(db, "SELECT COUNT(*) FROM `battle_report`");
    if (Drain(db, PageSQL(page)) != kPageSize) std::abort();
  });
}

void BM_ListPage1(benchmark::State& s) { ListPage(s, 1); }
void BM_DirectPage1(benchmark::State& s) { DirectPage(s, 1); }
void BM_ListPage5000(benchmark::State& s) { ListPage(s, 5000); }
void BM_DirectPage5000(benchmark::State& s) { DirectPage(s, 5000); }

void BM_LineUps(benchmark::State& state) {
  sql::DB& db = *Filled().db;
  service::TeamQuery q;
  q.player = kName;
  Timed(state, "ours line-ups", [&] {
    if (service::FindPlayerTeams(db, q).empty()) std::abort();
  });
}

void BM_DirectLineUps(benchmark::State& state) {
  sqlite3* db = Direct();
  const std::string pattern = std::string("%") + kName + "%";
  const std::string attack =
      "SELECT attack_name AS player_name, COALESCE(attack_union_name, '') AS union_name, battle_id, "
      "attack_hero1_id, attack_hero2_id, attack_hero3_id, attack_hero1_level, attack_hero2_level, "
      "attack_hero3_level, attack_hero1_star, attack_hero2_star, attack_hero3_star, attack_total_star, attack_hp, "
      "COALESCE(all_skill_info, ''), 'attack', time, attacker_gear_info, attack_hero_type, attack_idu, "
      "COALESCE(wid, ''), COALESCE(wid_name, '') FROM battle_report WHERE npc = 0 AND attack_name LIKE ? "
      "ORDER BY time DESC LIMIT 300";
  const std::string defend =
      "SELECT defend_name AS player_name, COALESCE(defend_union_name, '') AS union_name, battle_id, "
      "defend_hero1_id, defend_hero2_id, defend_hero3_id, defend_hero1_level, defend_hero2_level, "
      "defend_hero3_level, defend_hero1_star, defend_hero2_star, defend_hero3_star, defend_total_star, defend_hp, "
      "'', 'defend', time, defender_gear_info, defend_hero_type, defend_idu, "
      "COALESCE(wid, ''), COALESCE(wid_name, '') FROM battle_report WHERE npc = 0 AND defend_name LIKE ? "
      "ORDER BY time DESC LIMIT 300";
  Timed(state, "direct line-ups", [&] {
    Drain(db, "SELECT 1 FROM battle_report LIMIT 1");
    if (Drain(db, attack, pattern.c_str()) == 0) std::abort();
    Drain(db, defend, pattern.c_str());
  });
}

BENCHMARK(BM_DirectPage1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ListPage1)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectPage5000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_ListPage5000)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_DirectLineUps)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_LineUps)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const char* what : {"page 1", "page 5000", "line-ups"}) {
    const double ours = g_best["ours " + std::string(what)], direct = g_best["direct " + std::string(what)];
    if (ours > 0 && direct > 0) {
      std::printf("battle reports %s / direct sqlite3: %.2f (ours %.2f ms, direct %.2f ms; target <= 2.00)\n", what,
                  ours / direct, ours * 1000, direct * 1000);
    }
  }
  sqlite3_close(Direct());
  Filled().db->Close();
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
