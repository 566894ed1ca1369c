// The switch routes decide what the capture stores: the real router over loopback switches the leaderboard and
// chat capture, and a captured frame goes through libpcap, the stream, the decoding workers and the parsers into a
// real game database, where the chat route lists it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appcore/wiring.h"
#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_data.h"
#include "fixtures/pcap_replay.h"
#include "fixtures/pcap_writer.h"
#include "global/global.h"
#include "http/handle/api_fixture.h"
#include "model/conn.h"
#include "model/game_records.h"

namespace {
using nlohmann::json;
using testdb::Backend;

// A fresh pipeline per capture, as after a restart of the capture session, so frames are not taken as repeats.
struct Pipeline {
  capture::DecodePool pool{appcore::ParseData, 2};
  capture::FrameHandler handler{capture::FrameHooks{}, &pool};
  capture::Intake intake{handler, {}};
};

class CaptureSwitchTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    saved_leaderboard_ = global::ExVar.NeedGetLeaderboard;
    saved_chat_ = global::ExVar.NeedGetChatMessage;
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("capture"), "", "", "", "", "", 1);
    ASSERT_TRUE(rec) << rec.error().message();
    auto db = database::GetGameDB(rec->Name);
    ASSERT_TRUE(db) << db.error().message();
    game_ = *db;
    model::SetConn(game_);  // the client's address has no binding: its frames go to the last bound database
    admin_db_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec->ID}});
  }
  void TearDown() override {
    model::SetConn(nullptr);
    ApiTest::TearDown();
    global::ExVar.NeedGetLeaderboard = saved_leaderboard_;
    global::ExVar.NeedGetChatMessage = saved_chat_;
  }
  void Switch(const std::string& path) {
    auto r = Call("GET", "/v1/" + path, admin_db_);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  // The personal leaderboard of two players as the game server sends it to the client.
  void CaptureLeaderboard() {
    const json board =
        json::array({1, 0, 2, "page",
                     json::array({json::array({1, {{"user_id", 1001}, {"name", "甲"}, {"power", 5000}}}),
                                  json::array({2, {{"user_id", 1002}, {"name", "乙"}, {"power", 4000}}})})});
    Capture(fixtures::MaskedFrame(700, board.dump()));
  }
  // One alliance chat line.
  void CaptureChat(int64_t msg_id, const std::string& content) {
    Capture(fixtures::MaskedFrame(724, json::array({fixtures::ChatLine(msg_id, content, 42, "Speaker#1")}).dump()));
  }
  void Capture(const fixtures::Bytes& frame) {
    const std::string path = dir_.File("capture-" + std::to_string(++captures_) + ".pcap");
    {
      fixtures::PcapWriter w(path, fixtures::FileLinkType(fixtures::Link::kEthernet));
      fixtures::Segment s{"10.0.0.1", 8001, "192.168.1.2", 50000, 1000, frame};
      w.Write(fixtures::Packet(fixtures::Link::kEthernet, s));
    }
    Pipeline p;
    auto r = fixtures::ReplayPcapFile(path, "file0", 8001, p.intake);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->packets, 1);
    p.pool.WaitIdle();
  }
  nlohmann::ordered_json Listed(const std::string& path) {
    auto r = Call("GET", "/v1/" + path, admin_db_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Envelope(r)["data"];
  }
  int64_t Stored() { return *sql::orm::Count<model::PersonalLeaderboard>(*game_); }

  bool saved_leaderboard_ = false;
  bool saved_chat_ = false;
  sql::DBPtr game_;
  std::string admin_db_;
  int captures_ = 0;
};

TEST_P(CaptureSwitchTest, LeaderboardFramesAreStoredOnlyWhileTheSwitchIsOn) {
  Switch("disable/getLeaderboard");
  CaptureLeaderboard();
  EXPECT_EQ(Stored(), 0);

  Switch("enable/getLeaderboard");
  CaptureLeaderboard();
  EXPECT_EQ(Stored(), 2);
}

TEST_P(CaptureSwitchTest, ChatLinesAreStoredAndListedOnlyWhileTheSwitchIsOn) {
  Switch("enable/getChatMessage");
  CaptureChat(1, "集合！");
  auto list = Listed("chat/messages");
  ASSERT_EQ(list["total"], 1) << list;
  EXPECT_EQ(list["list"][0]["content"], "集合！");
  EXPECT_EQ(list["list"][0]["player_id"], 42);
  EXPECT_EQ(Listed("chat/stats")["capture_enabled"], true);

  Switch("disable/getChatMessage");
  CaptureChat(2, "not stored");
  EXPECT_EQ(Listed("chat/messages")["total"], 1);
  EXPECT_EQ(Listed("chat/stats")["capture_enabled"], false);
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureSwitchTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
