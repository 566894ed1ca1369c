#include <gtest/gtest.h>
#include <mutex>

#include "capture/decode_pool.h"
#include "capture/losses.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/log_capture.h"
#include "global/global.h"
#include "http/handle/api_fixture.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/capture_store.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class DashboardTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    auto& ex = global::ExVar;
    saved_ = {ex.NeedGetBattleData, ex.NeedGetLeaderboard, ex.NeedGetChatMessage, ex.NeedGetManifesto};
    saved_report_ = ex.Report();
    ApiTest::SetUp();
  }
  void TearDown() override {
    ApiTest::TearDown();
    auto& ex = global::ExVar;
    ex.NeedGetBattleData = saved_[0];
    ex.NeedGetLeaderboard = saved_[1];
    ex.NeedGetChatMessage = saved_[2];
    ex.NeedGetManifesto = saved_[3];
    ex.SetReport(saved_report_);
  }
  // A session bound to that database alone: no fallback to another one when it can't be opened.
  std::string BoundTo(uint64_t id) {
    return Login(2, "user",
                 {{http::middleware::kSessionDatabaseID, id}, {http::middleware::kSessionDatabaseBound, true}});
  }
  ordered_json Overview(const std::string& sid) {
    auto r = Call("GET", "/v1/dashboard/overview", sid);
    EXPECT_EQ(r.status, 200) << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["message"], "ok");
    return env["data"];
  }
  static ordered_json ZeroCounts() {
    return {{"members", 0},
            {"tasks", 0},
            {"battle_reports", 0},
            {"chat_messages", 0},
            {"manifestos", 0},
            {"union_leaderboard", 0},
            {"personal_leaderboard", 0},
            {"land_records", 0}};
  }
  std::vector<bool> saved_;
  global::ReportFilter saved_report_;
};

TEST_P(DashboardTest, WithoutAGameDatabase) {
  Record(U("a"));
  Record(U("b"));
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  auto data = Overview(cleared);
  EXPECT_EQ(
      data["database"],
      (ordered_json{
          {"selected", false}, {"connected", false}, {"id", 0}, {"name", ""}, {"total", 2}, {"connect_error", ""}}));
  EXPECT_EQ(data["counts"], ZeroCounts());
  EXPECT_EQ(data["schema"], (ordered_json{{"current_version", "velk-db-v2"}}));
  EXPECT_EQ(data["system_db"]["ready"], true);
  EXPECT_EQ(data["system_db"]["message"], "已连接");
  EXPECT_EQ(data["system_db"]["mode"], IsMySQL() ? "cloud" : "local");
  std::vector<std::string> keys;
  for (const auto& [k, v] : data.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"controls", "capture", "counts", "database", "system_db", "schema",
                                            "running_count"}));
}

TEST_P(DashboardTest, ABoundDatabaseWithRows) {
  auto rec = database::CreateGameDatabase(U("rows"), "", "S1", "", "盟", "X1", 2);
  ASSERT_TRUE(rec) << rec.error().message();
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", rec->ID), {{"display_name", ""}}));
  auto opened = database::GetGameDB(rec->Name);
  ASSERT_TRUE(opened);
  sql::DB& db = **opened;
  std::vector<model::TeamUser> members = {{1, "a"}, {2, "b"}, {3, "c"}};
  ASSERT_TRUE(orm::InsertMany(db, members));
  model::Task task;
  task.Name = "t";
  ASSERT_TRUE(orm::Insert(db, task));
  for (int64_t i = 1; i <= 2; ++i) {
    model::BattleReport br;
    br.BattleId = i;
    ASSERT_TRUE(orm::Insert(db, br));
  }
  // Each table holds its own number of rows, so no count can come from another table.
  std::vector<model::ChatMessage> chats(4);
  for (size_t i = 0; i < chats.size(); ++i) chats[i].MsgId = static_cast<int64_t>(i) + 1;
  ASSERT_TRUE(orm::InsertMany(db, chats));
  std::vector<model::Manifesto> manifestos(5);
  ASSERT_TRUE(orm::InsertMany(db, manifestos));
  std::vector<model::UnionLeaderboard> unions(6);
  for (size_t i = 0; i < unions.size(); ++i) unions[i].UnionID = static_cast<int64_t>(i) + 1;
  ASSERT_TRUE(orm::InsertMany(db, unions));
  std::vector<model::PersonalLeaderboard> players(7);
  for (size_t i = 0; i < players.size(); ++i) players[i].UserID = static_cast<int64_t>(i) + 1;
  ASSERT_TRUE(orm::InsertMany(db, players));
  std::vector<model::LandRecord> lands(8);
  ASSERT_TRUE(orm::InsertMany(db, lands));

  auto data = Overview(BoundTo(rec->ID));
  EXPECT_EQ(data["counts"], (ordered_json{{"members", 3},
                                          {"tasks", 1},
                                          {"battle_reports", 2},
                                          {"chat_messages", 4},
                                          {"manifestos", 5},
                                          {"union_leaderboard", 6},
                                          {"personal_leaderboard", 7},
                                          {"land_records", 8}}));
  // No display name: the full name stands for it.
  EXPECT_EQ(data["database"], (ordered_json{{"selected", true},
                                            {"connected", true},
                                            {"id", rec->ID},
                                            {"name", "盟#S1#X1"},
                                            {"total", 1},
                                            {"connect_error", ""},
                                            {"server", "S1"},
                                            {"season", "X1"},
                                            {"alliance_name", "盟"},
                                            {"full_name", "盟#S1#X1"}}));
  EXPECT_EQ(data["schema"], (ordered_json{{"current_version", "velk-db-v2"},
                                          {"db_version", "velk-db-v2"},
                                          {"compatible", true},
                                          {"message", "本工具专用库"}}));

  // A stamp of another tool shows in the verdict, the rest stays.
  ASSERT_TRUE(db.Exec("UPDATE schema_meta SET value = 'other' WHERE `key` = 'product_id'"));
  data = Overview(BoundTo(rec->ID));
  EXPECT_EQ(data["schema"]["compatible"], false);
  EXPECT_EQ(data["schema"]["message"], "非本工具数据库 product=other");
  EXPECT_EQ(data["counts"]["members"], 3);
}

