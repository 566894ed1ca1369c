// The whole capture path for battle reports: a pcap file of command-92 frames (one report each) through the
// intake, frame handling, the decoding workers, the dispatcher and the parser into an SQLite game database,
// until every row is committed. The peer is sqlite3 itself inserting the same rows, read back with their types,
// into a copy of the table (same keys and indexes) in the same file under the same settings, committing after
// the same numbers of rows as the path did; and again in groups as large as the largest group commit.
// Prints rows per second of each and the ratios, per repetition (path and peer run back to back in each).
// Then a capture session's mix of member lists and battle reports through the same path into a game database, on
// SQLite and, when a server answers (REZO_TEST_MYSQL_PORT, REZO_TEST_MYSQL_PASSWORD), on MySQL: rows written per
// second, from the first frame until the last row is committed.
// Last, the parser alone storing battles whose positions came without their comma, each of which looks its
// place up among the reports already stored: reports per second over the whole run, and over its last fifth.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appcore/wiring.h"
#include "common/env.h"
#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "common/log.h"
#include "database/game_db.h"
#include "database/system_db.h"
#include "fixtures/frame_builder.h"
#include "fixtures/pcap_replay.h"
#include "fixtures/pcap_writer.h"
#include "fixtures/temp_dir.h"
#include "global/global.h"
#include "live_service.h"
#include "model/conn.h"
#include "parse/parsers.h"
#include "sql/db.h"

namespace {
using Clock = std::chrono::steady_clock;
using fixtures::Bytes;

constexpr int kReports = 20000;
constexpr int kClients = 4;
constexpr size_t kMss = 1448;

nlohmann::json Battle(int64_t i) {
  return {{"battle_id", 7000000000LL + i},
          {"attack_help_id", "help-" + std::to_string(i)},
          {"time", 1700000000 + i},
          {"wid", std::to_string(100 + i % 50) + "," + std::to_string(200 + i % 30)},
          {"wid_name", std::to_string(1 + i % 9) + "级地"},
          {"attack_name", "攻方" + std::to_string(i % 300)},
          {"attack_union_name", "同盟"},
          {"defend_name", "守方" + std::to_string(i % 200)},
          {"attack_advance", "x;5,1;4,1;3,1"},
          {"defend_advance", "3,1;4,1;5,1;x"},
          {"attack_all_hero_info", "101,50;201,49;301,48"},
          {"defend_all_hero_info", "401,45;402,44;403,43"},
          {"attack_hp", 10000 + i},
          {"defend_hp", 9000 + i},
          {"npc", 0},
          {"all_skill_info", std::string(96, 's')},
          {"result", 1}};
}

void WriteReports(const std::string& path) {
  fixtures::PcapWriter w(path, 1);
  auto bases = fixtures::ClientStreams(kClients);
  for (int i = 0; i < kReports; ++i) {
    auto& base = bases[static_cast<size_t>(i % kClients)];
    const Bytes frame = fixtures::ZlibFrame(92, nlohmann::json::array({nlohmann::json::array({Battle(i)})}).dump());
    for (const auto& seg : fixtures::Segments(base, frame, kMss))
      w.Write(fixtures::Packet(fixtures::Link::kEthernet, seg));
    base.seq += static_cast<uint32_t>(frame.size());
  }
}

void Silence() {
  static bool done = [] {
    static_cast<spdlog::sinks::dist_sink_mt&>(*common::Logger().sinks().front()).set_sinks({});
    return true;
  }();
  (void)done;
}

// The parser prints every report on the console: that output goes nowhere while the path runs.
class ConsoleToNull {
 public:
  ConsoleToNull() : saved_(::dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~ConsoleToNull() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// Seconds the capture path takes to store the file's frames in db, until settle (when given) returns.
double RunPath(const std::string& pcap, const sql::DBPtr& db, const std::function<void()>& settle) {
  model::SetConn(db);
  double secs = 0;
  {
    ConsoleToNull quiet;
    capture::DecodePool pool(appcore::ParseData);
    capture::FrameHandler handler({}, &pool);
    capture::Intake intake(handler, {});
    const auto t0 = Clock::now();
    (void)fixtures::ReplayPcapFile(pcap, "bench0", 8001, intake);
    pool.WaitIdle();
    if (settle) settle();
    secs = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  model::SetConn(nullptr);
  return secs;
}

int64_t Count(sqlite3* db, const std::string& table) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("SELECT COUNT(*) FROM " + table).c_str(), -1, &st, nullptr);
  int64_t n = sqlite3_step(st) == SQLITE_ROW ? sqlite3_column_int64(st, 0) : -1;
  sqlite3_finalize(st);
  return n;
}

// The path's commits as the engine sees them: every connection the process opens counts the rows inserted
// since its last commit, and each commit records that count. The peer then commits after the same counts.
struct CommitLog {
  std::mutex mu;
  bool on = false;
  std::vector<int64_t> groups;
  std::map<sqlite3*, int64_t> pending;
};

CommitLog& Commits() {
  static CommitLog log;
  return log;
}

int OnCommit(void* db) {
  auto& log = Commits();
  std::lock_guard lock(log.mu);
  if (!log.on) return 0;
  auto it = log.pending.find(static_cast<sqlite3*>(db));
  if (it != log.pending.end() && it->second > 0) log.groups.push_back(std::exchange(it->second, 0));
  return 0;
}

void OnUpdate(void* db, int op, const char*, const char* table, sqlite3_int64) {
  if (op != SQLITE_INSERT || std::string_view(table) != "battle_report") return;
  auto& log = Commits();
  std::lock_guard lock(log.mu);
  if (log.on) ++log.pending[static_cast<sqlite3*>(db)];
}

int WatchCommits(sqlite3* db, const char**, const sqlite3_api_routines*) {
  sqlite3_commit_hook(db, OnCommit, db);
  sqlite3_update_hook(db, OnUpdate, db);
  return SQLITE_OK;
}

std::string Pragma(sqlite3* db, const std::string& name) {
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, ("PRAGMA " + name).c_str(), -1, &st, nullptr);
  std::string v = sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0)
                      ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                      : "?";
  sqlite3_finalize(st);
  return v;
}

