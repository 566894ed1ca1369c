// The land-record download of 100,000 records through the real route over loopback, against writing the same
// cells with libxlsxwriter directly (constant memory, a file read back) in the same run. Prints the ratio of the
// two times and the peak resident size during the download above the size before it.
#include <benchmark/benchmark.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "common/timeutil.h"
#include "database/system_db.h"
#include "http/export_text.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int kRecords = 100000;
constexpr int kMembers = 1000;

struct Source {
  fs::path dir;
  sql::DBPtr db;
  std::vector<model::LandRecord> rows;  // in the order of the download
};

Source& Filled() {
  static Source src = [] {
    Source s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-land-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    auto db = database::openSQLiteDB((s.dir / "game.db").string());
    if (!db || !orm::MigrateAll<model::TeamUser, model::LandRecord>(**db)) std::abort();
    s.db = *db;
    std::vector<model::TeamUser> members(kMembers);
    for (int i = 0; i < kMembers; ++i) {
      members[i].Id = i + 1;
      members[i].Name = "成员" + std::to_string(i + 1);
      members[i].Group = "组" + std::to_string(i % 10);
    }
    std::vector<model::LandRecord> rows(kRecords);
    for (int i = 0; i < kRecords; ++i) {
      auto& r = rows[i];
      r.PlayerId = i % kMembers + 1;
      r.PlayerName = members[i % kMembers].Name;
      r.LandPos = (100 + i % 1400) * 10000 + i % 1500;
      r.LandName = "土地" + std::to_string(i % 9 + 1) + "级";
      r.LandLevel = i % 9 + 1;
      r.AttackTime = 1700000000 + i;
      r.BattleId = i + 1;
      r.IsSuccess = i % 3 != 0;
      r.DefenderName = "守方" + std::to_string(i % 777);
    }
    auto st = s.db->Transaction([&](sql::Executor& tx) -> common::Status {
      if (auto a = orm::InsertMany(tx, members); !a) return a;
      return orm::InsertMany(tx, rows);
    });
    if (!st) std::abort();
    auto read = orm::Find<model::LandRecord>(*s.db, orm::Query().Order("attack_time DESC"));
    if (!read) std::abort();
    s.rows = std::move(*read);
    return s;
  }();
  return src;
}

double g_ours = 0, g_direct = 0;
int64_t g_peak_above_idle_kib = 0;

void BM_LandExport(benchmark::State& state) {
  Source& src = Filled();
  bench::RouteService service(src.db, http::handle::land::RegisterRoutes);
  double best = 0;
  for (auto _ : state) {
    state.PauseTiming();
    { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from now
    const int64_t idle = bench::StatusKiB("VmRSS:");
    state.ResumeTiming();
    auto t0 = std::chrono::steady_clock::now();
    const size_t bytes = service.Get("/v1/land/records/export");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (bytes == 0) return state.SkipWithError("the download failed");
    g_peak_above_idle_kib = std::max(g_peak_above_idle_kib, bench::StatusKiB("VmHWM:") - idle);
    if (best == 0 || secs < best) best = secs;
  }
  g_ours = best;
  state.counters["peak_above_idle_MiB"] = static_cast<double>(g_peak_above_idle_kib) / 1024;
}

// The same header and cells written straight into a constant-memory workbook, then read back as bytes.
void BM_DirectWriter(benchmark::State& state) {
  const Source& src = Filled();
  const std::string path = (src.dir / "direct.xlsx").string();
  double best = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    lxw_workbook_options opts{};
    opts.constant_memory = LXW_TRUE;
    lxw_workbook* wb = workbook_new_opt(path.c_str(), &opts);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "翻地记录");
    const char* headers[] = {"玩家名称", "土地位置", "土地名称", "土地等级", "结果", "防守方", "时间"};
    for (lxw_col_t c = 0; c < 7; ++c) worksheet_write_string(ws, 0, c, headers[c], nullptr);
    lxw_row_t row = 0;
    for (const auto& r : src.rows) {
      ++row;
      worksheet_write_string(ws, row, 0, r.PlayerName.c_str(), nullptr);
      worksheet_write_string(ws, row, 1, http::splitPos(r.LandPos).c_str(), nullptr);
      worksheet_write_string(ws, row, 2, r.LandName.c_str(), nullptr);
      worksheet_write_number(ws, row, 3, static_cast<double>(r.LandLevel), nullptr);
      worksheet_write_string(ws, row, 4, r.IsSuccess == 1 ? "成功" : "失败", nullptr);
      worksheet_write_string(ws, row, 5, r.DefenderName.c_str(), nullptr);
      worksheet_write_string(ws, row, 6, common::FormatDateTime(r.AttackTime).c_str(), nullptr);
    }
    if (workbook_close(wb) != LXW_NO_ERROR) return state.SkipWithError("workbook_close");
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    benchmark::DoNotOptimize(bytes.str().size());
    if (best == 0 || secs < best) best = secs;
  }
  g_direct = best;
}

BENCHMARK(BM_DirectWriter)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LandExport)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ours > 0 && g_direct > 0) {
    std::printf(
        "land-record export / direct libxlsxwriter: %.2f (ours %.0f ms, direct %.0f ms; %d records; target <= 2.00); "
        "peak resident size during the export %.1f MiB above idle (target < 150)\n",
        g_ours / g_direct, g_ours * 1000, g_direct * 1000, kRecords, static_cast<double>(g_peak_above_idle_kib) / 1024);
  }
  Filled().db->Close();
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