TEST_P(DashboardTest, ADatabaseThatFailsToOpen) {
  auto rec = database::CreateGameDatabase(U("off"), "", "", "", "", "", 2);
  ASSERT_TRUE(rec);
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", rec->ID), {{"status", 0}}));
  database::ResetGameDBPool();
  auto data = Overview(BoundTo(rec->ID));
  EXPECT_EQ(data["database"]["connected"], false);
  EXPECT_EQ(data["database"]["selected"], false);
  EXPECT_EQ(data["database"]["total"], 0);
  EXPECT_EQ(data["database"]["connect_error"],
            "数据库连接失败(ID=" + std::to_string(rec->ID) + ", name=" + U("off") + "): 数据库已禁用");
  EXPECT_EQ(data["counts"], ZeroCounts());
  EXPECT_EQ(data["schema"], (ordered_json{{"current_version", "velk-db-v2"}}));
}

TEST_P(DashboardTest, SwitchesAndTheRunningCount) {
  auto& ex = global::ExVar;
  ex.NeedGetBattleData = false;
  ex.NeedGetLeaderboard = false;
  ex.NeedGetManifesto = false;
  ex.NeedGetChatMessage = true;
  ex.SetReport({});
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  const service::CaptureStats stats = service::GetStats();
  const int64_t recording = stats.IsRunning ? 1 : 0;
  // What the capture lost: one frame dropped whole by a full decoding pool shows in the status.
  const capture::CaptureLosses before = capture::CurrentLosses();
  {
    std::mutex gate;
    gate.lock();
    capture::DecodePool full([&](int64_t, const std::string&, const std::string&) {
      std::lock_guard g(gate);
      return true;
    }, 1, 1);
    for (int64_t cmd : {1, 2}) {
      capture::DecodeJob job;
      job.cmd_id = cmd;
      full.Submit(std::move(job));
    }
    gate.unlock();
  }
  auto data = Overview(cleared);
  const capture::CaptureLosses lost = capture::CurrentLosses();
  EXPECT_EQ(lost.dropped_frames, before.dropped_frames + 1);
  EXPECT_EQ(data["controls"], (ordered_json{{"battle_report", false},
                                            {"siege_report", false},
                                            {"leaderboard", false},
                                            {"chat_message", true},
                                            {"manifesto", false},
                                            {"packet_capture", stats.IsRunning}}));
  EXPECT_EQ(data["capture"], (ordered_json{{"is_running", stats.IsRunning},
                                           {"total_packets", stats.TotalPackets},
                                           {"interfaces", stats.Interfaces},
                                           {"kernel_dropped", lost.kernel_dropped},
                                           {"dropped_packets", lost.dropped_packets},
                                           {"dropped_frames", lost.dropped_frames}}));
  EXPECT_EQ(data["running_count"], 1 + recording);
  // The siege-report switch is shown but not counted.
  ex.SetNeedGetReport(true);
  data = Overview(cleared);
  EXPECT_EQ(data["controls"]["siege_report"], true);
  EXPECT_EQ(data["running_count"], 1 + recording);

  // Each switch alone: only its own key shows on.
  const std::vector<std::pair<std::string, std::atomic<bool>*>> switches = {
      {"battle_report", &ex.NeedGetBattleData}, {"siege_report", nullptr},
      {"leaderboard", &ex.NeedGetLeaderboard},  {"chat_message", &ex.NeedGetChatMessage},
      {"manifesto", &ex.NeedGetManifesto},
  };
  for (const auto& [on, flag] : switches) {
    SCOPED_TRACE(on);
    for (const auto& [key, other] : switches) {
      if (other) *other = false;
    }
    ex.SetNeedGetReport(flag == nullptr);
    if (flag) *flag = true;
    data = Overview(cleared);
    for (const auto& [key, other] : switches) EXPECT_EQ(data["controls"][key], key == on) << key;
    EXPECT_EQ(data["running_count"], (flag ? 1 : 0) + recording);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DashboardTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
