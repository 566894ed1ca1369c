// Backup export and import as a user gets them: the export route streamed into a file, that file uploaded to
// the import route, over loopback against the real router and system database. Paired with sqlite3's own
// ".dump" of the same game database and its replay into a new file, run after run; prints the ratios.
// With BACKUP_BENCH_RESIDENT=1 it also measures the resident size around an export of 1,000,000 battle
// reports and an import of a file just under the upload cap. With BACKUP_BENCH_LARGE=1 it exports a database of a
// few hundred large chat lines to a backup over 256 MiB (the old upload cap), imports it and compares the row counts.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/StreamCopier.h>
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/env.h"
#include "config/config.h"
#include "database/game_db.h"
#include "database/naming.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/game_data.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/server.h"
#include "model/game_records.h"
#include "model/system_records.h"
#include "service/runtime_log.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 100000;
constexpr int kPairs = 3;
constexpr int kResidentReports = 1000000;
constexpr size_t kUploadCap = 256u << 20;
constexpr int kLargeLines = 300;
constexpr size_t kLargeLineBytes = 1u << 20;
constexpr uint64_t kOwner = 1;
constexpr const char* kBoundary = "BenchBoundary";

double Secs(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Resident size of this process in MiB (VmRSS).
double ResidentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The highest resident size seen while it lives.
class PeakSampler {
 public:
  PeakSampler()
      : thread_([this] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), ResidentMiB());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~PeakSampler() { Stop(); }
  double Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

struct Site {
  fs::path dir;
  std::unique_ptr<http::Server> server;
  std::string sid;
};

// A system database in a temp folder, the real router on a free port, and a signed-in owner; made once.
Site& TheSite() {
  static Site site = [] {
    Site s;
    s.dir = fs::temp_directory_path() / ("rezo-bench-backup-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    common::env::Set("VELK_LOG_PATH", (s.dir / "bench.log").string());
    service::InitRuntimeLog();
    auto cfg = std::make_shared<config::Config>();
    cfg->Database.Driver = "sqlite";
    cfg->Database.Path = (s.dir / "system.db").string();
    config::SetAppConfig(cfg);
    auto sys = database::openSQLiteDB(cfg->Database.Path);
    if (!sys || !database::MigrateSystemDB(**sys)) std::abort();
    database::SetSystemDB(*sys);
    model::User u;
    u.ID = kOwner;
    u.Username = "bench";
    u.Role = "user";
    u.Status = 1;
    if (!orm::Insert(**sys, u)) std::abort();
    http::middleware::InstallDatabaseAccessBackend();
    s.sid = http::middleware::generateSessionID();
    http::middleware::SetSession(s.sid, {{http::middleware::kSessionUserID, kOwner}});
    auto server = http::Server::Listen("0", http::NewRouter());
    if (!server) std::abort();
    s.server = std::move(*server);
    return s;
  }();
  return site;
}

struct Source {
  uint64_t id = 0;
  std::string file;  // its SQLite file
};

// A game database holding n battle reports, checkpointed so both sides read one file.
Source Filled(const std::string& name, int n) {
  (void)TheSite();
  auto rec = database::CreateGameDatabase(name, "", "S1", "", "盟", "X1", kOwner);
  if (!rec) std::abort();
  auto db = database::GetGameDB(rec->Name);
  if (!db) std::abort();
  constexpr int kBatch = 50000;
  std::vector<model::BattleReport> rows;
  for (int start = 0; start < n; start += kBatch) {
    rows.clear();
    for (int i = start; i < std::min(n, start + kBatch); ++i) rows.push_back(fixtures::MakeBattleReport(i));
    if (!(*db)->Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, rows); })) std::abort();
  }
  (void)(*db)->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  return {rec->ID, database::sqliteGameDBPath(rec->DBName)};
}

std::unique_ptr<Poco::Net::HTTPClientSession> Session() {
  auto s = std::make_unique<Poco::Net::HTTPClientSession>("127.0.0.1", TheSite().server->Port());
  s->setTimeout(Poco::Timespan(1800, 0));
  return s;
}

