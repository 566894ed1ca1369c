// The whole road of game traffic: the service captures loopback traffic in a network namespace of the
// test's own, binds it from a main book and stores member lists, battle reports and leaderboards.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "database/naming.h"
#include "database/system_db.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/netns.h"
#include "fixtures/process.h"
#include "fixtures/raw_sender.h"
#include "fixtures/temp_dir.h"

namespace {
using fixtures::Bytes;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_E2E_CAPTURE_INNER";

TEST(CaptureToDatabase, InOwnNamespace) {
  fixtures::PassesInOwnNamespace(kInnerEnv, "CaptureToDatabaseInner.*");
}

void SendAll(int fd, const Bytes& b) { ASSERT_TRUE(fixtures::SendAll(fd, b)); }

json MemberRow(int64_t id, const std::string& name, const std::string& group) {
  json row = json::array();
  for (int i = 0; i < 31; ++i) row.push_back(0);
  row[0] = id;
  row[1] = name;
  row[8] = 1000 + id;
  row[10] = 50;
  row[13] = group;
  row[30] = 1690000000;
  return row;
}

int64_t Count(const sql::DBPtr& db, const std::string& sql) {
  auto rows = db->Raw(sql);
  if (!rows || rows->empty()) return -1;
  return rows->rows[0][0].AsInt();
}

// The service in desktop mode capturing lo, its files in a folder of its own.
struct CapturingService {
  fixtures::TempDir dir;
  std::string sys_path = dir.Join("data/system.db");
  fixtures::Process svc;
  explicit CapturingService(const std::string& http_port)
      : svc(fixtures::ServiceBinary(), dir.str(),
            {{"DB_PATH", sys_path},
             {"SERVER_PORT", http_port},
             {"VELK_CAPTURE_PORT", "8001"},
             {"VELK_DESKTOP", "1"},
             {"DEVICE_PRIORITY", "lo"}},
            {"VELK_LOG_PATH", "VELK_DATA_DIR", "DB_DRIVER"}) {}
};

TEST(CaptureToDatabaseInner, LoopbackTrafficIsStored) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  // Segments must fit the snap length, so the loopback MTU comes down from 64 KiB.
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  CapturingService service("19527");
  fixtures::Process& svc = service.svc;
  const std::string& sys_path = service.sys_path;
  ASSERT_TRUE(svc.WaitFor("[pcap] start capture device=lo", 20000)) << svc.Output();
  std::this_thread::sleep_for(300ms);

  int server = fixtures::ListenLoopback(8001);
  ASSERT_GE(server, 0);
  auto [client, conn] = fixtures::ConnectClient(server, 8001);
  ASSERT_GE(conn, 0);

  // A member list before any main book finds no database; the same list after the binding is stored.
  json members = json::array({MemberRow(1, "张三", "一组"), MemberRow(2, "李四", "")});
  SendAll(conn, fixtures::ZlibFrame(103, members.dump()));
  ASSERT_TRUE(svc.WaitFor("[getDBByIP] no game database connection available ip=127.0.0.1", 10000)) << svc.Output();

  json main_book = json::array(
      {0, {{"server", json::array({"1001", "S3", "荆州"})}, {"role_name", "Li Lei"}, {"union_name", "Red Sun"}}});
  SendAll(conn, fixtures::MaskedFrame(3686, main_book.dump()));
  ASSERT_TRUE(svc.WaitFor("game database connected: RedSun_1001_S3, device IP: 127.0.0.1", 10000)) << svc.Output();

  SendAll(conn, fixtures::ZlibFrame(103, members.dump()));
  json battles = json::array();
  for (int64_t id : {5001, 5002}) {
    battles.push_back(json::array({{{"battle_id", id},
                                    {"time", 1700000000 + id},
                                    {"wid", "123,45"},
                                    {"wid_name", "5级地"},
                                    {"attack_name", "张三"},
                                    {"defend_name", "敌人"},
                                    {"result", 1}},
                                   7}));
  }
  SendAll(conn, fixtures::ZlibFrame(92, battles.dump()));
  json board = json::array({1, 0, 2, "page",
                            json::array({json::array({1, {{"user_id", 1001}, {"name", "甲"}, {"power", 5000}}}),
                                         json::array({2, {{"user_id", 1002}, {"name", "乙"}, {"power", 4000}}})})});
  SendAll(conn, fixtures::MaskedFrame(700, board.dump()));

