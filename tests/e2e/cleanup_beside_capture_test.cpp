// The clean-up of a season's data while the capture keeps storing member lists: the service captures loopback
// traffic in a network namespace of the test's own, an administrator runs the retention clean-up and then the
// all-reports clean-up over a game database of more than a million rows, and every member list sent meanwhile
// is stored, none of them kept waiting by the clean-up.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/naming.h"
#include "database/system_db.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/http_client.h"
#include "fixtures/member_list.h"
#include "fixtures/netns.h"
#include "fixtures/process.h"
#include "fixtures/sso_env.h"
#include "fixtures/sso_standin.h"
#include "fixtures/temp_dir.h"

namespace {
using nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_E2E_CLEANUP_INNER";
constexpr uint16_t kCapturePort = 8002;

// The season: expired tasks at positions 1..kExpiredTasks, kept ones at 5001..; each report table holds
// kRowsPerTable old rows, eight in ten at an expired task's position, one at a kept task's, one an orphan.
constexpr int64_t kExpiredTasks = 2000;
constexpr int64_t kKeptTasks = 50;
constexpr int64_t kRowsPerTable = 560000;
constexpr int64_t kDay = 86400;

// Member lists come as often as the game client sends them while officers watch the member page.
constexpr auto kListEvery = 300ms;
constexpr auto kListGiveUp = 30s;
constexpr int kBaseMembers = 30;
constexpr int64_t kMarkerBase = 100000;

TEST(CaptureToDatabaseCleanup, InOwnNamespace) {
  std::string output;
  fixtures::PassesInOwnNamespace(kInnerEnv, "CaptureToDatabaseCleanupInner.*", &output);
  // The figures of the run, for whoever reads the log.
  if (auto at = output.find("[figures]"); at != std::string::npos) {
    std::cout << output.substr(at, output.find('\n', at) - at) << "\n";
  }
}

int64_t Count(sql::DB& db, const std::string& sql, const std::vector<sql::Value>& args = {}) {
  auto rows = db.Raw(sql, args);
  if (!rows || rows->empty()) return -1;
  return rows->rows[0][0].AsInt();
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The season's rows, written by the engine itself in one statement per table.
void Seed(sql::DB& db, int64_t now) {
  const int64_t old = now - 30 * kDay;
  const std::string numbers = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?) ";
  const std::string position = "CASE WHEN i % 10 < 8 THEN 1 + i % " + std::to_string(kExpiredTasks) +
                               " WHEN i % 10 = 8 THEN 5001 + i % " + std::to_string(kKeptTasks) +
                               " ELSE 9000000 + i END";
  ASSERT_TRUE(db.Exec("INSERT INTO task (name, pos, created_at) " + numbers + "SELECT 'old', i, ? FROM n",
                      {kExpiredTasks, old}));
  ASSERT_TRUE(db.Exec("INSERT INTO task (name, pos, created_at) " + numbers + "SELECT 'new', 5000 + i, ? FROM n",
                      {kKeptTasks, now}));
  auto st = db.Exec("INSERT INTO reports (wid, time) " + numbers + "SELECT " + position + ", ? - i % 1000 FROM n",
                    {kRowsPerTable, old});
  ASSERT_TRUE(st) << st.error().message();
  st = db.Exec("INSERT INTO battle_report (battle_id, wid, time) " + numbers + "SELECT i, CAST(" + position +
                   " AS TEXT), ? - i % 1000 FROM n",
               {kRowsPerTable, old});
  ASSERT_TRUE(st) << st.error().message();
}

struct ListFigures {
  int sent = 0;
  int lost = 0;
  milliseconds longest{0};
};

// Sends a list every kListEvery until told to stop and waits, each time, until the database holds it.
class ListSender {
 public:
  ListSender(int conn, std::string game_path) : conn_(conn), game_path_(std::move(game_path)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~ListSender() { Stop(); }
  ListFigures Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return figures_;
  }

