#include "parse/dispatch.h"

#include <gtest/gtest.h>

#include <mutex>

#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/main_book.h"
#include "capture/stream.h"
#include "fixtures/fake_game_backend.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"
#include "global/global.h"
#include "model/conn.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kBattle = "battle";
constexpr const char* kReport = "report";
constexpr const char* kTeam = "team";
constexpr const char* kLeaderboard = "leaderboard";
constexpr const char* kChat = "chat";
constexpr const char* kManifesto = "manifesto";

struct Call {
  std::string parser;  // "leaderboard:700" for the leaderboard
  std::string data;
  sql::DBPtr db;
};

// Parsers that record their calls.
struct Recorder {
  std::mutex mu;
  std::vector<Call> calls;

  parse::ParserFn Fn(const char* name) {
    return [this, name](const std::string& data, const sql::DBPtr& db) {
      std::lock_guard lock(mu);
      calls.push_back({name, data, db});
    };
  }
  parse::ParserTable Table() {
    parse::ParserTable t;
    t.battle_data = Fn(kBattle);
    t.report = Fn(kReport);
    t.team_user = Fn(kTeam);
    t.leaderboard = [this](const std::string& data, const sql::DBPtr& db, int64_t cmd) {
      std::lock_guard lock(mu);
      calls.push_back({std::string(kLeaderboard) + ":" + std::to_string(cmd), data, db});
    };
    t.chat_message = Fn(kChat);
    t.manifesto = Fn(kManifesto);
    return t;
  }
  std::vector<std::string> Names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& c : calls) out.push_back(c.parser);
    return out;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void Clear() {
    std::lock_guard lock(mu);
    calls.clear();
  }
};

// Saves the capture switches and the fallback database and puts them back afterwards.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = {ex().NeedGetBattleData, ex().NeedGetReport(), ex().NeedGetLeaderboard, ex().NeedGetChatMessage,
              ex().NeedGetManifesto};
    SetSwitches(false, false, false, false, false);
    model::SetConn(nullptr);
  }
  void TearDown() override {
    SetSwitches(saved_[0], saved_[1], saved_[2], saved_[3], saved_[4]);
    model::SetConn(nullptr);
  }
  static global::WebExVar& ex() { return global::ExVar; }
  static void SetSwitches(bool battle, bool report, bool leaderboard, bool chat, bool manifesto) {
    ex().NeedGetBattleData = battle;
    ex().SetNeedGetReport(report);
    ex().NeedGetLeaderboard = leaderboard;
    ex().NeedGetChatMessage = chat;
    ex().NeedGetManifesto = manifesto;
  }
  parse::DispatchBackend Backend() {
    parse::DispatchBackend b;
    b.get_game_db = [this](const std::string& name) { return registry.GetGameDB(name); };
    b.now = [this] { return now; };
    return b;
  }
  // Binds an address to a database of the registry, as a main book would.
  void Bind(const std::string& ip, const std::string& name) {
    if (!registry.records.contains(name)) registry.Add(name, name);
    global::SetUserDBName(ip, name);
  }

  fixtures::FakeGameBackend registry;
  Recorder parsers;
  Clock::time_point now = Clock::time_point(std::chrono::hours(1000));
  parse::Dispatcher dispatcher{parsers.Table(), Backend()};
  fixtures::LogCapture log;

 private:
  std::array<bool, 5> saved_{};
};

constexpr const char* kMissingLine =
    "[getDBByIP] no game database connection available ip=192.168.81.9 mappedDB=\"\" (open main-book first and "
    "ensure cloud CREATE privilege)";