// GET .../export into a file; false unless the reply is 200.
bool ExportToFile(uint64_t id, const fs::path& file) {
  auto s = Session();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, "/v1/databases/" + std::to_string(id) + "/export",
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.set("X-Session-ID", TheSite().sid);
  s->sendRequest(req);
  Poco::Net::HTTPResponse resp;
  std::istream& in = s->receiveResponse(resp);
  std::ofstream out(file, std::ios::binary);
  Poco::StreamCopier::copyStream(in, out, 1 << 20);
  return resp.getStatus() == Poco::Net::HTTPResponse::HTTP_OK && out.good();
}

// POST .../import of a file as the multipart field "file"; the new database's id, or 0.
uint64_t ImportFile(const fs::path& file) {
  const std::string head = std::string("--") + kBoundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"backup.json\"\r\n"
                           "Content-Type: application/json\r\n\r\n";
  const std::string tail = std::string("\r\n--") + kBoundary + "--\r\n";
  auto s = Session();
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_POST, "/v1/databases/import",
                             Poco::Net::HTTPMessage::HTTP_1_1);
  req.set("X-Session-ID", TheSite().sid);
  req.setContentType(std::string("multipart/form-data; boundary=") + kBoundary);
  req.setContentLength64(static_cast<Poco::Int64>(head.size() + fs::file_size(file) + tail.size()));
  std::ostream& out = s->sendRequest(req);
  out << head;
  std::ifstream in(file, std::ios::binary);
  Poco::StreamCopier::copyStream(in, out, 1 << 20);
  out << tail;
  Poco::Net::HTTPResponse resp;
  std::istream& body = s->receiveResponse(resp);
  std::string text;
  Poco::StreamCopier::copyToString(body, text);
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (resp.getStatus() != Poco::Net::HTTPResponse::HTTP_OK || j.is_discarded()) {
    std::fprintf(stderr, "import failed: %s\n", text.substr(0, 300).c_str());
    return 0;
  }
  return j["data"].value("id", uint64_t{0});
}

// An import of a file with its time and the resident size before and at its peak; the file is removed after.
struct TimedImport {
  uint64_t id = 0;
  double secs = 0, before = 0, peak = 0;
};
TimedImport ImportTimed(const fs::path& file) {
  TimedImport out;
  out.before = ResidentMiB();
  PeakSampler peak;
  const auto t0 = Clock::now();
  out.id = ImportFile(file);
  out.secs = Secs(t0, Clock::now());
  out.peak = peak.Stop();
  fs::remove(file);
  return out;
}

std::vector<double> g_ratios;
double g_route_best = 0, g_sqlite_best = 0;
size_t g_file_bytes = 0, g_dump_bytes = 0;