  // The game database sits where the naming rules put it, beside the system database.
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = sys_path;
  config::SetAppConfig(cfg);
  const std::string game_path = database::sqliteGameDBPath("RedSun_1001_S3");
  config::SetAppConfig(nullptr);
  auto stored = [&] {
    auto db = database::openSQLiteDB(game_path);
    if (!db) return false;
    bool done = Count(*db, "SELECT COUNT(*) FROM team_user") == 2 &&
                Count(*db, "SELECT COUNT(*) FROM battle_report") == 2 &&
                Count(*db, "SELECT COUNT(*) FROM personal_leaderboard") == 2;
    (*db)->Close();
    return done;
  };
  bool ok = false;
  for (int i = 0; i < 200 && !(ok = stored()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ok) << svc.Output();

  auto db = database::openSQLiteDB(game_path);
  ASSERT_TRUE(db);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM member_history WHERE action = 'join'"), 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM team_user WHERE `group` = '未分组'"), 1);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM wu_snapshot"), 2);
  EXPECT_EQ(Count(*db, "SELECT COUNT(*) FROM reports"), 0) << "battle reports without siege fields";
  (*db)->Close();

  auto sys = database::openSQLiteDB(sys_path);
  ASSERT_TRUE(sys);
  auto reg = (*sys)->Raw("SELECT name, display_name, server, season, state, alliance_name FROM game_databases");
  ASSERT_TRUE(reg && reg->size() == 1);
  EXPECT_EQ(reg->rows[0][0].AsText(), "RedSun_1001_S3");
  EXPECT_EQ(reg->rows[0][1].AsText(), "Red Sun#1001#S3");
  EXPECT_EQ(reg->rows[0][2].AsText(), "1001");
  EXPECT_EQ(reg->rows[0][3].AsText(), "S3");
  EXPECT_EQ(reg->rows[0][4].AsText(), "荆州");
  EXPECT_EQ(reg->rows[0][5].AsText(), "Red Sun");
  (*sys)->Close();

  // A second list without 李四 records the leave.
  SendAll(conn, fixtures::ZlibFrame(103, json::array({MemberRow(1, "张三", "一组")}).dump()));
  auto left = [&] {
    auto d = database::openSQLiteDB(game_path);
    if (!d) return false;
    bool done = Count(*d, "SELECT COUNT(*) FROM member_history WHERE action = 'leave' AND player_id = 2") == 1 &&
                Count(*d, "SELECT COUNT(*) FROM team_user") == 1;
    (*d)->Close();
    return done;
  };
  ok = false;
  for (int i = 0; i < 200 && !(ok = left()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ok) << svc.Output();

  // A second client on another local address binds its own database; each one's frames land in its own.
  auto [client2, conn2] = fixtures::ConnectClient(server, 8001, "127.0.0.2");
  ASSERT_GE(conn2, 0);
  json main_book2 = json::array(
      {0, {{"server", json::array({"1001", "S3"})}, {"role_name", "Han Mei"}, {"union_name", "Blue Moon"}}});
  SendAll(conn2, fixtures::MaskedFrame(3686, main_book2.dump()));
  ASSERT_TRUE(svc.WaitFor("game database connected: BlueMoon_1001_S3, device IP: 127.0.0.2", 10000)) << svc.Output();
  SendAll(conn2, fixtures::ZlibFrame(103, json::array({MemberRow(7, "王五", "二组")}).dump()));
  SendAll(conn,
          fixtures::ZlibFrame(103, json::array({MemberRow(1, "张三", "一组"), MemberRow(3, "赵六", "一组")}).dump()));
  config::SetAppConfig(cfg);
  const std::string game_path2 = database::sqliteGameDBPath("BlueMoon_1001_S3");
  config::SetAppConfig(nullptr);
  auto both = [&] {
    auto a = database::openSQLiteDB(game_path);
    auto b = database::openSQLiteDB(game_path2);
    if (!a || !b) return false;
    bool done = Count(*a, "SELECT COUNT(*) FROM team_user WHERE id IN (1, 3)") == 2 &&
                Count(*a, "SELECT COUNT(*) FROM team_user WHERE id = 7") == 0 &&
                Count(*b, "SELECT COUNT(*) FROM team_user") == 1 &&
                Count(*b, "SELECT COUNT(*) FROM team_user WHERE id = 7") == 1;
    (*a)->Close();
    (*b)->Close();
    return done;
  };
  ok = false;
  for (int i = 0; i < 200 && !(ok = both()); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(ok) << svc.Output();
  ::close(conn2);
  ::close(client2);

  // Desktop mode records every frame into the capture store.
  EXPECT_TRUE(svc.WaitFor("[packet-capture] ingest: recorded=", 8000)) << svc.Output();
  ::close(conn);
  ::close(client);
  ::close(server);
}

// A connection's first data segment, holding its main book, comes after the segments behind it (the kernel's
// retransmission of a first segment lost once): with the handshake captured, the service still binds each
// connection to its own game database and stores every list there.
constexpr const char* kLateInnerEnv = "REZO_E2E_LATE_FIRST_INNER";

TEST(LateFirstSegment, InOwnNamespace) {
  fixtures::PassesInOwnNamespace(kLateInnerEnv, "LateFirstSegmentInner.*");
}

json Members(int64_t first_id, int count) {
  json rows = json::array();
  for (int64_t id = first_id; id < first_id + count; ++id)
    rows.push_back(MemberRow(id, "m" + std::to_string(id), "一组"));
  return rows;
}

TEST(LateFirstSegmentInner, EveryListInItsConnectionsDatabase) {
  if (!std::getenv(kLateInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  CapturingService service("19528");
  fixtures::Process& svc = service.svc;
  const std::string& sys_path = service.sys_path;
  ASSERT_TRUE(svc.WaitFor("[pcap] start capture device=lo", 20000)) << svc.Output();
  std::this_thread::sleep_for(300ms);
  fixtures::RawSender raw;
  ASSERT_TRUE(raw.ok());

  const struct {
    std::string client;
    std::string union_name, db;
    bool split;  // the main book split across the first two segments, or whole in the first
    std::chrono::milliseconds late;
  } conns[] = {
      {"10.0.0.2", "Red Sun", "RedSun_1001_S3", false, 5ms},
      {"10.0.0.3", "Blue Moon", "BlueMoon_1001_S3", false, 600ms},
      {"10.0.0.4", "Green Hill", "GreenHill_1001_S3", true, 5ms},
      {"10.0.0.5", "Gold Sand", "GoldSand_1001_S3", true, 600ms},
  };
  std::vector<std::pair<std::chrono::milliseconds, fixtures::Segment>> late;
  for (size_t n = 0; n < std::size(conns); ++n) {
    const auto& c = conns[n];
    const json book = json::array({0,
                                   {{"server", json::array({"1001", "S3"})},
                                    {"role_name", "r" + std::to_string(n)},
                                    {"union_name", c.union_name}}});
    const Bytes main_book = fixtures::MaskedFrame(3686, book.dump());
    const Bytes stream = fixtures::Concat({main_book, fixtures::ZlibFrame(103, Members(100 * n + 1, 30).dump())});
    const fixtures::Segment base{"10.0.0.1", 8001, c.client, static_cast<uint16_t>(42001 + n), 5001, {}};
    fixtures::Segment syn = base;
    syn.seq = base.seq - 1;
    syn.flags = fixtures::kTcpSynAck;
    ASSERT_NO_FATAL_FAILURE(raw.Send(syn));
    // The first segment ends inside the main book or right after it; 300-byte segments follow.
    std::vector<size_t> cuts{0, c.split ? main_book.size() / 2 : main_book.size()};
    while (cuts.back() < stream.size()) cuts.push_back(std::min(stream.size(), cuts.back() + 300));
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
      fixtures::Segment s = base;
      s.seq = base.seq + static_cast<uint32_t>(cuts[i]);
      s.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(cuts[i]),
                       stream.begin() + static_cast<std::ptrdiff_t>(cuts[i + 1]));
      if (i == 0) {
        late.emplace_back(c.late, s);
      } else {
        ASSERT_NO_FATAL_FAILURE(raw.Send(s));
      }
    }
  }
  std::sort(late.begin(), late.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::chrono::milliseconds waited{0};
  for (const auto& [when, seg] : late) {
    std::this_thread::sleep_for(when - waited);
    waited = when;
    ASSERT_NO_FATAL_FAILURE(raw.Send(seg));
  }

  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = sys_path;
  for (size_t n = 0; n < std::size(conns); ++n) {
    const auto& c = conns[n];
    ASSERT_TRUE(svc.WaitFor("game database connected: " + c.db + ", device IP: " + c.client, 10000)) << svc.Output();
    config::SetAppConfig(cfg);
    const std::string path = database::sqliteGameDBPath(c.db);
    config::SetAppConfig(nullptr);
    auto stored = [&] {
      auto db = database::openSQLiteDB(path);
      if (!db) return false;
      const std::string first = std::to_string(100 * n + 1), last = std::to_string(100 * n + 30);
      bool done = Count(*db, "SELECT COUNT(*) FROM team_user") == 30 &&
                  Count(*db, "SELECT COUNT(*) FROM team_user WHERE id BETWEEN " + first + " AND " + last) == 30;
      (*db)->Close();
      return done;
    };
    bool ok = false;
    for (int i = 0; i < 200 && !(ok = stored()); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(ok) << c.db << "\n" << svc.Output();
  }
  EXPECT_EQ(svc.Output().find("skip missing segment"), std::string::npos) << svc.Output();
}

}  // namespace
