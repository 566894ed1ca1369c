// A capture session's mix of member lists and battle reports through the whole capture path (intake, frame
// handling, the decoding workers, the dispatcher, the parsers) into a game database, on SQLite and, when a server
// answers (REZO_TEST_MYSQL_PORT, REZO_TEST_MYSQL_PASSWORD), on MySQL. Prints the rows written per second, from the
// first frame until the last row is committed.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spdlog/sinks/dist_sink.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "appcore/wiring.h"
#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "common/env.h"
#include "common/log.h"
#include "database/game_db.h"
#include "database/system_db.h"
#include "fixtures/frame_builder.h"
#include "fixtures/pcap_replay.h"
#include "fixtures/pcap_writer.h"
#include "fixtures/temp_dir.h"
#include "global/global.h"
#include "model/conn.h"
#include "sql/db.h"

namespace {
using Clock = std::chrono::steady_clock;
using fixtures::Bytes;

constexpr int kFrames = 10000;
constexpr int kListEvery = 4;  // every fourth frame is a member list
constexpr int kMembers = 10;
constexpr int kClients = 4;
constexpr size_t kMss = 1448;
constexpr int kLists = kFrames / kListEvery;
constexpr int kReports = kFrames - kLists;

nlohmann::json Battle(int64_t i) {
  return {{"battle_id", 8000000000LL + i},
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
int64_t RowsWritten() { return kReports + int64_t{kLists} * 2 * kMembers + kMembers + int64_t{kLists - 1} * 2; }

void WriteSession(const std::string& path) {
  fixtures::PcapWriter w(path, 1);
  auto bases = fixtures::ClientStreams(kClients);
  int lists = 0, reports = 0;
  for (int i = 0; i < kFrames; ++i) {
    auto& base = bases[static_cast<size_t>(i % kClients)];
    const Bytes frame =
        i % kListEvery == 0
            ? fixtures::ZlibFrame(103, MemberList(lists++).dump())
            : fixtures::ZlibFrame(92, nlohmann::json::array({nlohmann::json::array({Battle(reports++)})}).dump());
    for (const auto& seg : fixtures::Segments(base, frame, kMss)) {
      w.Write(fixtures::Packet(fixtures::Link::kEthernet, seg));
    }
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

// The parsers print every report on the console: that output goes nowhere while the path runs.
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

sql::MySQLParams Server(const std::string& schema) {
  sql::MySQLParams p;
  p.host = "127.0.0.1";
  p.port = std::atoi(common::env::GetOr("REZO_TEST_MYSQL_PORT", "3306").c_str());
  p.user = "root";
  p.password = common::env::GetOr("REZO_TEST_MYSQL_PASSWORD", "rezo-test-pw");
  p.database = schema;
  p.connect_timeout_s = 3;
  return p;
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

void BM_SessionMix(benchmark::State& state) {
  const bool mysql = state.range(0) == 1;
  Silence();
  global::ExVar.NeedGetBattleData = true;
  global::ExVar.SetNeedGetReport(false);
  fixtures::TempDir dir;
  const std::string pcap = dir.File("session.pcap");
  WriteSession(pcap);
  double rate = 0;
  int64_t reports = 0, members = 0;
  int run = 0;
  for (auto _ : state) {
    auto db = OpenGameDB(mysql, dir, run++);
    if (!db || !database::runAutoMigrate(db->get(), "bench")) {
      state.SkipWithError(db ? "cannot migrate the game database" : db.error().message().c_str());
      return;
    }
    model::SetConn(*db);
    {
      ConsoleToNull quiet;
      capture::DecodePool pool(appcore::ParseData);
      capture::FrameHandler handler({}, &pool);
      capture::Intake intake(handler, {});
      const auto t0 = Clock::now();
      (void)fixtures::ReplayPcapFile(pcap, "bench0", 8001, intake);
      pool.WaitIdle();
      auto n = (*db)->Raw("SELECT COUNT(*) FROM `battle_report`");  // commits what is still open
      rate = static_cast<double>(RowsWritten()) / std::chrono::duration<double>(Clock::now() - t0).count();
      reports = n && !n->rows.empty() ? n->rows[0][0].AsInt() : -1;
    }
    model::SetConn(nullptr);
    auto m = (*db)->Raw("SELECT COUNT(*) FROM `team_user`");
    members = m && !m->rows.empty() ? m->rows[0][0].AsInt() : -1;
    DropGameDB(mysql, *db);
    (*db)->Close();
  }
  state.counters["rows_per_s"] = rate;
  state.counters["reports_stored"] = static_cast<double>(reports);
  state.counters["members_stored"] = static_cast<double>(members);
  state.SetLabel(mysql ? "mysql" : "sqlite");
}

BENCHMARK(BM_SessionMix)->Arg(0)->Arg(1)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
