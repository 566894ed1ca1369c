#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "parse/game_db_fixture.h"
#include "parse/parsers.h"

namespace {
using model::ChatMessage;
using model::Manifesto;
using nlohmann::json;
using parsetest::Payload;
using namespace std::chrono_literals;

// The cells of one chat line: content, sender id and full name at their places.
json ChatCells(const std::string& content, int64_t player_id, const std::string& sender = "Name#1", size_t n = 46) {
  json c(std::vector<json>(n, json(0)));
  if (n < 46) {
    c[4] = content;
    c[6] = player_id;
    return c;
  }
  c[0] = 1;
  c[4] = content;
  c[5] = 1700000000;
  c[6] = player_id;
  c[7] = "盟";
  c[8] = 88;
  c[44] = sender;
  return c;
}

json ManifestoCells(const std::string& title, const std::string& content, size_t n = 19) {
  json c(std::vector<json>(n, json(0)));
  c[1] = title;
  if (n > 9) c[9] = content;
  if (n > 5) c[5] = "盟";
  if (n > 18) c[18] = "魏";
  return c;
}

class ChatTest : public parsetest::GameDBTest {
 protected:
  common::Status MigrateTables() override { return sql::orm::MigrateAll<ChatMessage, Manifesto>(*db_); }
  std::map<int64_t, ChatMessage> ByMsgId() {
    std::map<int64_t, ChatMessage> out;
    for (auto& m : All<ChatMessage>()) out[m.MsgId] = m;
    return out;
  }
  // A frame parsed and its rows' outcome told: the rows go to the database's writer.
  void Chat(const std::string& payload) {
    parse::parseChatMessage(payload, db_);
    db_->Drain();
  }
  void ParseManifesto(const std::string& payload) {
    parse::parseManifesto(payload, db_);
    db_->Drain();
  }
};

TEST_P(ChatTest, PairsAreReadAndKeptByTheirCells) {
  json batch = json::array({
      json::array({1001, ChatCells("hi", 5, "Name#123")}),
      json::array({1002, ChatCells("45 cells", 5, "x", 45)}),
      json::array({"1003", ChatCells("text id", 5)}),
      json::array({1004}),
      nullptr,
      json::array({1005, ChatCells("", 7, "Solo")}),
      json::array({1006, ChatCells("", 0)}),
      json::array({1.9, ChatCells("fraction id", 0, "#lead")}),
      json::array({1008, "not cells"}),
  });
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zlib" : "plain");
    ASSERT_TRUE(db_->Exec("DELETE FROM `chat_message` WHERE `id` > 0"));
    log_.Clear();
    Chat(Payload(batch.dump(), compressed));
    std::vector<std::string> want = {"[724] 收到同盟聊天消息", "[724] 共处理 3 条聊天消息，保存 3 条"};
    EXPECT_EQ(log_.Lines(), want);
    auto got = ByMsgId();
    ASSERT_EQ(got.size(), 3u);
    const auto& a = got[1001];
    EXPECT_GT(a.ID, 0);
    EXPECT_EQ(a.MsgType, 1);
    EXPECT_EQ(a.Content, "hi");
    EXPECT_EQ(a.Time, 1700000000);
    EXPECT_EQ(a.PlayerId, 5);
    EXPECT_EQ(a.PlayerName, "Name");
    EXPECT_EQ(a.PlayerFullName, "Name#123");
    EXPECT_EQ(a.AllianceName, "盟");
    EXPECT_EQ(a.AllianceId, 88);
    EXPECT_EQ(got[1005].PlayerName, "Solo");
    EXPECT_EQ(got[1005].PlayerFullName, "Solo");
    EXPECT_EQ(got[1].Content, "fraction id");
    EXPECT_EQ(got[1].PlayerName, "");
    EXPECT_EQ(got[1].PlayerFullName, "#lead");
  }
}

TEST_P(ChatTest, KnownMessagesAreSkippedAndNewOnesKept) {
  json first = json::array({json::array({1, ChatCells("one", 1)}), json::array({2, ChatCells("two", 2)})});
  Chat(first.dump());
  log_.Clear();
  json second = json::array({json::array({2, ChatCells("two again", 2)}), json::array({3, ChatCells("three", 3)}),
                             json::array({3, ChatCells("three twice", 3)})});
  Chat(second.dump());
  EXPECT_TRUE(log_.Has("[724] 共处理 3 条聊天消息，保存 1 条"));
  auto got = ByMsgId();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Content, "two");  // a stored line is never changed
  EXPECT_EQ(got[3].Content, "three");

  log_.Clear();
  Chat(second.dump());
  EXPECT_TRUE(log_.Has("[724] 共处理 3 条聊天消息，保存 0 条"));
  EXPECT_EQ(Count<ChatMessage>(), 3);
}

