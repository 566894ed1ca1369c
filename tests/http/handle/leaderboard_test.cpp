#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class LeaderboardViewTest : public apitest::GameApiTest {
 protected:
  // Alliances ranked 1..n, stored worst rank first.
  void Unions(int64_t n) {
    std::vector<model::UnionLeaderboard> rows;
    for (int64_t rank = n; rank >= 1; --rank) {
      auto& r = rows.emplace_back();
      r.Rank = rank;
      r.UnionID = 5000 + rank;
      r.Name = rank % 2 ? "蜀国" : "魏国";
    }
    ASSERT_TRUE(orm::InsertMany(*game_, rows));
  }
  void Players(int64_t n) {
    std::vector<model::PersonalLeaderboard> rows;
    for (int64_t rank = n; rank >= 1; --rank) {
      auto& r = rows.emplace_back();
      r.Rank = rank;
      r.UserID = 9000 + rank;
      r.Name = rank % 3 ? "李" + std::to_string(rank) : "张" + std::to_string(rank);
      r.Region = rank % 4;
    }
    ASSERT_TRUE(orm::InsertMany(*game_, rows));
  }
  void Territories(int64_t n) {
    std::vector<model::PlayerTerritoryRank> rows;
    for (int64_t rank = n; rank >= 1; --rank) {
      auto& r = rows.emplace_back();
      r.Rank = rank;
      r.PlayerPos = 10000 + rank;
      r.SourceCmd = 6314;
    }
    ASSERT_TRUE(orm::InsertMany(*game_, rows));
  }
  static std::vector<int64_t> Ranks(const ordered_json& data) {
    std::vector<int64_t> out;
    for (const auto& r : data["items"]) out.push_back(r["rank"].get<int64_t>());
    EXPECT_EQ(data["count"], out.size());
    return out;
  }
};

TEST_P(LeaderboardViewTest, EmptyTablesAnswerEmptyItems) {
  for (const char* board : {"union", "personal", "territory"}) {
    SCOPED_TRACE(board);
    auto data = Get(std::string("/v1/velk/leaderboard/") + board)["data"];
    EXPECT_EQ(data, (ordered_json{{"items", ordered_json::array()}, {"count", 0}}));
  }
}

TEST_P(LeaderboardViewTest, LimitsOutsideTheRangeTakeTheDefault) {
  Unions(501);
  Players(1001);
  Territories(501);
  struct Case {
    std::string target;
    size_t want;
  };
  const std::vector<Case> cases = {
      {"union", 50},
      {"union?limit=0", 50},
      {"union?limit=501", 50},
      {"union?limit=abc", 50},
      {"union?limit=500", 500},
      {"union?limit=1", 1},
      {"personal", 200},
      {"personal?limit=1000", 1000},
      {"personal?limit=1001", 200},
      {"personal?limit=-5", 200},
      {"territory", 100},
      {"territory?limit=500", 500},
      {"territory?limit=501", 100},
      {"territory?limit=0", 100},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto ranks = Ranks(Get("/v1/velk/leaderboard/" + tc.target)["data"]);
    ASSERT_EQ(ranks.size(), tc.want);
    for (size_t i = 0; i < ranks.size(); ++i) ASSERT_EQ(ranks[i], static_cast<int64_t>(i) + 1);  // best first
  }
}

TEST_P(LeaderboardViewTest, NameAndRegionFilters) {
  Unions(6);
  Players(30);
  EXPECT_EQ(Ranks(Get("/v1/velk/leaderboard/union?name=%E8%9C%80")["data"]), (std::vector<int64_t>{1, 3, 5}));
  // Region 3 and a name holding 张: ranks divisible by 3 with rank % 4 == 3.
  EXPECT_EQ(Ranks(Get("/v1/velk/leaderboard/personal?region=3&name=%E5%BC%A0")["data"]),
            (std::vector<int64_t>{3, 15, 27}));
  auto row = Get("/v1/velk/leaderboard/personal?limit=1")["data"]["items"][0];
  EXPECT_EQ(row["user_id"], 9001);
  EXPECT_EQ(row["name"], "李1");
}