// Each pair: the routes' export and import, then sqlite3's dump and replay of the same database.
void BM_BackupRoutesPairedWithSQLite(benchmark::State& state) {
  const Source src = Filled("bench-source", kReports);
  const fs::path dir = TheSite().dir;
  const fs::path file = dir / "backup.json", dump = dir / "dump.sql", replay = dir / "replay.db";
  for (auto _ : state) {
    for (int pair = 0; pair < kPairs; ++pair) {
      auto t0 = Clock::now();
      if (!ExportToFile(src.id, file)) {
        state.SkipWithError("export failed");
        return;
      }
      auto t1 = Clock::now();
      const uint64_t copy = ImportFile(file);
      auto t2 = Clock::now();
      if (copy == 0) {
        state.SkipWithError("import failed");
        return;
      }
      g_file_bytes = fs::file_size(file);
      (void)database::DeleteGameDatabase(copy, kOwner, false);
      fs::remove(file);

      fs::remove(replay);
      auto t3 = Clock::now();
      std::string cmd = "sqlite3 '" + src.file + "' .dump > '" + dump.string() + "' && sqlite3 '" + replay.string() +
                        "' < '" + dump.string() + "'";
      if (std::system(cmd.c_str()) != 0) {
        state.SkipWithError("sqlite3 failed");
        return;
      }
      auto t4 = Clock::now();
      g_dump_bytes = fs::file_size(dump);
      fs::remove(replay);
      fs::remove(dump);

      const double route = Secs(t0, t2), sqlite = Secs(t3, t4);
      std::printf("pair %d: export %.0f ms, import %.0f ms, routes %.0f ms; sqlite3 %.0f ms; ratio %.2f\n", pair + 1,
                  Secs(t0, t1) * 1000, Secs(t1, t2) * 1000, route * 1000, sqlite * 1000, route / sqlite);
      g_ratios.push_back(route / sqlite);
      if (g_route_best == 0 || route < g_route_best) g_route_best = route;
      if (g_sqlite_best == 0 || sqlite < g_sqlite_best) g_sqlite_best = sqlite;
    }
  }
  state.counters["backup_MiB"] = static_cast<double>(g_file_bytes) / (1 << 20);
  state.counters["dump_MiB"] = static_cast<double>(g_dump_bytes) / (1 << 20);
}

// Resident size around an export of a million battle reports and an import of a file just under the cap.
void BM_ResidentSize(benchmark::State& state) {
  const fs::path dir = TheSite().dir;
  for (auto _ : state) {
    const Source big = Filled("bench-million", kResidentReports);
    const fs::path file = dir / "million.json";
    const double idle = ResidentMiB();
    PeakSampler export_peak;
    auto t0 = Clock::now();
    if (!ExportToFile(big.id, file)) {
      state.SkipWithError("export failed");
      return;
    }
    const double export_secs = Secs(t0, Clock::now());
    const double peak_export = export_peak.Stop();
    const double after_export = ResidentMiB();
    const size_t million_bytes = fs::file_size(file);
    fs::remove(file);
    (void)database::DeleteGameDatabase(big.id, kOwner, false);

    // As many reports as keep the file under the cap, from the bytes per report just measured.
    const int fit = static_cast<int>(static_cast<double>(kUploadCap - (1 << 20)) /
                                     (static_cast<double>(million_bytes) / kResidentReports));
    const Source near_cap = Filled("bench-near-cap", fit);
    if (!ExportToFile(near_cap.id, file) || fs::file_size(file) >= kUploadCap) {
      state.SkipWithError("no file under the cap");
      return;
    }
    const size_t upload_bytes = fs::file_size(file);
    const TimedImport imported = ImportTimed(file);
    const uint64_t copy = imported.id;
    const double before_import = imported.before, import_secs = imported.secs, peak_import = imported.peak;
    const double after_import = ResidentMiB();
    if (copy == 0) {
      state.SkipWithError("import failed");
      return;
    }
    (void)database::DeleteGameDatabase(copy, kOwner, false);
    (void)database::DeleteGameDatabase(near_cap.id, kOwner, false);
    std::printf(
        "resident MiB: export of %d reports (%.1f MiB, %.1f s): idle %.0f, peak %.0f (+%.0f), after %.0f\n"
        "resident MiB: import of %.1f MiB (%d reports, %.1f s): before %.0f, peak %.0f (+%.0f), after %.0f\n",
        kResidentReports, static_cast<double>(million_bytes) / (1 << 20), export_secs, idle, peak_export,
        peak_export - idle, after_export, static_cast<double>(upload_bytes) / (1 << 20), fit, import_secs,
        before_import, peak_import, peak_import - before_import, after_import);
  }
}