TEST_F(DispatchTest, LookupCutsThePortOffTheAddress) {
  struct Case {
    const char* bound_ip;
    const char* dst_ip;
  };
  const Case cases[] = {
      {"192.168.80.5", "192.168.80.5:50123"},
      {"2001:db8::5", "2001:db8::5:50123"},
      {"client-without-port", "client-without-port"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dst_ip);
    const std::string name = std::string("db_") + c.bound_ip;
    Bind(c.bound_ip, name);
    EXPECT_EQ(dispatcher.getDBByIP(c.dst_ip), registry.Handle(name));
  }
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DispatchTest, MissingDatabaseLineAtMostOnceIn30Seconds) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(dispatcher.getDBByIP("192.168.81.9:4000"), nullptr);
  EXPECT_EQ(log.Lines(), std::vector<std::string>{kMissingLine});

  now += std::chrono::seconds(29);
  EXPECT_FALSE(dispatcher.ParseData(9999, "x", "192.168.81.9:4000")) << "a command outside the table is looked up";
  EXPECT_EQ(log.Lines().size(), 1u);

  now += std::chrono::seconds(1);
  dispatcher.getDBByIP("192.168.81.9:4000");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{kMissingLine, kMissingLine}));
}

TEST_F(DispatchTest, UnboundAddressFallsBackToTheDatabaseBoundLast) {
  Bind("192.168.82.2", "bound");
  auto last = fixtures::FakeDBHandle();
  model::SetConn(last);
  EXPECT_EQ(dispatcher.getDBByIP("192.168.82.2:1"), registry.Handle("bound"));
  EXPECT_EQ(dispatcher.getDBByIP("192.168.82.3:1"), last);
  EXPECT_TRUE(log.Lines().empty());
}

TEST_F(DispatchTest, AddressWhoseDatabaseFailsGetsNoneNotAnotherAlliancesDatabase) {
  Bind("192.168.83.2", "broken");
  registry.failing_opens.insert("broken");
  model::SetConn(fixtures::FakeDBHandle());
  SetSwitches(true, true, true, true, true);
  EXPECT_FALSE(dispatcher.ParseData(parse::kCmdUnionMemberList, "[]", "192.168.83.2:50000"));
  EXPECT_FALSE(dispatcher.ParseData(parse::kCmdUnionMemberList, "[]", "192.168.83.2:50000"));
  const std::string failed =
      "[getDBByIP] GetGameDB failed ip=192.168.83.2 dbName=broken err=open broken: disk I/O error";
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{failed, failed})) << "logged every time, no missing-database line";
  auto calls = parsers.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].db, nullptr) << "the member list must not replace another alliance's members";
}

TEST_F(DispatchTest, CommandsAndSwitches) {
  struct Case {
    int64_t cmd;
    std::array<bool, 5> switches;  // battle, report, leaderboard, chat, manifesto
    std::vector<std::string> want;
  };
  constexpr std::array<bool, 5> kAllOff{};
  constexpr std::array<bool, 5> kAllOn{true, true, true, true, true};
  const Case cases[] = {
      {92, kAllOn, {kBattle, kReport}},
      {92, {true, false, false, false, false}, {kBattle}},
      {92, {false, true, false, false, false}, {kReport}},
      {92, kAllOff, {}},
      {103, kAllOff, {kTeam}},
      {514, {false, false, true, false, false}, {"leaderboard:514"}},
      {514, {true, true, false, true, true}, {}},
      {700, {false, false, true, false, false}, {"leaderboard:700"}},
      {6314, {false, false, true, false, false}, {"leaderboard:6314"}},
      {6314, kAllOff, {}},
      {724, {false, false, false, true, false}, {kChat}},
      {724, {true, true, true, false, true}, {}},
      {3788, {false, false, false, false, true}, {kManifesto}},
      {3788, {true, true, true, true, false}, {}},
      {5026, kAllOn, {}},
  };
  Bind("192.168.84.2", "alliance");
  const auto db = registry.Handle("alliance");
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cmd " << c.cmd << " switches " << c.switches[0] << c.switches[1]
                                      << c.switches[2] << c.switches[3] << c.switches[4]);
    parsers.Clear();
    log.Clear();
    SetSwitches(c.switches[0], c.switches[1], c.switches[2], c.switches[3], c.switches[4]);
    EXPECT_TRUE(dispatcher.ParseData(c.cmd, "payload-" + std::to_string(c.cmd), "192.168.84.2:777"));
    EXPECT_EQ(parsers.Names(), c.want);
    for (const auto& call : parsers.Calls()) {
      EXPECT_EQ(call.data, "payload-" + std::to_string(c.cmd));
      EXPECT_EQ(call.db, db);
    }
    const bool both_off = c.cmd == 92 && !c.switches[0] && !c.switches[1];
    EXPECT_EQ(log.Lines(), both_off ? std::vector<std::string>{"收到同盟战报消息，但未开启任何抓取，跳过解析"}
                                    : std::vector<std::string>{});
  }
}

