#include <gtest/gtest.h>

#include <map>

#include "model/leaderboard_savers.h"
#include "parse/game_db_fixture.h"
#include "parse/parsers.h"

namespace {
using model::PlayerTerritoryRank;
using parsetest::Payload;

constexpr int64_t kCmd6314 = 6314;

class TerritoryRankTest : public parsetest::GameDBTest {
 protected:
  // A message parsed and its rows' outcome told: the rows go to the database's writer.
  void Parse(const std::string& payload, int64_t cmd) {
    parse::parseLeaderboard(payload, db_, cmd);
    db_->Drain();
  }
  common::Status MigrateTables() override { return sql::orm::Migrate<PlayerTerritoryRank>(*db_); }
  std::map<int64_t, PlayerTerritoryRank> ByPos() {
    std::map<int64_t, PlayerTerritoryRank> out;
    for (auto& r : All<PlayerTerritoryRank>()) out[r.PlayerPos] = r;
    return out;
  }
};

struct Want {
  int64_t pos, alliance;
  std::string ids;
  int64_t count, rank;
};

TEST_P(TerritoryRankTest, LayoutsAndRows) {
  struct Case {
    const char* name;
    const char* payload;
    std::vector<std::string> lines;  // each must be in the log
    std::vector<Want> rows;
  } cases[] = {
      {"flat",
       "[[101, 7, [1, 2, 3]], [102, 7, [4]]]",
       {"[leaderboard] 收到领地排行消息 cmd6314", "[territory-rank] 顶层元素个数=2, 类型: [array array]",
        "[territory-rank] 使用策略1: 顶层扁平结构", "[territory-rank] cmd6314 处理完成 saved=2 skipped=0 total=2"},
       {{101, 7, "1,2,3", 3, 1}, {102, 7, "4", 1, 2}}},
      {"nested at top[1]",
       "[5, [[201, 8, [9]], [202, 8, []]], [0]]",
       {"[territory-rank] 使用策略2: 数据在 top[1], 行数=2",
        "[territory-rank] cmd6314 处理完成 saved=2 skipped=0 total=2"},
       {{201, 8, "9", 1, 1}, {202, 8, "", 0, 2}}},
      {"pairs at the top level",
       R"([["x"], [301, 9, [1, 2]]])",
       {"[territory-rank] 使用策略3: 交替配对格式(顶层)",
        "[territory-rank] cmd6314 处理完成 saved=1 skipped=1 total=2"},
       {{301, 9, "1,2", 2, 1}}},
      {"unknown layout",
       R"([["a", 1], "b"])",
       {"[territory-rank] 无法识别数据结构，尝试遍历所有顶层元素",
        "[territory-rank] cmd6314 处理完成 saved=0 skipped=2 total=2"},
       {}},
      {"rows of every shape",
       R"([[401], [402, 3], [0, 1, [1]], ["t", 1, [1]], [], 5, [403, 4, null], [404, 4, 12345], [405, 4, " 1,2 "],)"
       R"( [406, 4, [1.9, -1.9, null]], [407.8, 4, "a"]])",
       {"[territory-rank] 使用策略3: 交替配对格式(顶层)",
        "[territory-rank] cmd6314 处理完成 saved=7 skipped=4 total=11"},
       {{401, 0, "", 0, 1},
        {402, 3, "", 0, 2},
        {403, 4, "<nil>", 1, 3},
        {404, 4, "12345", 1, 4},
        {405, 4, "1,2", 2, 5},
        {406, 4, "1,-1", 2, 6},
        {407, 4, "a", 1, 7}}},
  };
  for (bool compressed : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? " (zlib)" : ""));
      ASSERT_TRUE(db_->Exec("DELETE FROM `player_territory_rank` WHERE `id` > 0"));
      log_.Clear();
      Parse(Payload(c.payload, compressed), kCmd6314);
      for (const auto& l : c.lines) EXPECT_TRUE(log_.Has(l)) << l;
      EXPECT_TRUE(log_.Has(std::string("[territory-rank] cmd6314 原始JSON前500字符: ") + c.payload));
      auto got = ByPos();
      EXPECT_EQ(got.size(), c.rows.size());
      for (const auto& w : c.rows) {
        SCOPED_TRACE(w.pos);
        ASSERT_TRUE(got.contains(w.pos));
        const auto& r = got[w.pos];
        EXPECT_EQ(r.AllianceID, w.alliance);
        EXPECT_EQ(r.TerritoryIDs, w.ids);
        EXPECT_EQ(r.TerritoryCount, w.count);
        EXPECT_EQ(r.Rank, w.rank);
        EXPECT_EQ(r.SourceCmd, kCmd6314);
        EXPECT_GT(r.CaptureTime, 0);
      }
    }
  }
}