// A backup over the old cap of 256 MiB, exported and imported whole through the routes.
void BM_OverTheOldCap(benchmark::State& state) {
  const fs::path dir = TheSite().dir;
  for (auto _ : state) {
    auto rec = database::CreateGameDatabase("bench-large", "", "S1", "", "盟", "X1", kOwner);
    if (!rec) std::abort();
    auto db = database::GetGameDB(rec->Name);
    if (!db) std::abort();
    std::vector<model::ChatMessage> lines(kLargeLines);
    for (int i = 0; i < kLargeLines; ++i) {
      lines[i].MsgId = i + 1;
      lines[i].Content = std::string(kLargeLineBytes, static_cast<char>('a' + i % 26));
    }
    if (!(*db)->Transaction([&](sql::Executor& tx) { return orm::InsertMany(tx, lines); })) std::abort();
    lines.clear();
    const fs::path file = dir / "large.json";
    auto t0 = Clock::now();
    if (!ExportToFile(rec->ID, file)) {
      state.SkipWithError("export failed");
      return;
    }
    const double export_secs = Secs(t0, Clock::now());
    const size_t bytes = fs::file_size(file);
    const TimedImport imported = ImportTimed(file);
    const uint64_t copy = imported.id;
    const double before_import = imported.before, import_secs = imported.secs, peak_import = imported.peak;
    if (copy == 0) {
      state.SkipWithError("import failed");
      return;
    }
    auto copy_rec = database::GetGameDatabaseByID(copy);
    if (!copy_rec) std::abort();
    auto copy_db = database::GetGameDB((*copy_rec)["name"].get<std::string>());
    if (!copy_db) std::abort();
    const int64_t rows = *orm::Count<model::ChatMessage>(**db), copied = *orm::Count<model::ChatMessage>(**copy_db);
    std::printf(
        "backup of %d chat lines of %zu bytes: %.1f MiB (over 256 MiB: %s), export %.1f s, import %.1f s, "
        "import resident before %.0f MiB, peak %.0f MiB; rows %lld, imported %lld (%s)\n",
        kLargeLines, kLargeLineBytes, static_cast<double>(bytes) / (1 << 20), bytes > kUploadCap ? "yes" : "no",
        export_secs, import_secs, before_import, peak_import, static_cast<long long>(rows),
        static_cast<long long>(copied), rows == copied && bytes > kUploadCap ? "equal" : "FAILED");
    if (rows != copied || bytes <= kUploadCap) state.SkipWithError("the large backup did not come back whole");
    (void)database::DeleteGameDatabase(copy, kOwner, false);
    (void)database::DeleteGameDatabase(rec->ID, kOwner, false);
  }
}

BENCHMARK(BM_BackupRoutesPairedWithSQLite)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (common::env::Get("BACKUP_BENCH_RESIDENT") == "1") {
    benchmark::RegisterBenchmark("BM_ResidentSize", BM_ResidentSize)->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  if (common::env::Get("BACKUP_BENCH_LARGE") == "1") {
    benchmark::RegisterBenchmark("BM_OverTheOldCap", BM_OverTheOldCap)->Unit(benchmark::kMillisecond)->Iterations(1);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!g_ratios.empty()) {
    // The machine's load beside the figures: the pairs share it, the absolute times do not.
    std::ifstream load("/proc/loadavg");
    std::string avg;
    std::getline(load, avg);
    std::printf("load average: %s\n", avg.c_str());
    std::vector<double> r = g_ratios;
    std::sort(r.begin(), r.end());
    std::printf(
        "backup routes (export to a file, import of that file) / sqlite3 .dump+replay, paired: min %.2f, median "
        "%.2f, max %.2f (best: routes %.0f ms, %.1f MiB; sqlite3 %.0f ms, %.1f MiB; %d battle reports; target "
        "<= 2.00)\n",
        r.front(), r[r.size() / 2], r.back(), g_route_best * 1000, static_cast<double>(g_file_bytes) / (1 << 20),
        g_sqlite_best * 1000, static_cast<double>(g_dump_bytes) / (1 << 20), kReports);
  }
  TheSite().server.reset();
  database::ResetGameDBPool();
  database::SetSystemDB(nullptr);
  std::error_code ec;
  fs::remove_all(TheSite().dir, ec);
  return 0;
}
