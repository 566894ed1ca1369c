// Large lists go out as a stream of rows; the bytes are those of the whole envelope built at once.
#include "http/list_reply.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/strings.h"
#include "http/handle/game_api_fixture.h"
#include "http/response.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

namespace {

namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class ListReplyTest : public apitest::GameApiTest {
 protected:
  // Rows whose text is `width` bytes, with distinct times so that every engine gives one order.
  void Seed(int rows, size_t width) {
    model::TeamUser u;
    u.Id = 1;
    u.Name = "甲";
    ASSERT_TRUE(orm::Insert(*game_, u));
    for (int i = 0; i < rows; ++i) {
      const std::string text = std::to_string(i) + std::string(width, 'x') + "\"<引号>\n";
      model::LandRecord land;
      land.PlayerId = i % 3 == 0 ? 2 : 1;  // some of a former member
      land.PlayerName = "甲\"<" + std::to_string(i);
      land.DefenderName = text;
      land.LandPos = 1230045 + i;
      land.AttackTime = 1700000000 + i * 7 % rows;
      land.IsSuccess = i % 2;
      auto st = orm::Insert(*game_, land);
      ASSERT_TRUE(st) << st.error().message();
      model::MemberHistory h;
      h.Name = "乙" + std::to_string(i);
      h.GroupName = text;
      h.Action = i % 2 ? "join" : "leave";
      h.ActionTime = 1700000000 + i;
      ASSERT_TRUE(orm::Insert(*game_, h));
      model::DailyReport r;
      r.Date = "2026-01-" + std::to_string(10 + i);
      r.Content = text;
      if (i < 40) {
        ASSERT_TRUE(orm::Insert(*game_, r));
      }
    }
  }

  // The envelope as it was built whole: every row read into a list, then written at once.
  template <class R>
  std::string Whole(const orm::Query& q, ordered_json data) {
    auto rows = orm::Find<R>(*game_, q);
    EXPECT_TRUE(rows) << rows.error().message();
    data["list"] = orm::ToJSON(*rows);
    return http::EnvelopeJSON(200, "ok", data);
  }
};

TEST_P(ListReplyTest, EnvelopeBytesAreThoseOfTheWholeReply) {
  struct Size {
    std::string name;
    int rows;
    size_t width;
    bool streamed;
  };
  for (const Size& size : {Size{"small", 5, 10, false}, Size{"large", 60, 3000, true}}) {
    SCOPED_TRACE(size.name);
    ASSERT_TRUE(game_->Exec("DELETE FROM land_record WHERE 1 = 1"));
    ASSERT_TRUE(game_->Exec("DELETE FROM member_history WHERE 1 = 1"));
    ASSERT_TRUE(game_->Exec("DELETE FROM daily_report WHERE 1 = 1"));
    ASSERT_TRUE(game_->Exec("DELETE FROM team_user WHERE 1 = 1"));
    Seed(size.rows, size.width);
    const int64_t members_rows = size.rows - (size.rows + 2) / 3;
    const int64_t reports = std::min(size.rows, 40);
    struct Route {
      std::string target;
      std::function<std::string()> whole;
    };
    const std::vector<Route> routes = {
        {"/v1/land/records?page_size=-1",
         [&] {
           return Whole<model::LandRecord>(
               orm::Query().Where("player_id IN (SELECT id FROM team_user)").Order("attack_time DESC"),
               {{"list", nullptr}, {"total", members_rows}, {"page", 1}});
         }},
        {"/v1/land/records?only_members=0&page=2&page_size=3",
         [&] {
           return Whole<model::LandRecord>(orm::Query().Order("attack_time DESC").Limit(3).Offset(3),
                                           {{"list", nullptr}, {"total", size.rows}, {"page", 2}});
         }},
        {"/v1/member/history?page_size=-1",
         [&] {
           return Whole<model::MemberHistory>(orm::Query().Order("action_time DESC"),
                                              {{"list", nullptr}, {"total", size.rows}, {"page", 1}});
         }},
        {"/v1/member/history?action=nothing",
         [&] {
           return Whole<model::MemberHistory>(orm::Query().Eq("action", "nothing"),
                                              {{"list", nullptr}, {"total", 0}, {"page", 1}});
         }},
        {"/v1/daily-report/list?page_size=100",
         [&] {
           return Whole<model::DailyReport>(orm::Query().Order("date DESC").Limit(100),
                                            {{"list", nullptr}, {"total", reports}, {"page", 1}, {"page_size", 100}});
         }},
    };
    for (const Route& route : routes) {
      SCOPED_TRACE(route.target);
      const auto r = Call("GET", route.target, user_db_);
      EXPECT_EQ(r.status, 200);
      const std::string whole = route.whole();
      EXPECT_EQ(r.body.size(), whole.size());
      EXPECT_TRUE(r.body == whole) << r.body.substr(0, 300);
      EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
      const bool streamed = r.Header("Transfer-Encoding") == "chunked";
      EXPECT_EQ(streamed, size.streamed && whole.size() > http::ListReply::kChunkBytes);
      EXPECT_EQ(r.HasHeader("Content-Length"), !streamed);
    }
  }
}

// HTTP/1.0 has no chunks: a streamed list goes to it unframed, ending with the connection, the same bytes.
TEST_P(ListReplyTest, AStreamedListToHTTP10EndsWithTheConnection) {
  Seed(60, 3000);
  const std::string target = "/v1/land/records?page_size=-1";
  const auto chunked = Call("GET", target, user_db_);
  ASSERT_EQ(chunked.Header("Transfer-Encoding"), "chunked");
  const auto old = testhttp::FetchHTTP10(server_->port(), target, user_db_);
  EXPECT_TRUE(old.head.starts_with("HTTP/1.0 200 OK\r\n")) << old.head;
  const std::string head = common::ToLower(old.head);
  EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << old.head;
  EXPECT_EQ(head.find("content-length"), std::string::npos) << old.head;
  EXPECT_NE(head.find("connection: close\r\n"), std::string::npos) << old.head;
  EXPECT_TRUE(old.closed);
  EXPECT_TRUE(old.body == chunked.body) << old.body.substr(0, 300);
  EXPECT_EQ(ordered_json::parse(old.body)["data"]["list"].size(), 40u);
}

INSTANTIATE_TEST_SUITE_P(Backends, ListReplyTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