TEST_F(DispatchTest, ParsersGetNoDatabaseBeforeAnyBinding) {
  EXPECT_FALSE(dispatcher.ParseData(parse::kCmdUnionMemberList, "[[1]]", "192.168.85.2:1"));
  auto calls = parsers.Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].parser, kTeam);
  EXPECT_EQ(calls[0].db, nullptr);
}

// Frames through the frame handler, the main-book binding and the decoding workers, as the capture thread runs them.
class DispatchPipeline : public DispatchTest {
 protected:
  void Feed(const fixtures::Bytes& bytes, const std::string& dst) {
    capture::ConnState s;
    s.StreamBuf.Append(bytes);
    for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
      handler.handleProtocolFrame(std::move(f), "10.0.0.1:8001", dst, "eth0");
    }
    handler.WaitIdle();
  }
  static fixtures::Bytes MainBook(const std::string& alliance, const std::string& server) {
    return fixtures::ZlibFrame(3686, "[3686,{\"server\":[\"" + server + "\",\"S3\"],\"role_name\":\"Li\"," +
                                         "\"union_name\":\"" + alliance + "\"}]");
  }

  capture::MainBookBinder binder{registry.Backend()};
  capture::DecodePool pool{[this](int64_t cmd, std::string payload, std::string dst) {
                             return dispatcher.ParseData(cmd, std::move(payload), dst);
                           },
                           2};
  capture::FrameHandler handler{Hooks(), &pool};

  capture::FrameHooks Hooks() {
    capture::FrameHooks h;
    h.bind_main_book = [this](const std::string& payload, const std::string& src, const std::string& dst,
                              const std::string& device) {
      binder.bindGameDatabaseFromMainBook(payload, src, dst, device);
    };
    return h;
  }
};

TEST_F(DispatchPipeline, MemberListBeforeTheMainBookIsStoredWhenItComesAgain) {
  const auto members = fixtures::MaskedFrame(103, "[[\"Li\",1]]");
  Feed(members, "192.168.86.2:50000");
  ASSERT_EQ(parsers.Calls().size(), 1u);
  EXPECT_EQ(parsers.Calls()[0].db, nullptr);
  EXPECT_EQ(handler.SeenCount(), 0u) << "a frame with no database leaves no key behind";

  Feed(MainBook("Red", "1001"), "192.168.86.2:50000");
  ASSERT_EQ(global::GetUserDBName("192.168.86.2"), "Red_1001_S3");
  Feed(members, "192.168.86.2:50000");
  auto calls = parsers.Calls();
  ASSERT_EQ(calls.size(), 2u) << "the unchanged copy is decoded again";
  EXPECT_EQ(calls[1].db, registry.Handle("Red_1001_S3"));

  Feed(members, "192.168.86.2:50000");
  EXPECT_EQ(parsers.Calls().size(), 2u) << "once stored, a copy is a duplicate again";
}

TEST_F(DispatchPipeline, TwoClientsLandInTheirOwnDatabases) {
  Feed(MainBook("Red", "1001"), "192.168.87.2:50000");
  Feed(MainBook("Blue", "1002"), "192.168.87.3:50000");
  Feed(fixtures::MaskedFrame(103, "[[\"red member\"]]"), "192.168.87.2:50000");
  Feed(fixtures::ZlibFrame(103, "[[\"blue member\"]]"), "192.168.87.3:50000");
  auto calls = parsers.Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].db, registry.Handle("Red_1001_S3"));
  EXPECT_EQ(calls[1].db, registry.Handle("Blue_1002_S3"));
  EXPECT_EQ(model::Conn(), registry.Handle("Blue_1002_S3"));
}

}  // namespace