TEST_P(ChatTest, BrokenUTF8IsKeptWithReplacementCharacters) {
  std::string text = "[[7, [0, 0, 0, 0, \"ab\xff\", 0, 9";
  for (int i = 7; i < 46; ++i) text += ", 0";
  text += "]]]";
  Chat(text);
  auto got = ByMsgId();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[7].Content, "ab\xEF\xBF\xBD");
  EXPECT_EQ(got[7].PlayerId, 9);
}

TEST_P(ChatTest, FailedLineStoresNoneOfItsBatch) {
  FailInsertsWhere("chat_message", "NEW.`msg_id` = 12");
  json batch = json::array({json::array({11, ChatCells("a", 1)}), json::array({12, ChatCells("b", 1)}),
                            json::array({13, ChatCells("c", 1)})});
  Chat(batch.dump());
  auto failed = LinesStarting("[724] 保存聊天消息失败: ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("refused by test"), std::string::npos);
  EXPECT_EQ(log_.Lines().size(), 2u);
  EXPECT_EQ(Count<ChatMessage>(), 0);
}

TEST_P(ChatTest, RefusedChatPayloadsStoreNothing) {
  struct Case {
    const char* name;
    std::string payload;
    std::string last_line;  // the log is "[724] 收到同盟聊天消息" then this line
  } cases[] = {
      {"empty payload", "", "[724] 解压数据为空"},
      {"no pairs", "[]", "[724] 无有效聊天消息"},
      {"only short cells", json::array({json::array({1, ChatCells("x", 1, "", 45)})}).dump(), "[724] 无有效聊天消息"},
      {"lines without content or sender", json::array({json::array({1, ChatCells("", 0)}), nullptr}).dump(),
       "[724] 无有效聊天消息"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Chat(Payload(c.payload, true));
    std::vector<std::string> want = {"[724] 收到同盟聊天消息", c.last_line};
    EXPECT_EQ(log_.Lines(), want);
  }
  for (const char* broken : {"not json", "[[1, []], 5]", R"([[1, []], {"a": 1}])", "{}", "[[1, [], ]"}) {
    SCOPED_TRACE(broken);
    log_.Clear();
    Chat(broken);
    EXPECT_EQ(LinesStarting("[724] 解析JSON失败: ").size(), 1u);
    EXPECT_EQ(log_.Lines().size(), 2u);
  }
  EXPECT_EQ(Count<ChatMessage>(), 0);
}

TEST_P(ChatTest, MissingTableIsCreatedOnlyWhereTheEngineSaysSo) {
  ASSERT_TRUE(sql::orm::DropTable(*db_, "chat_message"));
  json batch = json::array({json::array({1, ChatCells("hi", 1)})});
  Chat(batch.dump());
  if (IsMySQL()) {
    std::vector<std::string> want = {"[724] 收到同盟聊天消息", "[724] 聊天消息表不存在，尝试自动迁移...",
                                     "[724] 共处理 1 条聊天消息，保存 1 条"};
    EXPECT_EQ(log_.Lines(), want);
    EXPECT_EQ(Count<ChatMessage>(), 1);
  } else {
    EXPECT_EQ(LinesStarting("[724] 保存聊天消息失败: ").size(), 1u);
    EXPECT_EQ(log_.Lines().size(), 2u);
    auto has = sql::orm::HasTable(*db_, "chat_message");
    ASSERT_TRUE(has);
    EXPECT_FALSE(*has);
  }
}

TEST_P(ChatTest, ManifestoIsStoredOncePerFrame) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zlib" : "plain");
    log_.Clear();
    json cells = json::array({1, "檄文", 2, 3, "cell four", "盟", 6, 7, 1700000000, "正文", 10, "S1", "(3,4)", 13, 14,
                              15, 16, "uid-17", "魏"});
    ParseManifesto(Payload(cells.dump(), compressed));
    std::vector<std::string> want = {"[3788] 收到檄文消息", "[3788] 保存檄文: 标题=檄文, 同盟=盟, 势力=魏, 影响=1行"};
    EXPECT_EQ(log_.Lines(), want);
  }
  auto rows = All<Manifesto>();
  ASSERT_EQ(rows.size(), 2u);  // no key but the row id
  EXPECT_NE(rows[0].ID, rows[1].ID);
  const auto& m = rows[1];
  EXPECT_EQ(m.Title, "檄文");
  EXPECT_EQ(m.Content, "正文");
  EXPECT_EQ(m.Time, 1700000000);
  EXPECT_EQ(m.ServerName, "S1");
  EXPECT_EQ(m.Pos, "(3,4)");
  EXPECT_EQ(m.Value4, 16);
  EXPECT_EQ(m.UID, "uid-17");
  EXPECT_EQ(m.Faction, "魏");

  struct Case {
    const char* name;
    json cells;
    bool stored;
  } cases[] = {
      {"18 cells", ManifestoCells("t", "c", 18), false},
      {"neither title nor content", ManifestoCells("", ""), false},
      {"title only", ManifestoCells("t", ""), true},
      {"content only", ManifestoCells("", "c"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    const int64_t before = Count<Manifesto>();
    ParseManifesto(c.cells.dump());
    EXPECT_EQ(Count<Manifesto>(), before + (c.stored ? 1 : 0));
    EXPECT_EQ(log_.Has("[3788] 檄文数据为空，跳过"), !c.stored);
  }
}

// A frame's rows go to the database's writer behind the frames before it: the decoding thread does not wait for
// those to be stored, and the frame is told saved only once its rows are committed.
TEST_P(ChatTest, AFrameIsHandedOverWithoutWaitingForTheFramesBeforeIt) {
  struct Case {
    const char* table;
    void (*parse)(const std::string&, const sql::DBPtr&);
    std::string payload;
    std::vector<std::string> lines;
  } cases[] = {
      {"chat_message", parse::parseChatMessage, json::array({json::array({31, ChatCells("held", 1)})}).dump(),
       {"[724] 收到同盟聊天消息", "[724] 共处理 1 条聊天消息，保存 1 条"}},
      {"manifesto", parse::parseManifesto, ManifestoCells("t", "c").dump(),
       {"[3788] 收到檄文消息", "[3788] 保存檄文: 标题=t, 同盟=盟, 势力=魏, 影响=1行"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    log_.Clear();
    auto go = HoldWriter();
    auto parsed = std::async(std::launch::async, [&] { c.parse(c.payload, db_); });
    const bool returned = parsed.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the frame waited for the writer's frames before it";
    EXPECT_FALSE(log_.Has(c.lines.back())) << "told saved before its commit";
    EXPECT_EQ(SeenElsewhere(c.table), 0);
    go.set_value();
    parsed.wait();
    db_->Drain();
    EXPECT_EQ(log_.Lines(), c.lines);
    EXPECT_EQ(SeenElsewhere(c.table), 1);
  }
}

TEST_P(ChatTest, RefusedManifestoPayloadsStoreNothing) {
  log_.Clear();
  ParseManifesto("");
  std::vector<std::string> want = {"[3788] 收到檄文消息", "[3788] 解压数据为空"};
  EXPECT_EQ(log_.Lines(), want);
  for (const char* broken : {"nope", R"({"title": "x"})", "[1, 2"}) {
    SCOPED_TRACE(broken);
    log_.Clear();
    ParseManifesto(broken);
    EXPECT_EQ(LinesStarting("[3788] 解析JSON失败: ").size(), 1u);
    EXPECT_EQ(log_.Lines().size(), 2u);
  }
  EXPECT_EQ(Count<Manifesto>(), 0);
}

TEST_P(ChatTest, ManifestoTableMissing) {
  ASSERT_TRUE(sql::orm::DropTable(*db_, "manifesto"));
  ParseManifesto(ManifestoCells("t", "c").dump());
  if (IsMySQL()) {
    std::vector<std::string> want = {"[3788] 收到檄文消息", "[3788] 檄文表不存在，尝试自动迁移...",
                                     "[3788] 保存檄文: 标题=t, 同盟=盟, 势力=魏, 影响=1行"};
    EXPECT_EQ(log_.Lines(), want);
    EXPECT_EQ(Count<Manifesto>(), 1);
  } else {
    EXPECT_EQ(LinesStarting("[3788] 保存檄文失败: ").size(), 1u);
    EXPECT_EQ(log_.Lines().size(), 2u);
  }
}

TEST(Chat, WithoutGameDatabaseNothingIsStored) {
  fixtures::LogCapture log;
  parse::parseChatMessage(R"([[1, []]])", nullptr);
  parse::parseManifesto(R"(["t"])", nullptr);
  std::vector<std::string> want = {"[724] 收到同盟聊天消息", "[3788] 收到檄文消息"};
  EXPECT_EQ(log.Lines(), want);
}

PARSE_BACKENDS(ChatTest);

}  // namespace