 private:
  void Run() {
    auto reader = database::openSQLiteDB(game_path_);
    if (!reader) return;
    for (int64_t k = 1; !stop_; ++k) {
      const auto sent = steady_clock::now();
      const auto list = fixtures::MarkedMemberList(kBaseMembers, kMarkerBase + k, k);
      if (!fixtures::SendAll(conn_, fixtures::ZlibFrame(103, list.dump()))) break;
      ++figures_.sent;
      bool stored = false;
      while (!(stored = Count(**reader, "SELECT COUNT(*) FROM team_user WHERE id = ?", {kMarkerBase + k}) == 1) &&
             steady_clock::now() - sent < kListGiveUp) {
        std::this_thread::sleep_for(5ms);
      }
      const auto took = duration_cast<milliseconds>(steady_clock::now() - sent);
      // The day's snapshots of the list follow it one member at a time; the next list comes once they are done, so
      // that each list meets a capture with nothing else to write.
      while (stored && !stop_ &&
             Count(**reader, "SELECT COUNT(*) FROM wu_snapshot WHERE player_id = ?", {kMarkerBase + k}) != 1 &&
             steady_clock::now() - sent < kListGiveUp) {
        std::this_thread::sleep_for(5ms);
      }
      if (stored) {
        figures_.longest = std::max(figures_.longest, took);
      } else {
        ++figures_.lost;
      }
      std::this_thread::sleep_until(sent + kListEvery);
    }
    (*reader)->Close();
  }

  int conn_;
  std::string game_path_;
  std::atomic<bool> stop_{false};
  ListFigures figures_;
  std::thread thread_;
};

// The run answers when it is over, which may take minutes on a slow machine.
std::string RunCleanUp(uint16_t port, const std::string& sid, const std::string& type) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(600, 0));
  Poco::Net::HTTPRequest req("POST", "/v1/admin/cleanup/execute", Poco::Net::HTTPMessage::HTTP_1_1);
  req.add("X-Session-ID", sid);
  req.setContentType("application/x-www-form-urlencoded");
  const std::string form = "type=" + type;
  req.setContentLength(static_cast<std::streamsize>(form.size()));
  session.sendRequest(req) << form;
  Poco::Net::HTTPResponse res;
  std::ostringstream body;
  Poco::StreamCopier::copyStream(session.receiveResponse(res), body);
  return body.str();
}

uint16_t FreePort() {
  Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
  return s.address().port();
}

