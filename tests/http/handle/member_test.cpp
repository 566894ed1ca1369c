#include <gtest/gtest.h>

#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class MemberHistoryTest : public apitest::GameApiTest {
 protected:
  void SetUp() override {
    GameApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // 45 changes: action_time i, a join for odd i and a leave for even i.
    std::vector<model::MemberHistory> rows;
    for (int64_t i = 1; i <= 45; ++i) {
      model::MemberHistory h;
      h.Name = "p" + std::to_string(i);
      h.PlayerId = 1000 + i;
      h.Action = i % 2 ? "join" : "leave";
      h.ActionTime = i;
      h.GroupName = "一组";
      h.Power = i * 10;
      rows.push_back(h);
    }
    ASSERT_TRUE(orm::InsertMany(*game_, rows));
  }
  static std::vector<int64_t> Times(int64_t from, int64_t to, int64_t step = -1) {
    std::vector<int64_t> out;
    for (int64_t t = from; step < 0 ? t >= to : t <= to; t += step) out.push_back(t);
    return out;
  }
};

TEST_P(MemberHistoryTest, PagingWithoutBounds) {
  struct Case {
    std::string query;
    int64_t page;
    std::vector<int64_t> times;
    int64_t total = 45;
  };
  const std::vector<Case> cases = {
      {"", 1, Times(45, 26)},
      {"page=0", 1, Times(45, 26)},
      {"page=-1", 1, Times(45, 26)},
      {"page=abc", 1, Times(45, 26)},
      {"page=3&page_size=20", 3, Times(5, 1)},
      {"page=2&page_size=7", 2, Times(38, 32)},
      {"page_size=0", 1, {}},
      {"page_size=abc", 1, {}},
      {"page_size=", 1, {}},
      {"page_size=-1", 1, Times(45, 1)},
      {"page_size=-5&page=3", 3, Times(45, 1)},
      {"page_size=1000", 1, Times(45, 1)},
      {"page=10", 10, {}},
      {"page=9223372036854775807&page_size=20", 9223372036854775807, {}},
      {"action=leave&page_size=3", 1, {44, 42, 40}, 22},
      {"action=leave&page=8&page_size=3", 8, {2}, 22},
      {"action=lea", 1, {}, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Data("/v1/member/history?" + tc.query);
    std::vector<std::string> keys;
    for (const auto& [k, v] : data.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"list", "total", "page"}));
    EXPECT_EQ(data["total"], tc.total);
    EXPECT_EQ(data["page"], tc.page);
    ASSERT_TRUE(data["list"].is_array());
    std::vector<int64_t> times;
    for (const auto& row : data["list"]) times.push_back(row["action_time"].get<int64_t>());
    EXPECT_EQ(times, tc.times);
  }
}

TEST_P(MemberHistoryTest, RowsInTheirJSONForm) {
  auto list = Data("/v1/member/history?page_size=1")["list"];
  ASSERT_EQ(list.size(), 1u);
  const auto& row = list[0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "player_name", "player_id", "action", "action_time", "group_name",
                                            "power", "created_at"}));
  EXPECT_EQ(row["player_name"], "p45");
  EXPECT_EQ(row["player_id"], 1045);
  EXPECT_EQ(row["action"], "join");
  EXPECT_EQ(row["group_name"], "一组");
  EXPECT_EQ(row["power"], 450);
  EXPECT_TRUE(row["created_at"].is_string());
}

TEST_P(MemberHistoryTest, NeedsAGameDatabase) {
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  auto r = Call("GET", "/v1/member/history", cleared);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Call("GET", "/v1/member/history", "").status, 401);
}

INSTANTIATE_TEST_SUITE_P(Backends, MemberHistoryTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
