#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/log_capture.h"
#include "global/global.h"
#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"
#include "service/chat_views.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

struct Line {
  int64_t time, player;
  std::string name, full_name, alliance, content;
};

class ChatManifestoTest : public apitest::GameApiTest {
 protected:
  void SetUp() override {
    saved_chat_ = global::ExVar.NeedGetChatMessage;
    saved_manifesto_ = global::ExVar.NeedGetManifesto;
    GameApiTest::SetUp();
  }
  void TearDown() override {
    GameApiTest::TearDown();
    global::ExVar.NeedGetChatMessage = saved_chat_;
    global::ExVar.NeedGetManifesto = saved_manifesto_;
  }
  void Chat(const std::vector<Line>& lines) {
    std::vector<model::ChatMessage> rows;
    for (const auto& l : lines) {
      auto& m = rows.emplace_back();
      m.MsgId = ++msg_id_;
      m.Time = l.time;
      m.PlayerId = l.player;
      m.PlayerName = l.name;
      m.PlayerFullName = l.full_name;
      m.AllianceName = l.alliance;
      m.Content = l.content;
    }
    ASSERT_TRUE(orm::InsertMany(*game_, rows));
  }
  void Manifesto(int64_t time, const std::string& alliance, const std::string& title, const std::string& faction) {
    model::Manifesto m;
    m.Time = time;
    m.AllianceName = alliance;
    m.Title = title;
    m.Content = "内容" + title;
    m.Faction = faction;
    ASSERT_TRUE(orm::Insert(*game_, m));
  }
  static std::vector<int64_t> Times(const ordered_json& data) {
    std::vector<int64_t> out;
    for (const auto& r : data["list"]) out.push_back(r["time"].get<int64_t>());
    return out;
  }
  int64_t ChatRows() { return *orm::Count<model::ChatMessage>(*game_); }

  bool saved_chat_ = false, saved_manifesto_ = false;
  int64_t msg_id_ = 0;
};

TEST_P(ChatManifestoTest, EmptyTables) {
  global::ExVar.NeedGetChatMessage = true;
  global::ExVar.NeedGetManifesto = false;
  const ordered_json empty_page = {{"list", ordered_json::array()}, {"total", 0}, {"page", 1}, {"page_size", 20}};
  EXPECT_EQ(Get("/v1/chat/messages")["data"], empty_page);
  EXPECT_EQ(Get("/v1/manifesto/list")["data"], empty_page);
  EXPECT_EQ(Get("/v1/chat/stats")["data"], (ordered_json{{"total_messages", 0},
                                                         {"alliance_stats", ordered_json::array()},
                                                         {"top_players", ordered_json::array()},
                                                         {"capture_enabled", true}}));
  EXPECT_EQ(Get("/v1/manifesto/stats")["data"], (ordered_json{{"total_messages", 0},
                                                              {"alliance_stats", ordered_json::array()},
                                                              {"faction_stats", ordered_json::array()},
                                                              {"capture_enabled", false}}));
}

TEST_P(ChatManifestoTest, ChatListFiltersAndPaging) {
  Chat({{100, 1, "甲", "甲#1", "蜀汉", "集合 北门"},
        {200, 2, "乙", "Yi#2", "蜀汉", "撤退"},
        {300, 3, "丙", "丙#3", "曹魏", "50%_off"},
        {400, 1, "甲", "甲#1", "曹魏", "集合"}});
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", {400, 300, 200, 100}},
      {"alliance_name=%E8%9C%80", {200, 100}},
      {"player_name=Yi", {200}},  // the full name
      {"player_name=%E7%94%B2", {400, 100}},
      {"content=%E9%9B%86%E5%90%88", {400, 100}},
      {"content=%E5%90%88_%E5%8C%97", {100}},       // "_" typed by the user is a wildcard
      {"start_time=200&end_time=300", {300, 200}},  // both bounds inclusive
      {"start_time=abc&end_time=200", {200, 100}},  // an unreadable bound is ignored
      {"start_time=%20200", {400, 300, 200, 100}},
      {"alliance_name=%E6%9B%B9&player_name=%E7%94%B2", {400}},
      {"page_size=2&page=2", {200, 100}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Get("/v1/chat/messages?" + tc.query)["data"];
    EXPECT_EQ(Times(data), tc.want);
    EXPECT_EQ(data["total"], tc.query.starts_with("page_size") ? 4 : tc.want.size());
  }
  for (const char* q : {"page_size=0", "page_size=101&page=0"}) {
    auto data = Get(std::string("/v1/chat/messages?") + q)["data"];
    EXPECT_EQ(data["page"], 1);
    EXPECT_EQ(data["page_size"], 20);
  }
}

