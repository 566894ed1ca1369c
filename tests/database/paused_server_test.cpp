// A MySQL server that stops answering for a few seconds after the binding, as in a fail-over: the pool keeps the
// handle its writers use, the frames' writes wait for the server, and every list captured meanwhile is stored.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "appcore/wiring.h"
#include "capture/decode_pool.h"
#include "config/config.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/game_data.h"
#include "fixtures/log_capture.h"
#include "fixtures/run_command.h"
#include "fixtures/service_process.h"
#include "fixtures/system_db_env.h"
#include "global/global.h"
#include "model/game_records.h"
#include "parse/battle_report.h"
#include "sql/orm/orm.h"

namespace {
using namespace std::chrono_literals;
using testdb::Backend;

// The game databases on a server of this test's own, so stopping it stalls no other test; the registry stays on
// the shared one and answers while the game server is stopped.
class PausedServerTest : public testdb::SystemDBTest {
 protected:
  static void SetUpTestSuite() {
    folder_ = new fixtures::TempDir();
    port_ = fixtures::FreeLoopbackPort();
    auto r =
        fixtures::RunCommand(std::string(SOURCE_ROOT) + "/scripts/mariadb-start " +
                             fixtures::ShellQuote(folder_->Join("mariadb")) + " " + std::to_string(port_) + " 2>&1");
    if (r.status != 0) {
      why_ = "no private MariaDB: " + r.output;
      return;
    }
    // The port it printed last: another program may have taken the one asked for meanwhile.
    port_ = static_cast<uint16_t>(std::stoi(fixtures::LastLine(r.output)));
  }
  static void TearDownTestSuite() {
    (void)fixtures::RunCommand(std::string(SOURCE_ROOT) + "/scripts/mariadb-stop " +
                               fixtures::ShellQuote(folder_->Join("mariadb")) + " 2>&1");
    delete folder_;
    folder_ = nullptr;
  }
  void SetUp() override {
    if (!why_.empty()) GTEST_SKIP() << why_;
    SystemDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto cfg = std::make_shared<config::Config>(*config::AppConfig());
    cfg->Database.Port = port_;
    config::SetAppConfig(cfg);
  }
  static pid_t ServerPid() {
    std::ifstream in(folder_->Join("mariadb/mysqld.pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  static inline fixtures::TempDir* folder_ = nullptr;
  static inline std::string why_;
  static inline uint16_t port_ = 0;
};

// One command-92 list of battles first..first+n-1.
std::string Battles(int64_t first, int64_t n) {
  nlohmann::json battles = nlohmann::json::array();
  for (int64_t i = first; i < first + n; ++i) battles.push_back(nlohmann::json::array({fixtures::BattleObject(i), 7}));
  return fixtures::Compressed(battles);
}

TEST_P(PausedServerTest, ListsCapturedWhileTheServerIsStoppedAreStoredOnceItResumes) {
  auto rec = database::CreateGameDatabase(U("paused"), "", "", "", "", "", 1);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(database::GetGameDB(rec->Name));
  const std::string ip = "192.168.1.2";
  global::SetUserDBName(ip, rec->Name);  // the main book is bound: every frame asks the pool for this database
  const bool saved_battle = global::ExVar.NeedGetBattleData.load();
  global::ExVar.NeedGetBattleData = true;
  const pid_t server = ServerPid();
  ASSERT_GT(server, 0);

  fixtures::SiegeReportsOn reports_on;  // a frame then writes twice on the handle it took
  fixtures::LogCapture log;
  constexpr int kLists = 40, kPerList = 25, kHeld = 80, kHeldFirst = 100000;
  {
    capture::DecodePool pool(appcore::ParseData, 2);
    std::thread pause([server] {
      std::this_thread::sleep_for(600ms);
      ::kill(server, SIGSTOP);
      std::this_thread::sleep_for(3s);
      ::kill(server, SIGCONT);
    });
    // A request during the pause asks the pool for the handle: its ping times out, and the handle stays.
    std::thread asker([&] {
      std::this_thread::sleep_for(1s);
      EXPECT_TRUE(database::GetGameDB(rec->Name));
    });
    // A writer that took the handle before the pause, as a store worker or a request does, writes on through it.
    std::thread holder([&] {
      auto held = database::GetGameDB(rec->Name);
      ASSERT_TRUE(held) << held.error().message();
      for (int i = 0; i < kHeld; ++i) {
        parse::parseBattleData(Battles(kHeldFirst + i, 1), *held);
        std::this_thread::sleep_for(50ms);
      }
    });
    for (int i = 0; i < kLists; ++i) {
      capture::DecodeJob job;
      job.cmd_id = 92;
      job.payload = Battles(int64_t{i} * kPerList, kPerList);
      job.dst_ip = ip + ":50000";
      pool.Submit(std::move(job));
      std::this_thread::sleep_for(50ms);
    }
    pause.join();
    holder.join();
    asker.join();
    pool.WaitIdle();
  }
  global::ExVar.NeedGetBattleData = saved_battle;
  global::SetUserDBName(ip, "");

  auto db = database::GetGameDB(rec->Name);
  ASSERT_TRUE(db) << db.error().message();
  auto stored = sql::orm::Count<model::BattleReport>(**db);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(*stored, kLists * kPerList + kHeld);
  int64_t numeric_positions = 0;
  for (int64_t i = 0; i < kLists * kPerList; ++i) numeric_positions += fixtures::BattleHasTextPosition(i) ? 0 : 1;
  auto reports = sql::orm::Count<model::Report>(**db);
  ASSERT_TRUE(reports) << reports.error().message();
  EXPECT_EQ(*reports, numeric_positions);
  EXPECT_EQ(log.Count("database is closed"), 0u);
  EXPECT_GE(log.Count("writes wait"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, PausedServerTest, ::testing::Values(Backend::kMySQL), testdb::BackendName);

}  // namespace
