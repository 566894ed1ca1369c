#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "common/timeutil.h"
#include "model/leaderboard_savers.h"
#include "parse/game_db_fixture.h"
#include "parse/parsers.h"

namespace {
using model::PersonalLeaderboard;
using model::UnionLeaderboard;
using parsetest::Payload;
using namespace std::chrono_literals;

constexpr int64_t kCmd514 = 514;
constexpr int64_t kCmd700 = 700;

class LeaderboardTest : public parsetest::GameDBTest {
 protected:
  // A message parsed and its rows' outcome told: the rows go to the database's writer.
  void Parse(const std::string& payload, int64_t cmd) {
    parse::parseLeaderboard(payload, db_, cmd);
    db_->Drain();
  }

  common::Status MigrateTables() override {
    return sql::orm::MigrateAll<PersonalLeaderboard, UnionLeaderboard>(*db_);
  }
};

const char* kPersonalTop4 =
    R"([1, 0, 2, "page", [)"
    R"([1, {"user_id": 1001, "name": "甲", "power": 5000, "area": 3, "region": 2, "force": 1, "land_count": 10,)"
    R"( "fort_count": 2, "branch_city_count": 1, "shu_cheng_count": 4, "role_id": "r-1", "show_info": "s",)"
    R"( "refresh_time": 1700000000}],)"
    R"([2, {"user_id": 1002, "name": "乙", "power": 4000.9, "role_id": 77}]]])";

TEST_P(LeaderboardTest, PersonalRowsFromTop4AreStored) {
  for (bool compressed : {false, true}) {
    SCOPED_TRACE(compressed ? "zlib" : "plain");
    ASSERT_TRUE(db_->Exec("DELETE FROM `personal_leaderboard` WHERE `id` > 0"));
    log_.Clear();
    const int64_t before = common::NowUnix();
    Parse(Payload(kPersonalTop4, compressed), kCmd700);

    auto rows = All<PersonalLeaderboard>("`rank`");
    ASSERT_EQ(rows.size(), 2u);
    const auto& a = rows[0];
    EXPECT_EQ(a.Rank, 1);
    EXPECT_EQ(a.UserID, 1001);
    EXPECT_EQ(a.Name, "甲");
    EXPECT_EQ(a.Power, 5000);
    EXPECT_EQ(a.Area, 3);
    EXPECT_EQ(a.Region, 2);
    EXPECT_EQ(a.Force, 1);
    EXPECT_EQ(a.LandCount, 10);
    EXPECT_EQ(a.FortCount, 2);
    EXPECT_EQ(a.BranchCityCount, 1);
    EXPECT_EQ(a.ShuChengCount, 4);
    EXPECT_EQ(a.RoleID, "r-1");
    EXPECT_EQ(a.ShowInfo, "s");
    EXPECT_EQ(a.RefreshTime, 1700000000);
    EXPECT_EQ(a.SourceCmd, kCmd700);
    EXPECT_GE(a.CaptureTime, before);
    EXPECT_LE(a.CaptureTime, common::NowUnix());
    const auto& b = rows[1];
    EXPECT_EQ(b.Power, 4000);                 // truncated
    EXPECT_EQ(b.RoleID, "");                  // a number is no text
    EXPECT_EQ(b.CaptureTime, a.CaptureTime);  // one time per message

    std::vector<std::string> want = {
        "[leaderboard] 收到个人排行榜消息 cmd700",
        std::string("[personal-lb] 顶层元素个数=5 类型=[number number number string array] 前500字符: ") +
            std::string(kPersonalTop4).substr(0, 500),
        "[personal-lb] 从top[4]提取数据，行数=2",
        "[personal-lb] cmd700 处理完成 saved=2 skipped=0 total=2",
    };
    EXPECT_EQ(log_.Lines(), want);
  }
}

// Which table a 700 message lands in, which rows are skipped, and what is logged about it.
TEST_P(LeaderboardTest, RowSourceAndKindOfRanking) {
  struct Case {
    const char* name;
    const char* payload;
    int64_t personal, alliance;
    std::vector<std::string> lines;  // each must be in the log
  } cases[] = {
      {"exactly five with rows in top[4]",
       R"([0, 0, 0, 0, [[1, {"union_id": 21}], [2, {"union_id": 22}]]])",
       0,
       2,
       {"[leaderboard] 收到同盟排行榜消息 cmd700", "[union-lb] cmd700 处理完成 saved=2 skipped=0 total=2"}},
      {"top[4] empty: rows at the top",
       R"([[1, {"user_id": 11}], [2, {"user_id": 12}], 0, 0, [], [3, {"user_id": 13}]])",
       3,
       0,
       {"[personal-lb] top[4]无效，使用顶层遍历，元素数=6", "[personal-lb] rows[2] 不是数组，类型=number",
        "[personal-lb] cmd700 处理完成 saved=3 skipped=3 total=6"}},
      {"top[4] a number",
       R"([[1, {"union_id": 21}], [2, {"union_id": 22}], 0, 0, 7])",
       0,
       2,
       {"[union-lb] top[4]不是数组或为空, 类型=number, 尝试直接遍历",
        "[union-lb] cmd700 处理完成 saved=2 skipped=3 total=5"}},
      {"top[4] an object",
       R"([[1, {"union_id": 21}], 0, 0, 0, {"a": 1}])",
       0,
       1,
       {"[union-lb] top[4]不是数组或为空, 类型=object, 尝试直接遍历",
        "[union-lb] cmd700 处理完成 saved=1 skipped=4 total=5"}},
      {"top[4] an empty array, alliance",
       R"([[1, {"union_id": 21}], 0, 0, 0, []])",
       0,
       1,
       {"[union-lb] top[4]不是数组或为空, 类型=array, 尝试直接遍历"}},
      {"fewer than five",
       R"([[1, {"union_id": 31, "name": "盟"}]])",
       0,
       1,
       {"[union-lb] 顶层元素不足5个, 尝试直接遍历", "[union-lb] cmd700 处理完成 saved=1 skipped=0 total=1"}},
      {"user_id decides over union_id",
       R"([[1, {"user_id": 5, "union_id": 6}]])",
       1,
       0,
       {"[leaderboard] 收到个人排行榜消息 cmd700"}},
      {"undecided rows are passed over",
       R"([[1], [2, "x"], [3, {"user_id": 8}]])",
       1,
       0,
       {"[personal-lb] rows[1] pair[1] 不是对象，类型=string val=\"x\"",
        "[personal-lb] cmd700 处理完成 saved=1 skipped=2 total=3"}},
      {"no user_id: alliance without keys",
       R"([[1, {"name": "a"}], [2, {"union_id": 0}], [3, {"union_id": "9"}]])",
       0,
       0,
       {"[leaderboard] 收到同盟排行榜消息 cmd700", "[union-lb] cmd700 处理完成 saved=0 skipped=3 total=3"}},
      {"no decisive row at all",
       R"(["a", [1], [1, 2]])",
       0,
       0,
       {"[union-lb] 顶层元素不足5个, 尝试直接遍历", "[union-lb] cmd700 处理完成 saved=0 skipped=3 total=3"}},
      {"user_id as digit text reads 0",
       R"([[1, {"user_id": "1001", "name": "x"}], [2, {"user_id": 7}]])",
       1,
       0,
       {R"([personal-lb] rows[0] user_id<=0, obj={"name":"x","user_id":"1001"})",
        "[personal-lb] cmd700 处理完成 saved=1 skipped=1 total=2"}},
      {"only the first three refusals are logged",
       R"([[1, {"user_id": 1}], 2, 3, 4, [], 6])",
       1,
       0,
       {"[personal-lb] rows[1] 不是数组，类型=number", "[personal-lb] rows[2] 不是数组，类型=number",
        "[personal-lb] cmd700 处理完成 saved=1 skipped=5 total=6"}},
      {"huge numbers saturate",
       R"([[1, {"user_id": 1e300, "power": -1e300}]])",
       1,
       0,
       {"[personal-lb] cmd700 处理完成 saved=1 skipped=0 total=1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM `personal_leaderboard` WHERE `id` > 0"));
    ASSERT_TRUE(db_->Exec("DELETE FROM `union_leaderboard` WHERE `id` > 0"));
    log_.Clear();
    Parse(c.payload, kCmd700);
    EXPECT_EQ(Count<PersonalLeaderboard>(), c.personal);
    EXPECT_EQ(Count<UnionLeaderboard>(), c.alliance);
    for (const auto& l : c.lines) EXPECT_TRUE(log_.Has(l)) << l;
  }
  EXPECT_EQ(log_.Count("rows[3]"), 0u);
  auto big = All<PersonalLeaderboard>();
  ASSERT_EQ(big.size(), 1u);
  EXPECT_EQ(big[0].UserID, INT64_MAX);
  EXPECT_EQ(big[0].Power, INT64_MIN);
}

TEST_P(LeaderboardTest, RefusedPayloadsStoreNothing) {
  struct Case {
    const char* name;
    int64_t cmd;
    std::string payload;
    std::vector<std::string> lines;  // the whole log
  } cases[] = {
      {"empty payload", kCmd700, "", {"[leaderboard] cmd700 解压数据为空"}},
      {"514 is only acknowledged",
       kCmd514,
       Payload(R"([[1, {"user_id": 1}]])", true),
       {"[leaderboard] 收到个人积分排行消息 cmd514"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    Parse(c.payload, c.cmd);
    EXPECT_EQ(log_.Lines(), c.lines);
  }
  struct Broken {
    const char* payload;
  } broken[] = {{"not json"}, {R"({"user_id": 1})"}, {R"([[1, {"user_id": 1})"}};
  for (const auto& b : broken) {
    SCOPED_TRACE(b.payload);
    log_.Clear();
    Parse(b.payload, kCmd700);
    EXPECT_TRUE(log_.Has("[leaderboard] 收到同盟排行榜消息 cmd700"));
    EXPECT_EQ(LinesStarting("[union-lb] JSON解析失败: ").size(), 1u);
    EXPECT_EQ(log_.Lines().size(), 2u);
  }
  EXPECT_EQ(Count<PersonalLeaderboard>(), 0);
  EXPECT_EQ(Count<UnionLeaderboard>(), 0);
}

TEST(Leaderboard, WithoutGameDatabaseNothingIsStored) {
  fixtures::LogCapture log;
  for (int64_t cmd : {514, 700, 6314}) parse::parseLeaderboard(kPersonalTop4, nullptr, cmd);
  std::vector<std::string> want = {
      "[leaderboard] cmd514 收到，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定）",
      "[leaderboard] cmd700 收到，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定）",
      "[leaderboard] cmd6314 收到，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定）",
  };
  EXPECT_EQ(log.Lines(), want);
  // The savers themselves return at once.
  model::SavePersonalLeaderboardFromCmd700(kPersonalTop4, kCmd700, nullptr);
  model::SaveUnionLeaderboardFromDecoded("[]", kCmd700, nullptr);
  model::SavePlayerTerritoryRankFromDecoded("[[1, 2, [3]]]", 6314, nullptr);
  EXPECT_EQ(log.Lines(), want);
}

TEST_P(LeaderboardTest, EntrySeenAgainIsUpdatedInPlace) {
  Parse(kPersonalTop4, kCmd700);
  Parse(R"([[1, {"union_id": 21, "name": "old", "power": 1}], [2, {"union_id": 22}]])", kCmd700);
  auto p0 = All<PersonalLeaderboard>();
  auto u0 = All<UnionLeaderboard>();
  ASSERT_EQ(p0.size(), 2u);
  ASSERT_EQ(u0.size(), 2u);
  ASSERT_TRUE(db_->Exec("UPDATE `personal_leaderboard` SET `capture_time` = 1 WHERE `id` > 0"));
  ASSERT_TRUE(db_->Exec("UPDATE `union_leaderboard` SET `capture_time` = 1 WHERE `id` > 0"));

  Parse(R"([[9, {"user_id": 1001, "name": "甲2", "power": 7}]])", kCmd700);
  parse::parseLeaderboard(R"([[5, {"union_id": 21, "name": "new", "total_member": 50, "total_npc_city": 3,)"
                          R"( "region": 4, "refresh_time": 99}]])",
                          db_, kCmd700);

  auto p1 = All<PersonalLeaderboard>();
  ASSERT_EQ(p1.size(), 2u);
  EXPECT_EQ(p1[0].ID, p0[0].ID);
  EXPECT_EQ(p1[0].UserID, 1001);
  EXPECT_EQ(p1[0].Rank, 9);
  EXPECT_EQ(p1[0].Name, "甲2");
  EXPECT_EQ(p1[0].Power, 7);
  EXPECT_EQ(p1[0].Area, 0);  // every column is overwritten, absent keys too
  EXPECT_EQ(p1[0].RoleID, "");
  EXPECT_GT(p1[0].CaptureTime, 1);
  EXPECT_EQ(p1[1].UserID, 1002);  // dropped out of the ranking: kept as it was
  EXPECT_EQ(p1[1].Rank, 2);
  EXPECT_EQ(p1[1].CaptureTime, 1);

  auto u1 = All<UnionLeaderboard>();
  ASSERT_EQ(u1.size(), 2u);
  EXPECT_EQ(u1[0].ID, u0[0].ID);
  EXPECT_EQ(u1[0].Rank, 5);
  EXPECT_EQ(u1[0].Name, "new");
  EXPECT_EQ(u1[0].Power, 0);
  EXPECT_EQ(u1[0].TotalMember, 50);
  EXPECT_EQ(u1[0].TotalNPCCity, 3);
  EXPECT_EQ(u1[0].Region, 4);
  EXPECT_EQ(u1[0].RefreshTime, 99);
  EXPECT_EQ(u1[0].SourceCmd, kCmd700);
  EXPECT_GT(u1[0].CaptureTime, 1);
  EXPECT_EQ(u1[1].CaptureTime, 1);
}

TEST_P(LeaderboardTest, FailedRowIsLoggedAndTheRestGoOn) {
  FailInsertsWhere("personal_leaderboard", "NEW.`user_id` = 1002");
  Parse(R"([[1, {"user_id": 1001}], [2, {"user_id": 1002}], [3, {"user_id": 1003}]])", kCmd700);
  auto failed = LinesStarting("[personal-lb] 写库失败 rank=2 user_id=1002 err=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("refused by test"), std::string::npos);
  EXPECT_TRUE(log_.Has("[personal-lb] cmd700 处理完成 saved=2 skipped=0 total=3"));
  EXPECT_EQ(Count<PersonalLeaderboard>(), 2);

  log_.Clear();
  FailInsertsWhere("union_leaderboard", "NEW.`union_id` = 22");
  Parse(R"([[1, {"union_id": 21}], [2, {"union_id": 22}]])", kCmd700);
  failed = LinesStarting("[union-lb] 写库失败 rank=2 union_id=22 err=");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(log_.Has("[union-lb] cmd700 处理完成 saved=1 skipped=0 total=2"));
  EXPECT_EQ(Count<UnionLeaderboard>(), 1);
}

PARSE_BACKENDS(LeaderboardTest);

class RankingHandOffTest : public parsetest::GameDBTest {
  common::Status MigrateTables() override {
    return sql::orm::MigrateAll<PersonalLeaderboard, UnionLeaderboard, model::PlayerTerritoryRank>(*db_);
  }
};

// A message's rows go to the database's writer behind the frames before it: the decoding thread does not wait for
// those to be stored, and the counts are told only once the rows are committed.
TEST_P(RankingHandOffTest, AMessageIsHandedOverWithoutWaitingForTheFramesBeforeIt) {
  struct Case {
    const char* table;
    int64_t cmd;
    const char* payload;
    const char* counts;
  } cases[] = {
      {"personal_leaderboard", kCmd700, kPersonalTop4, "[personal-lb] cmd700 处理完成 saved=2 skipped=0 total=2"},
      {"union_leaderboard", kCmd700, R"([[1, {"union_id": 21}], [2, {"union_id": 22}], 5])",
       "[union-lb] cmd700 处理完成 saved=2 skipped=1 total=3"},
      {"player_territory_rank", 6314, "[[101, 7, [1, 2]], [102, 7, [4]]]",
       "[territory-rank] cmd6314 处理完成 saved=2 skipped=0 total=2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    log_.Clear();
    auto go = HoldWriter();
    auto parsed = std::async(std::launch::async, [&] { parse::parseLeaderboard(c.payload, db_, c.cmd); });
    const bool returned = parsed.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(returned) << "the message waited for the writer's frames before it";
    EXPECT_FALSE(log_.Has(c.counts)) << "told saved before its commit";
    EXPECT_EQ(SeenElsewhere(c.table), 0);
    go.set_value();
    parsed.wait();
    db_->Drain();
    EXPECT_TRUE(log_.Has(c.counts));
    EXPECT_EQ(SeenElsewhere(c.table), 2);
  }
}

PARSE_BACKENDS(RankingHandOffTest);

}  // namespace
