// A main book whose game database is write-locked from outside (a long write, a user's SQLite browser) keeps
// only its own frames waiting: the service captures loopback traffic in a network namespace of the test's own,
// and another client's lists go on being stored while the lock is held; the locked one's once it is let go.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "database/naming.h"
#include "database/system_db.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_data.h"
#include "fixtures/game_socket.h"
#include "fixtures/netns.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"

namespace {
using fixtures::Bytes;
using nlohmann::json;
using namespace std::chrono;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_E2E_LOCKED_BINDING_INNER";

TEST(BindingBesideLockedDatabase, InOwnNamespace) {
  fixtures::PassesInOwnNamespace(kInnerEnv, "BindingBesideLockedDatabaseInner.*");
}

Bytes MainBook(const std::string& alliance) {
  json book = json::array({0, {{"server", json::array({"1001", "S3"})}, {"role_name", "Li Lei"},
                               {"union_name", alliance}}});
  return fixtures::MaskedFrame(3686, book.dump());
}

Bytes Members(std::initializer_list<int64_t> ids) {
  json rows = json::array();
  for (int64_t id : ids) {
    rows.push_back(fixtures::MemberRow({.id = id, .name = "成员" + std::to_string(id), .power = 1000 + id}));
  }
  return fixtures::ZlibFrame(103, rows.dump());
}

// The number of members stored with these ids, or -1 while the file can't be read.
int64_t StoredMembers(const std::string& path, const std::string& ids) {
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    const std::string q = "SELECT COUNT(*) FROM team_user WHERE id IN (" + ids + ")";
    if (sqlite3_prepare_v2(db, q.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

bool WaitStored(const std::string& path, const std::string& ids, int64_t want, milliseconds within) {
  const auto until = steady_clock::now() + within;
  do {
    if (StoredMembers(path, ids) == want) return true;
    std::this_thread::sleep_for(20ms);
  } while (steady_clock::now() < until);
  return false;
}

std::string GamePath(const std::string& sys_path, const std::string& name) {
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = sys_path;
  config::SetAppConfig(cfg);
  std::string path = database::sqliteGameDBPath(name);
  config::SetAppConfig(nullptr);
  return path;
}

TEST(BindingBesideLockedDatabaseInner, OtherListsAreStoredWhileTheLockIsHeld) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  fixtures::TempDir dir;
  const std::string sys_path = dir.Join("data/system.db");
  fixtures::Process svc(fixtures::ServiceBinary(), dir.str(),
                        {{"DB_PATH", sys_path}, {"SERVER_PORT", "19528"}, {"VELK_CAPTURE_PORT", "8001"},
                         {"DEVICE_PRIORITY", "lo"}},
                        {"VELK_LOG_PATH", "VELK_DATA_DIR", "DB_DRIVER", "VELK_DESKTOP"});
  ASSERT_TRUE(svc.WaitFor("[pcap] start capture device=lo", 20000)) << svc.Output();
  std::this_thread::sleep_for(300ms);

  int server = fixtures::ListenLoopback(8001);
  ASSERT_GE(server, 0);
  auto [client1, red] = fixtures::ConnectClient(server, 8001, "127.0.0.1");
  auto [client2, blue] = fixtures::ConnectClient(server, 8001, "127.0.0.2");
  ASSERT_GE(red, 0);
  ASSERT_GE(blue, 0);
  ASSERT_TRUE(fixtures::SendAll(red, MainBook("Red Sun")));
  ASSERT_TRUE(svc.WaitFor("game database connected: RedSun_1001_S3, device IP: 127.0.0.1", 10000)) << svc.Output();
  ASSERT_TRUE(fixtures::SendAll(blue, MainBook("Blue Moon")));
  ASSERT_TRUE(svc.WaitFor("game database connected: BlueMoon_1001_S3, device IP: 127.0.0.2", 10000)) << svc.Output();
  const std::string red_path = GamePath(sys_path, "RedSun_1001_S3");
  const std::string blue_path = GamePath(sys_path, "BlueMoon_1001_S3");
  ASSERT_TRUE(fixtures::SendAll(red, Members({1})));
  ASSERT_TRUE(WaitStored(red_path, "1", 1, 10s)) << svc.Output();

  // Blue Moon's write lock, held from outside.
  sqlite3* holder = nullptr;
  ASSERT_EQ(sqlite3_open(blue_path.c_str(), &holder), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(holder);

  // A new client brings Blue Moon's main book and a list; Red Sun's client sends a list meanwhile.
  auto [client3, blue2] = fixtures::ConnectClient(server, 8001, "127.0.0.3");
  ASSERT_GE(blue2, 0);
  ASSERT_TRUE(fixtures::SendAll(blue2, fixtures::Concat({MainBook("Blue Moon"), Members({21, 22})})));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fixtures::SendAll(red, Members({1, 2, 3})));
  EXPECT_TRUE(WaitStored(red_path, "1, 2, 3", 3, 1s)) << "another database's list waited on the locked one\n"
                                                    << svc.Output();
  EXPECT_EQ(StoredMembers(blue_path, "21, 22"), 0);

  ASSERT_EQ(sqlite3_exec(holder, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(holder);
  EXPECT_TRUE(WaitStored(blue_path, "21, 22", 2, 10s)) << svc.Output();
  EXPECT_TRUE(svc.WaitFor("game database connected: BlueMoon_1001_S3, device IP: 127.0.0.3", 1000)) << svc.Output();
  EXPECT_EQ(svc.Output().find("[pcap] packets lost before capture"), std::string::npos) << svc.Output();

  for (int fd : {red, blue, blue2, client1, client2, client3, server}) ::close(fd);
}

}  // namespace