TEST_P(LeaderboardViewTest, TerritoryRowsCarryTheMemberAtTheirPosition) {
  const std::vector<std::pair<int64_t, int64_t>> ranks = {{2, 1230456}, {1, 50007}, {3, 999}};
  for (const auto& [rank, pos] : ranks) {
    model::PlayerTerritoryRank r;
    r.Rank = rank;
    r.PlayerPos = pos;
    r.TerritoryIDs = "1,2";
    r.TerritoryCount = 2;
    r.SourceCmd = 6314;
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  // Two members share position 50007; nobody stands at 999.
  const std::vector<std::pair<int64_t, std::string>> members = {{1, "甲"}, {2, "乙"}, {3, "丙"}};
  for (const auto& [id, name] : members) {
    model::TeamUser m;
    m.Id = id;
    m.Name = name;
    m.Pos = id == 3 ? 1230456 : 50007;
    ASSERT_TRUE(orm::Insert(*game_, m));
  }
  auto data = Get("/v1/velk/leaderboard/territory")["data"];
  EXPECT_EQ(Ranks(data), (std::vector<int64_t>{1, 1, 2, 3}));
  std::vector<std::string> names;
  for (const auto& r : data["items"]) names.push_back(r["player_name"].get<std::string>());
  std::sort(names.begin(), names.begin() + 2);
  EXPECT_EQ(names, (std::vector<std::string>{"乙", "甲", "丙", ""}));
  const auto& last = data["items"][3];
  EXPECT_EQ(last["player_pos"], 999);
  EXPECT_EQ(last["territory_ids"], "1,2");
  EXPECT_EQ(last["source_cmd"], 6314);
  std::vector<std::string> keys;
  for (const auto& [k, v] : last.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "rank", "player_pos", "alliance_id", "territory_ids",
                                            "territory_count", "source_cmd", "capture_time", "player_name"}));
  EXPECT_EQ(Ranks(Get("/v1/velk/leaderboard/territory?limit=2")["data"]), (std::vector<int64_t>{1, 1}));
}

// The territory ranking finds each row's member through the position index on both engines; without it MySQL
// scans the whole member table once per ranking row.
TEST_P(LeaderboardViewTest, TerritoryJoinLooksMembersUpByPosition) {
  auto has = orm::HasIndex(*game_, "team_user", "idx_team_user_pos");
  ASSERT_TRUE(has) << has.error().message();
  EXPECT_TRUE(*has);
  std::vector<model::TeamUser> members(300);
  std::vector<model::PlayerTerritoryRank> ranks(50);
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].Id = static_cast<int64_t>(i) + 1;
    members[i].Pos = 10000 + static_cast<int64_t>(i);
  }
  for (size_t i = 0; i < ranks.size(); ++i) {
    ranks[i].Rank = static_cast<int64_t>(i) + 1;
    ranks[i].PlayerPos = 10000 + static_cast<int64_t>(i) * 3;
    ranks[i].SourceCmd = 6314;
  }
  ASSERT_TRUE(orm::InsertMany(*game_, members));
  ASSERT_TRUE(orm::InsertMany(*game_, ranks));
  if (IsMySQL()) {
    ASSERT_TRUE(game_->Exec("ANALYZE TABLE team_user, player_territory_rank"));
  }
  const std::string join =
      "SELECT ptr.id, tu.name FROM player_territory_rank ptr LEFT JOIN team_user tu ON tu.pos = ptr.player_pos "
      "ORDER BY ptr.`rank` ASC LIMIT 100";
  auto plan = game_->Raw((IsMySQL() ? "EXPLAIN " : "EXPLAIN QUERY PLAN ") + join);
  ASSERT_TRUE(plan) << plan.error().message();
  std::string used;
  for (const auto& row : plan->rows) {
    if (IsMySQL() && row[2].AsText() == "tu") used = row[5].AsText();
    if (!IsMySQL() && row[3].AsText().find("idx_team_user_pos") != std::string::npos) used = "idx_team_user_pos";
  }
  EXPECT_EQ(used, "idx_team_user_pos");
  EXPECT_EQ(Get("/v1/velk/leaderboard/territory")["data"]["count"], 50);
}

TEST_P(LeaderboardViewTest, AFailingQueryAnswers500) {
  if (IsMySQL()) GTEST_SKIP() << "a dropped table does not stay dropped on MySQL";
  ASSERT_TRUE(game_->Exec("DROP TABLE union_leaderboard"));
  auto r = Get("/v1/velk/leaderboard/union", 500);
  EXPECT_TRUE(r["message"].get<std::string>().starts_with("查询排行榜失败: ")) << r;
  EXPECT_EQ(r["code"], 500);
}

INSTANTIATE_TEST_SUITE_P(Backends, LeaderboardViewTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