TEST_P(TerritoryRankTest, RefusedPayloadsStoreNothing) {
  std::string long_text = "[" + std::string(600, ' ') + "]";
  struct Case {
    std::string payload;
    std::vector<std::string> lines;  // the whole log
  } cases[] = {
      {"[]",
       {"[leaderboard] 收到领地排行消息 cmd6314", "[territory-rank] cmd6314 原始JSON前500字符: []",
        "[territory-rank] JSON数组为空"}},
      {long_text,
       {"[leaderboard] 收到领地排行消息 cmd6314",
        "[territory-rank] cmd6314 原始JSON前500字符: " + long_text.substr(0, 500), "[territory-rank] JSON数组为空"}},
  };
  for (const auto& c : cases) {
    log_.Clear();
    Parse(c.payload, kCmd6314);
    EXPECT_EQ(log_.Lines(), c.lines);
  }
  for (const char* broken : {"{}", "[[1, 2, [3]]", "xyz"}) {
    SCOPED_TRACE(broken);
    log_.Clear();
    Parse(broken, kCmd6314);
    EXPECT_EQ(LinesStarting("[territory-rank] JSON解析失败: ").size(), 1u);
    EXPECT_EQ(log_.Lines().size(), 3u);
  }
  EXPECT_EQ(Count<PlayerTerritoryRank>(), 0);
}

TEST_P(TerritoryRankTest, SamePositionIsUpdatedInPlacePerCommand) {
  Parse("[[101, 7, [1, 2, 3]], [102, 7, [4]]]", kCmd6314);
  auto first = ByPos();
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(db_->Exec("UPDATE `player_territory_rank` SET `capture_time` = 1 WHERE `id` > 0"));

  Parse("[[102, 9, [4, 5]]]", kCmd6314);
  auto again = ByPos();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[102].ID, first[102].ID);
  EXPECT_EQ(again[102].Rank, 1);
  EXPECT_EQ(again[102].AllianceID, 9);
  EXPECT_EQ(again[102].TerritoryIDs, "4,5");
  EXPECT_EQ(again[102].TerritoryCount, 2);
  EXPECT_GT(again[102].CaptureTime, 1);
  EXPECT_EQ(again[101].Rank, 1);  // dropped out: keeps its last row
  EXPECT_EQ(again[101].CaptureTime, 1);

  // The key is the position together with the command.
  model::SavePlayerTerritoryRankFromDecoded("[[102, 9, [6]]]", 7000, db_);
  db_->Drain();
  EXPECT_EQ(Count<PlayerTerritoryRank>(), 3);
}

TEST_P(TerritoryRankTest, FailedRowGivesItsRankToTheNextSavedRow) {
  FailInsertsWhere("player_territory_rank", "NEW.`player_pos` = 102");
  Parse("[[101, 1, [1]], [102, 1, [2]], [103, 1, [3]]]", kCmd6314);
  auto failed = LinesStarting("[territory-rank] 写库失败 rank=2 pos=102 err=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("refused by test"), std::string::npos);
  EXPECT_TRUE(log_.Has("[territory-rank] cmd6314 处理完成 saved=2 skipped=0 total=3"));
  auto got = ByPos();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[101].Rank, 1);
  EXPECT_EQ(got[103].Rank, 2);
}

PARSE_BACKENDS(TerritoryRankTest);

}  // namespace