TEST(CaptureToDatabaseCleanupInner, MemberListsAreStoredWhileTheCleanUpRuns) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  // Segments must fit the snap length, so the loopback MTU comes down from 64 KiB.
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  testhttp::EnsureRuntimeLog();
  testsso::StandIn standin;
  fixtures::TempDir dir;
  const std::string sys_path = dir.Join("data/system.db");
  const uint16_t port = FreePort();
  fixtures::Process svc(fixtures::ServiceBinary(), dir.str(),
                        {{"DB_PATH", sys_path},
                         {"SERVER_PORT", std::to_string(port)},
                         {"VELK_CAPTURE_PORT", std::to_string(kCapturePort)},
                         {"DEVICE_PRIORITY", "lo"},
                         {"SSO_ISSUER", standin.Issuer()},
                         {"SSO_CLIENT_ID", testsso::StandIn::kClientID},
                         {"SSO_JWT_SIGNING_KEY", testsso::StandIn::kSigningKey},
                         {"SSO_ENCRYPTION_KEY", testsso::kTestSealingKey}},
                        {"VELK_LOG_PATH", "VELK_DATA_DIR", "VELK_DESKTOP", "DB_DRIVER", "SSO_CLIENT_SECRET"});
  ASSERT_TRUE(svc.WaitFor("[pcap] start capture device=lo", 20000)) << svc.Output();
  std::this_thread::sleep_for(300ms);

  // The first account to sign in is the administrator.
  auto start = testhttp::Fetch(port, "POST", "/v1/auth/sso/device/start");
  auto flow = json::parse(start.body)["data"].value("flow_id", "");
  auto poll = testhttp::Fetch(port, "GET", "/v1/auth/sso/device/poll?flow_id=" + flow);
  const std::string sid = json::parse(poll.body)["data"].value("session_id", "");
  ASSERT_FALSE(sid.empty()) << poll.body << svc.Output();

  int server = fixtures::ListenLoopback(kCapturePort);
  ASSERT_GE(server, 0);
  auto [client, conn] = fixtures::ConnectClient(server, kCapturePort);
  ASSERT_GE(conn, 0);
  json main_book = json::array(
      {0, {{"server", json::array({"1001", "S3", "荆州"})}, {"role_name", "Li Lei"}, {"union_name", "Red Sun"}}});
  ASSERT_TRUE(fixtures::SendAll(conn, fixtures::MaskedFrame(3686, main_book.dump())));
  ASSERT_TRUE(svc.WaitFor("game database connected: RedSun_1001_S3, device IP: 127.0.0.1", 10000)) << svc.Output();

  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = sys_path;
  config::SetAppConfig(cfg);
  const std::string game_path = database::sqliteGameDBPath("RedSun_1001_S3");
  config::SetAppConfig(nullptr);
  const int64_t now = std::time(nullptr);
  {
    auto db = database::openSQLiteDB(game_path);
    ASSERT_TRUE(db) << db.error().message();
    Seed(**db, now);
    (*db)->Close();
  }

  ListSender sender(conn, game_path);
  std::this_thread::sleep_for(1s);
  auto run = [&](const std::string& type, milliseconds* took) {
    const auto began = steady_clock::now();
    auto pending = std::async(std::launch::async, [&] { return RunCleanUp(port, sid, type); });
    // The service's output is read meanwhile: a full pipe would stop its logging, and the service with it.
    while (pending.wait_for(100ms) != std::future_status::ready) svc.Output();
    std::string reply;
    try {
      reply = pending.get();
    } catch (const std::exception& e) {
      const std::string out = svc.Output();
      ADD_FAILURE() << "clean-up request failed: " << e.what() << "\n"
                    << out.substr(out.size() - std::min<size_t>(out.size(), 8000));
    }
    *took = duration_cast<milliseconds>(steady_clock::now() - began);
    auto body = json::parse(reply, nullptr, false);
    EXPECT_EQ(body.value("code", 0), 200) << reply;
    return body.is_discarded() ? json() : body["data"]["result"];
  };
  milliseconds retention_took{}, all_took{};
  const json retention = run("7", &retention_took);
  const json all = run("all_reports", &all_took);
  std::this_thread::sleep_for(1s);
  const ListFigures lists = sender.Stop();
  ::close(conn);
  ::close(client);
  ::close(server);

  // The retention run: the expired tasks with the reports at their positions, and the old orphans.
  const int64_t per_tenth = kRowsPerTable / 10;
  EXPECT_EQ(retention.value("deleted_tasks", -1), kExpiredTasks) << retention;
  EXPECT_EQ(retention.value("deleted_reports", -1), 2 * per_tenth) << retention;
  const std::string out = svc.Output();
  const std::string at_positions = std::to_string(8 * per_tenth);
  EXPECT_NE(out.find("[CleanupService] 数据库 RedSun_1001_S3 删除过期任务: " + std::to_string(kExpiredTasks) +
                     " 个, 关联考勤战报: " + at_positions + " 条, 关联详细战报: " + at_positions + " 条"),
            std::string::npos);
  // The all-reports run: what the kept tasks still held.
  EXPECT_EQ(all.value("deleted_reports", -1), 2 * per_tenth) << all;
  {
    auto db = database::openSQLiteDB(game_path);
    ASSERT_TRUE(db);
    EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM reports"), 0);
    EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM battle_report"), 0);
    EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM task"), kKeptTasks);
    EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM team_user"), kBaseMembers + 1);
    EXPECT_EQ(Count(**db, "SELECT COUNT(*) FROM member_history WHERE action = 'join' AND player_id > ?", {kMarkerBase}),
              lists.sent);
    (*db)->Close();
  }

  std::cout << "[figures] rows deleted: " << 2 * kRowsPerTable + kExpiredTasks << ", retention run "
            << retention_took.count() << " ms, all-reports run " << all_took.count() << " ms; member lists sent "
            << lists.sent << ", lost " << lists.lost << ", longest until stored " << lists.longest.count()
            << " ms; retries after a lock " << Occurrences(out, "同步同盟成员事务遇到数据库锁") << ", syncs failed "
            << Occurrences(out, "同步同盟成员事务失败") << "\n"
            << std::flush;
  EXPECT_GT(lists.sent, 5);
  EXPECT_EQ(lists.lost, 0);
  EXPECT_EQ(out.find("同步同盟成员事务失败"), std::string::npos);
  EXPECT_EQ(out.find("[wu-snapshot] upsert failed"), std::string::npos);
  // End to end (capture, parsing, the write and its sync), so a loose bound: one long delete kept lists waiting
  // for over ten seconds. The figure above is what to watch.
  EXPECT_LT(lists.longest, 5s) << "a member list waited behind the clean-up";
}

}  // namespace