// The durable settings a writer of the file works under; the peer must match the path's.
std::string Settings(sqlite3* db) {
  return "journal_mode=" + Pragma(db, "journal_mode") + " synchronous=" + Pragma(db, "synchronous") +
         " page_size=" + Pragma(db, "page_size") + " wal_autocheckpoint=" + Pragma(db, "wal_autocheckpoint");
}

struct PeerRun {
  double rows_per_s = 0;
  std::string settings;
};

// sqlite3 alone: the rows the path stored, read back with their types, inserted again into an empty copy of
// the table (same keys and indexes, same file), committing after each group in `groups` (rows per commit).
// With savepoints, each row goes in a savepoint of its own inside the group, as each frame of the path does.
PeerRun PeerRowsPerSecond(const std::string& file, const std::vector<int64_t>& groups, bool savepoints = false) {
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
  PeerRun out{.settings = Settings(db)};
  std::vector<std::string> schema;
  sqlite3_stmt* ddl = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT sql FROM sqlite_master WHERE tbl_name = 'battle_report' AND sql IS NOT NULL "
                     "ORDER BY type DESC",
                     -1, &ddl, nullptr);
  while (sqlite3_step(ddl) == SQLITE_ROW) {
    std::string text = reinterpret_cast<const char*>(sqlite3_column_text(ddl, 0));
    for (size_t at = text.find("battle"); at != std::string::npos; at = text.find("battle", at)) {
      text.replace(at, 6, "peer");
    }
    schema.push_back(std::move(text));
  }
  sqlite3_finalize(ddl);
  for (const auto& text : schema) sqlite3_exec(db, text.c_str(), nullptr, nullptr, nullptr);
  sqlite3_stmt* read = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM battle_report", -1, &read, nullptr);
  const int ncol = sqlite3_column_count(read);
  std::vector<std::vector<sqlite3_value*>> rows;
  while (sqlite3_step(read) == SQLITE_ROW) {
    auto& r = rows.emplace_back();
    for (int c = 0; c < ncol; ++c) r.push_back(sqlite3_value_dup(sqlite3_column_value(read, c)));
  }
  sqlite3_finalize(read);
  std::string sql = "INSERT INTO peer_report VALUES (";
  for (int c = 0; c < ncol; ++c) sql += c ? ",?" : "?";
  sql += ")";
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &ins, nullptr);
  // The path keeps its frames' savepoint journal in memory while a group is open.
  if (savepoints) sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
  sqlite3_stmt* open_frame = nullptr;
  sqlite3_stmt* close_frame = nullptr;
  sqlite3_prepare_v2(db, "SAVEPOINT frame", -1, &open_frame, nullptr);
  sqlite3_prepare_v2(db, "RELEASE frame", -1, &close_frame, nullptr);
  const auto step = [](sqlite3_stmt* st) {
    sqlite3_step(st);
    sqlite3_reset(st);
  };
  const auto t0 = Clock::now();
  size_t next = 0;
  for (size_t g = 0; next < rows.size(); ++g) {
    const auto n = g < groups.size() ? static_cast<size_t>(groups[g]) : rows.size() - next;
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    for (const size_t end = std::min(rows.size(), next + n); next < end; ++next) {
      if (savepoints) step(open_frame);
      for (int c = 0; c < ncol; ++c) sqlite3_bind_value(ins, c + 1, rows[next][static_cast<size_t>(c)]);
      sqlite3_step(ins);
      sqlite3_reset(ins);
      if (savepoints) step(close_frame);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(ins);
  sqlite3_finalize(open_frame);
  sqlite3_finalize(close_frame);
  for (auto& r : rows) {
    for (auto* v : r) sqlite3_value_free(v);
  }
  const int64_t stored = Count(db, "peer_report");
  sqlite3_exec(db, "DROP TABLE peer_report", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  out.rows_per_s = stored == static_cast<int64_t>(rows.size()) ? static_cast<double>(rows.size()) / secs : 0;
  return out;
}

// Each repetition runs the path, then the peer three times on the same file: in the path's own commits, in
// groups of the largest group the path may make, and in the path's commits with a savepoint per row (what the
// path's frames cost the engine beyond the rows, for reading the profile; not a peer to compare with). The ratio to the first is the figure; the machine's load
// moves both alike within one repetition, so read the ratios' median and spread, not the rates'.
void BM_CapturePathVsSqlite(benchmark::State& state) {
  Silence();
  global::ExVar.NeedGetBattleData = true;
  global::ExVar.SetNeedGetReport(false);
  static const bool watching = sqlite3_auto_extension(reinterpret_cast<void (*)()>(WatchCommits)) == SQLITE_OK;
  if (!watching) {
    state.SkipWithError("cannot watch the path's commits");
    return;
  }
  fixtures::TempDir dir;
  const std::string pcap = dir.File("reports.pcap");
  WriteReports(pcap);
  double path_rate = 0;
  int64_t stored = 0;
  PeerRun same, largest, framed;
  std::vector<int64_t> groups;
  std::string path_settings;
  for (auto _ : state) {
    const std::string file = dir.File("game.db");
    std::filesystem::remove(file);
    auto db = database::openSQLiteDB(file);
    if (!db || !database::runAutoMigrate(db->get(), "bench")) {
      state.SkipWithError("cannot open the game database");
      return;
    }
    {
      std::lock_guard lock(Commits().mu);
      Commits().on = true;
      Commits().groups.clear();
      Commits().pending.clear();
    }
    path_rate = kReports / RunPath(pcap, *db, [&] {
      // The settings of a pooled session of the path, read where its rows are written.
      auto mode = (*db)->Raw("PRAGMA journal_mode");
      auto sync = (*db)->Raw("PRAGMA synchronous");
      auto page = (*db)->Raw("PRAGMA page_size");
      auto ckpt = (*db)->Raw("PRAGMA wal_autocheckpoint");
      path_settings = "journal_mode=" + (mode ? mode->rows[0][0].AsText() : "?") +
                      " synchronous=" + (sync ? sync->rows[0][0].AsText() : "?") +
                      " page_size=" + (page ? page->rows[0][0].AsText() : "?") +
                      " wal_autocheckpoint=" + (ckpt ? ckpt->rows[0][0].AsText() : "?");
    });
    (*db)->Close();
    {
      std::lock_guard lock(Commits().mu);
      Commits().on = false;
      groups = Commits().groups;
    }
    sqlite3* check = nullptr;
    sqlite3_open(file.c_str(), &check);
    stored = Count(check, "battle_report");
    sqlite3_close(check);
    same = PeerRowsPerSecond(file, groups);
    largest = PeerRowsPerSecond(file, std::vector<int64_t>(kReports, sql::kGroupMaxFrames));
    framed = PeerRowsPerSecond(file, groups, true);
    if (same.settings != path_settings) {
      return state.SkipWithError(("the peer writes under other settings: " + same.settings + " against " +
                                  path_settings)
                                     .c_str());
    }
  }
  int64_t in_groups = 0;
  for (auto n : groups) in_groups += n;
  state.SetLabel(path_settings);
  state.counters["reports_stored"] = static_cast<double>(stored);
  state.counters["commits"] = static_cast<double>(groups.size());
  state.counters["rows_per_commit"] = groups.empty() ? 0 : static_cast<double>(in_groups) / groups.size();
  state.counters["path_rows_per_s"] = path_rate;
  state.counters["sqlite_rows_per_s"] = same.rows_per_s;
  state.counters["path_vs_sqlite"] = same.rows_per_s > 0 ? path_rate / same.rows_per_s : 0;
  state.counters["sqlite_256_rows_per_s"] = largest.rows_per_s;
  state.counters["path_vs_sqlite_256"] = largest.rows_per_s > 0 ? path_rate / largest.rows_per_s : 0;
  state.counters["sqlite_savepoints_rows_per_s"] = framed.rows_per_s;
}

BENCHMARK(BM_CapturePathVsSqlite)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

constexpr int kFrames = 10000;
constexpr int kListEvery = 4;  // every fourth frame is a member list
constexpr int kMembers = 10;
constexpr int kLists = kFrames / kListEvery;
constexpr int kMixReports = kFrames - kLists;
constexpr int64_t kBattleIds = 1000000;  // the mix's battles are not the first benchmark's

// List k holds members k+1 .. k+kMembers: one leave and one join from the list before.
nlohmann::json MemberList(int k) {
  nlohmann::json rows = nlohmann::json::array();
  for (int i = 0; i < kMembers; ++i) {
    const int64_t id = 200000 + k + i;
    nlohmann::json row = nlohmann::json::array();
    for (int c = 0; c < 31; ++c) row.push_back(0);
    row[0] = id;
    row[1] = "玩家" + std::to_string(id);
    row[8] = 1000 + id;
    row[10] = id % 50;
    row[13] = "组" + std::to_string(id % 5);
    rows.push_back(row);
  }
  return rows;
}

// Rows the session writes: each report, each list's members and snapshots, and its join and leave (the first
// list joins all).
int64_t RowsWritten() { return kMixReports + int64_t{kLists} * 2 * kMembers + kMembers + int64_t{kLists - 1} * 2; }

// With live_battles, the battles are those of the live sessions (bench/live_service.h): most positions are numbers,
// so that the battles look their positions up and the siege-report parser can read them.
void WriteSession(const std::string& path, bool live_battles = false) {
  fixtures::PcapWriter w(path, 1);
  auto bases = fixtures::ClientStreams(kClients);
  std::mt19937_64 rng(7);
  int lists = 0, reports = 0;
  const auto battle = [&](int64_t i) {
    return live_battles ? bench::Battle(i, kBattleIds + i, rng) : nlohmann::json::array({Battle(kBattleIds + i)});
  };
  for (int i = 0; i < kFrames; ++i) {
    auto& base = bases[static_cast<size_t>(i % kClients)];
    const Bytes frame = i % kListEvery == 0 ? fixtures::ZlibFrame(103, MemberList(lists++).dump())
                                            : fixtures::ZlibFrame(92, nlohmann::json::array({battle(reports++)}).dump());
    for (const auto& seg : fixtures::Segments(base, frame, kMss)) {
      w.Write(fixtures::Packet(fixtures::Link::kEthernet, seg));
    }
    base.seq += static_cast<uint32_t>(frame.size());
  }
}

sql::MySQLParams Server(const std::string& schema) {
  return {.host = "127.0.0.1",
          .port = std::atoi(common::env::GetOr("REZO_TEST_MYSQL_PORT", "3306").c_str()),
          .user = "root",
          .password = common::env::GetOr("REZO_TEST_MYSQL_PASSWORD", "rezo-test-pw"),
          .database = schema,
          .connect_timeout_s = 3};
}

common::Result<sql::DBPtr> OpenGameDB(bool mysql, const fixtures::TempDir& dir, int run) {
  if (!mysql) return database::openSQLiteDB(dir.File("game-" + std::to_string(run) + ".db"));
  const std::string schema = "rezo_bench_mix_" + std::to_string(::getpid()) + "_" + std::to_string(run);
  auto server = sql::DB::OpenMySQL(Server(""));
  if (!server) return common::Fail(server.error());
  if (auto st = (*server)->Exec("CREATE DATABASE `" + schema + "`"); !st) return common::Fail(st.error());
  (*server)->Close();
  sql::OpenOptions opts;
  opts.max_sessions = database::kGameDBSessions;
  return sql::DB::OpenMySQL(Server(schema), opts);
}

void DropGameDB(bool mysql, const sql::DBPtr& db) {
  if (!mysql) return;
  auto schema = db->Describe().substr(db->Describe().rfind('/') + 1);
  db->Close();
  if (auto server = sql::DB::OpenMySQL(Server(""))) (void)(*server)->Exec("DROP DATABASE `" + schema + "`");
}

void SessionMix(benchmark::State& state, bool live) {
  const bool mysql = state.range(0) == 1;
  Silence();
  global::ExVar.NeedGetBattleData = true;
  global::ExVar.SetNeedGetReport(live);
  fixtures::TempDir dir;
  const std::string pcap = dir.File("session.pcap");
  WriteSession(pcap, live);
  double rate = 0;
  int64_t reports = 0, members = 0, siege = 0;
  int run = 0;
  for (auto _ : state) {
    auto db = OpenGameDB(mysql, dir, run++);
    if (!db || !database::runAutoMigrate(db->get(), "bench")) {
      state.SkipWithError(db ? "cannot migrate the game database" : db.error().message().c_str());
      return;
    }
    const double secs = RunPath(pcap, *db, [&] {
      auto n = (*db)->Raw("SELECT COUNT(*) FROM `battle_report`");  // commits what is still open
      reports = n && !n->rows.empty() ? n->rows[0][0].AsInt() : -1;
    });
    auto m = (*db)->Raw("SELECT COUNT(*) FROM `team_user`");
    members = m && !m->rows.empty() ? m->rows[0][0].AsInt() : -1;
    auto r = (*db)->Raw("SELECT COUNT(*) FROM `reports`");
    siege = r && !r->rows.empty() ? r->rows[0][0].AsInt() : -1;
    rate = static_cast<double>(RowsWritten() + std::max<int64_t>(siege, 0)) / secs;
    DropGameDB(mysql, *db);
    (*db)->Close();
  }
  state.counters["rows_per_s"] = rate;
  state.counters["reports_stored"] = static_cast<double>(reports);
  state.counters["members_stored"] = static_cast<double>(members);
  if (live) state.counters["siege_reports_stored"] = static_cast<double>(siege);
  state.SetLabel(mysql ? "mysql" : "sqlite");
}

void BM_SessionMix(benchmark::State& state) { SessionMix(state, false); }

BENCHMARK(BM_SessionMix)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

// The mix as the live service stores it: the live sessions' battles, and the siege-report switch on, as the
// service starts, so that each battle list is also stored as siege reports (rows counted as stored).
void BM_LiveSessionMix(benchmark::State& state) { SessionMix(state, true); }

BENCHMARK(BM_LiveSessionMix)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

constexpr int kRunTogether = 20000;
constexpr int kPerPayload = 50;

// Payload k: battles with five-digit positions of 2,000 places, none of which ever came in comma form.
std::string RunTogetherPayload(int k) {
  nlohmann::json items = nlohmann::json::array();
  for (int i = k * kPerPayload; i < (k + 1) * kPerPayload; ++i) {
    nlohmann::json b = {{"battle_id", 5000000 + i},
                        {"time", 1700000000 + i},
                        {"wid", std::to_string(10000 + i % 80000)},
                        {"wid_name", "place-" + std::to_string(i % 2000)},
                        {"attack_name", "a" + std::to_string(i % 300)},
                        {"defend_name", "d" + std::to_string(i % 400)},
                        {"result", 1}};
    items.push_back(nlohmann::json::array({b}));
  }
  return items.dump();
}

void BM_RunTogetherPositions(benchmark::State& state) {
  Silence();
  fixtures::TempDir dir;
  std::vector<std::string> payloads;
  for (int k = 0; k < kRunTogether / kPerPayload; ++k) payloads.push_back(RunTogetherPayload(k));
  double rate = 0, last_rate = 0;
  int64_t run = 0;
  for (auto _ : state) {
    auto db = database::openSQLiteDB(dir.File("together-" + std::to_string(run++) + ".db"));
    if (!db || !database::runAutoMigrate(db->get(), "bench")) {
      state.SkipWithError("cannot open the game database");
      return;
    }
    const size_t last_fifth = payloads.size() * 4 / 5;
    auto start = Clock::now(), tail = start;
    {
      ConsoleToNull quiet;
      for (size_t k = 0; k < payloads.size(); ++k) {
        if (k == last_fifth) tail = Clock::now();
        parse::parseBattleData(payloads[k], *db);
      }
    }
    auto end = Clock::now();
    rate = kRunTogether / std::chrono::duration<double>(end - start).count();
    last_rate = (kRunTogether / 5) / std::chrono::duration<double>(end - tail).count();
    (*db)->Close();
  }
  state.counters["reports_per_s"] = rate;
  state.counters["last_fifth_reports_per_s"] = last_rate;
}

BENCHMARK(BM_RunTogetherPositions)->Iterations(1)->Repetitions(9)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