TEST_P(ChatManifestoTest, ManifestoFilters) {
  Manifesto(100, "蜀汉", "讨贼檄文", "蜀");
  Manifesto(200, "曹魏", "檄文二", "魏");
  Manifesto(300, "曹魏", "公告", "魏国");
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", {300, 200, 100}},
      {"title=%E6%AA%84%E6%96%87", {200, 100}},
      {"faction=%E9%AD%8F", {200}},  // exact
      {"faction=%E9%AD%8F%E5%9B%BD", {300}},
      {"content=%E5%85%AC", {300}},
      {"alliance_name=%E9%AD%8F&end_time=250", {200}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Get("/v1/manifesto/list?" + tc.query)["data"];
    EXPECT_EQ(Times(data), tc.want);
    EXPECT_EQ(data["total"], tc.want.size());
  }
  auto stats = Get("/v1/manifesto/stats")["data"];
  EXPECT_EQ(stats["total_messages"], 3);
  EXPECT_EQ(stats["alliance_stats"], (ordered_json::parse(R"([{"alliance_name":"曹魏","msg_count":2},
                                                               {"alliance_name":"蜀汉","msg_count":1}])")));
  EXPECT_EQ(stats["faction_stats"], (ordered_json::parse(R"([{"faction":"蜀","msg_count":1},
                                                              {"faction":"魏","msg_count":1},
                                                              {"faction":"魏国","msg_count":1}])")));
}

TEST_P(ChatManifestoTest, ChatStatsAndTopPlayers) {
  // Player p writes p lines; player 7 also writes under a second name and alliance.
  std::vector<Line> lines;
  for (int64_t p = 1; p <= 55; ++p) {
    for (int64_t i = 0; i < p; ++i) lines.push_back({i, p, "p" + std::to_string(p), "", p % 2 ? "单" : "双", "x"});
  }
  lines.push_back({0, 7, "a-rename", "", "另盟", "x"});
  Chat(lines);
  fixtures::LogCapture logs;
  auto data = Get("/v1/chat/stats")["data"];
  EXPECT_EQ(data["total_messages"], 1541);
  const auto& players = data["top_players"];
  ASSERT_EQ(players.size(), 50u);
  EXPECT_EQ(players[0], (ordered_json{{"player_id", 55},
                                      {"player_name", "p55"},
                                      {"player_full_name", ""},
                                      {"alliance_name", "单"},
                                      {"msg_count", 55}}));
  EXPECT_EQ(players[49]["player_id"], 6);
  // Every listed player shows one of its own rows' names.
  auto alliances = data["alliance_stats"];
  ASSERT_EQ(alliances.size(), 3u);
  EXPECT_EQ(alliances[0]["alliance_name"], "单");
  EXPECT_EQ(alliances[0]["msg_count"], 784);
  EXPECT_EQ(alliances[0]["player_count"], 28);
  EXPECT_EQ(alliances[2], (ordered_json{{"alliance_name", "另盟"}, {"msg_count", 1}, {"player_count", 1}}));
  EXPECT_EQ(logs.Count("[ChatStats] 统计完成: user_id=2 db_id="), 1u);
  EXPECT_EQ(logs.Count("total=1541 alliances=3 players=50"), 1u);
}

TEST_P(ChatManifestoTest, GroupedStatisticsHoldUnderStrictGroupBy) {
  if (!IsMySQL()) GTEST_SKIP() << "strict GROUP BY is a MySQL mode";
  Chat({{1, 7, "b", "B", "盟1", "x"}, {2, 7, "a", "A", "盟2", "x"}, {3, 8, "c", "C", "盟1", "x"}});
  auto st = game_->Transaction([](sql::Executor& tx) -> common::Status {
    auto mode = tx.Exec("SET SESSION sql_mode = CONCAT(@@sql_mode, ',ONLY_FULL_GROUP_BY')");
    if (!mode) return common::Fail(mode.error());
    auto players = service::ChatTopPlayers(tx);
    auto chat = service::ChatAllianceStats(tx);
    auto manifesto = service::ManifestoAllianceStats(tx);
    auto factions = service::ManifestoFactionStats(tx);
    (void)tx.Exec("SET SESSION sql_mode = REPLACE(@@sql_mode, 'ONLY_FULL_GROUP_BY', '')");
    for (const auto* r : {&players, &chat, &manifesto, &factions}) {
      if (!*r) return common::Fail(r->error());
    }
    EXPECT_EQ((*players)[0], (ordered_json{{"player_id", 7},
                                           {"player_name", "a"},
                                           {"player_full_name", "A"},
                                           {"alliance_name", "盟1"},
                                           {"msg_count", 2}}));
    return common::Ok();
  });
  EXPECT_TRUE(st) << st.error().message();
}

TEST_P(ChatManifestoTest, DeletesEverythingOrStrictlyOlderRows) {
  Chat({{100, 1, "a", "", "", ""}, {500, 1, "a", "", "", ""}, {900, 1, "a", "", "", ""}});
  EXPECT_EQ(Call("DELETE", "/v1/chat/messages", user_db_).status, 403);

  auto refused = Delete("/v1/chat/messages?before_time=abc", 500);
  EXPECT_TRUE(refused["message"].get<std::string>().starts_with("删除失败: ")) << refused;
  EXPECT_EQ(ChatRows(), 3);

  auto older = Delete("/v1/chat/messages?before_time=500");
  EXPECT_EQ(older["message"], "删除成功");
  EXPECT_EQ(older["data"], 1);
  EXPECT_EQ(Times(Get("/v1/chat/messages")["data"]), (std::vector<int64_t>{900, 500}));

  EXPECT_EQ(Delete("/v1/chat/messages?before_time=")["data"], 2);
  EXPECT_EQ(ChatRows(), 0);

  Manifesto(100, "", "t", "");
  Manifesto(200, "", "t", "");
  EXPECT_EQ(Delete("/v1/manifesto/list?before_time=1.5", 500)["data"], nullptr);
  EXPECT_EQ(Delete("/v1/manifesto/list?before_time=150")["data"], 1);
  EXPECT_EQ(Delete("/v1/manifesto/list")["data"], 1);
}

TEST_P(ChatManifestoTest, InvalidUTF8IsAnsweredWithTheReplacementCharacter) {
  if (IsMySQL()) GTEST_SKIP() << "MySQL refuses to store invalid UTF-8";
  Chat({{1, 1, "bad\xff", "", "\xc3", "ok \xfe\xfe end"}});
  auto r = Call("GET", "/v1/chat/messages", user_db_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = Envelope(r);
  EXPECT_EQ(body["data"]["list"][0]["content"], "ok \uFFFD\uFFFD end");
  EXPECT_EQ(body["data"]["list"][0]["player_name"], "bad\uFFFD");
  auto stats = Get("/v1/chat/stats")["data"];
  EXPECT_EQ(stats["alliance_stats"][0]["alliance_name"], "\uFFFD");
}

TEST_P(ChatManifestoTest, AFailingStatisticAnswersItsOwnMessage) {
  if (IsMySQL()) GTEST_SKIP() << "a dropped table does not stay dropped on MySQL";
  ASSERT_TRUE(game_->Exec("DROP TABLE chat_message"));
  fixtures::LogCapture logs;
  auto r = Get("/v1/chat/stats", 500);
  EXPECT_EQ(r["message"], "聊天同盟统计失败");
  EXPECT_TRUE(r["data"].is_string());
  EXPECT_EQ(logs.Count("[ChatStats] 同盟统计失败: user_id=2"), 1u);
  ASSERT_TRUE(game_->Exec("DROP TABLE manifesto"));
  EXPECT_EQ(Get("/v1/manifesto/stats", 500)["message"], "檄文同盟统计失败");
  // The lists don't report it.
  EXPECT_EQ(Get("/v1/chat/messages")["data"]["total"], 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ChatManifestoTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
