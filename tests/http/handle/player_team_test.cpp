#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class PlayerTeamTest : public apitest::GameApiTest {
 protected:
  // One battle: the attacker fields heroes (h, h+1, h+2) at levels 40 to 42 with 3 to 5 stars, the defender
  // (h+10, ...) at levels 30 to 32 with 1, 2 and 6 stars; every figure of a line-up differs from the others.
  model::BattleReport& Battle(int64_t battle_id, int64_t time, const std::string& atk, const std::string& def,
                              int64_t h = 1) {
    model::BattleReport& b = battles_.emplace_back();
    b.BattleId = battle_id;
    b.Time = time;
    b.Wid = "1,2";
    b.AttackName = atk;
    b.DefendName = def;
    b.AttackIdu = "A-" + atk;
    b.DefendIdu = "D-" + def;
    b.AttackHero1Id = h, b.AttackHero2Id = h + 1, b.AttackHero3Id = h + 2;
    b.DefendHero1Id = h + 10, b.DefendHero2Id = h + 11, b.DefendHero3Id = h + 12;
    b.AttackHero1Level = 40, b.AttackHero2Level = 41, b.AttackHero3Level = 42;
    b.DefendHero1Level = 30, b.DefendHero2Level = 31, b.DefendHero3Level = 32;
    b.AttackHero1Star = 3, b.AttackHero2Star = 4, b.AttackHero3Star = 5;
    b.DefendHero1Star = 1, b.DefendHero2Star = 2, b.DefendHero3Star = 6;
    b.AttackTotalStar = 12, b.DefendTotalStar = 9;
    b.AttackHp = 900, b.DefendHp = 800;
    b.AllSkillInfo = "skills";
    return b;
  }
  void Store() {
    ASSERT_TRUE(orm::InsertMany(*game_, battles_));
    battles_.clear();
  }
  void Siege(int64_t battle_id, int64_t time, const std::string& atk, const std::string& def, int64_t wid) {
    model::Report r;
    r.BattleID = battle_id;
    r.Time = time;
    r.AttackName = atk;
    r.DefendName = def;
    r.Wid = wid;
    r.WidName = "城";
    r.AttackAllHeroInfo = "101,50|102,49|103,48|104,1";
    r.AttackAdvance = "0;5;4;3;2";
    r.DefendAllHeroInfo = "201,30";
    r.AttackerGearInfo = "gear-a";
    r.DefenderGearInfo = "gear-d";
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  ordered_json Teams(const std::string& query) { return Get("/v1/velk/player/team/get?" + query)["data"]; }
  static std::vector<std::string> Sides(const ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& t : list) {
      out.push_back(t["role"].get<std::string>() + ":" + std::to_string(t["battle_id"].get<int64_t>()));
    }
    return out;
  }

  std::vector<model::BattleReport> battles_;
};

TEST_P(PlayerTeamTest, NeedsAFilter) {
  for (const char* q : {"", "role=def", "name=%20&uname=&idu=%20"}) {
    SCOPED_TRACE(q);
    EXPECT_EQ(Get(std::string("/v1/velk/player/team/get?") + q, 400)["message"], "请至少填写玩家、同盟或 IDU 之一");
  }
}

TEST_P(PlayerTeamTest, SidesAndDeduplication) {
  // The same attacking line-up in five battles, two of them at the newest time.
  Battle(5, 10, "甲", "乙");
  Battle(6, 20, "甲", "乙");
  Battle(7, 30, "甲", "乙");
  Battle(8, 30, "甲", "乙");
  Battle(9, 25, "甲", "乙");
  Battle(10, 40, "乙", "甲", 50);  // 甲 defends once with another line-up
  Battle(11, 50, "npc", "甲", 70).Npc = 1;
  Store();
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"name=%E7%94%B2", {"defend:10", "attack:8"}},
      {"keyword=%E7%94%B2&role=%20ATK%20", {"attack:8"}},
      {"atkname=%E7%94%B2&role=def", {"defend:10"}},
      {"name=%E7%94%B2&role=both", {}},
      {"idu=A-%E7%94%B2", {"attack:8"}},
      {"team_id=D-", {"defend:10", "defend:8"}},  // 乙's line-up once, beside 甲's
      {"name=%E7%94%B2&limit=1", {"defend:10"}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Teams(tc.query);
    EXPECT_EQ(Sides(data["list"]), tc.want);
    EXPECT_EQ(data["total"], tc.want.size());
  }
  auto first = Teams("name=%E7%94%B2&role=attack")["list"][0];
  EXPECT_EQ(first["player_name"], "甲");
  // Each figure of a line-up comes from its own column of its own side.
  auto figures = [](const ordered_json& t) {
    std::vector<int64_t> out;
    for (const char* key : {"hero1_id", "hero2_id", "hero3_id", "hero1_level", "hero2_level", "hero3_level",
                            "hero1_star", "hero2_star", "hero3_star", "total_star", "hp"}) {
      out.push_back(t[key].get<int64_t>());
    }
    return out;
  };
  EXPECT_EQ(figures(first), (std::vector<int64_t>{1, 2, 3, 40, 41, 42, 3, 4, 5, 12, 900}));
  EXPECT_EQ(first["all_skill_info"], "skills");
  EXPECT_EQ(first["wid"], "1,2");
  auto defending = Teams("name=%E7%94%B2&role=def")["list"][0];
  EXPECT_EQ(defending["all_skill_info"], "");
  EXPECT_EQ(figures(defending), (std::vector<int64_t>{60, 61, 62, 30, 31, 32, 1, 2, 6, 9, 800}));
}

TEST_P(PlayerTeamTest, LimitsEachSideAndTheAnswer) {
  for (int64_t i = 0; i < 350; ++i) Battle(1000 + i, 1000 + i, "多", "多", 100 + i * 100);
  Store();
  struct Case {
    std::string limit;
    size_t want;
  };
  // Each side reads at most 300 rows, so 600 distinct line-ups are there to answer.
  const std::vector<Case> cases = {{"", 100}, {"0", 100}, {"301", 100}, {"abc", 100}, {"300", 300}, {"7", 7}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.limit);
    auto data = Teams("name=%E5%A4%9A&limit=" + tc.limit);
    EXPECT_EQ(data["list"].size(), tc.want);
  }
  auto list = Teams("name=%E5%A4%9A&limit=300&role=attack")["list"];
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0]["battle_id"], 1349);
  EXPECT_EQ(list[299]["battle_id"], 1050);
}

TEST_P(PlayerTeamTest, SiegeReportsOnlyWhenTheBattleReportsGiveNothing) {
  Siege(77, 500, "甲", "丙", 1230456);
  // No battle reports at all: the siege reports answer, heroes read from their texts.
  auto list = Teams("name=%E7%94%B2")["list"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["role"], "attack");
  EXPECT_EQ(list[0]["wid"], "1230456");
  EXPECT_EQ(list[0]["hero1_id"], 101);
  EXPECT_EQ(list[0]["hero3_level"], 48);
  EXPECT_EQ(list[0]["hero1_star"], 5);
  EXPECT_EQ(list[0]["total_star"], 12);
  EXPECT_EQ(list[0]["gear"], "gear-a");
  EXPECT_EQ(Sides(Teams("name=%E4%B8%99")["list"]), (std::vector<std::string>{"defend:77"}));

  // Battle reports without a match still fall back.
  Battle(1, 10, "丁", "戊");
  Store();
  EXPECT_EQ(Sides(Teams("name=%E7%94%B2")["list"]), (std::vector<std::string>{"attack:77"}));
  // A side filter that admits nothing in the battle reports falls back too.
  Battle(2, 10, "甲", "戊");
  Store();
  EXPECT_EQ(Sides(Teams("name=%E7%94%B2&role=def")["list"]), std::vector<std::string>{});
  // A match on the attacking side suppresses the siege reports entirely.
  EXPECT_EQ(Sides(Teams("name=%E7%94%B2")["list"]), (std::vector<std::string>{"attack:2"}));
  // "%" typed by the user is a wildcard; equal times put the larger battle id first.
  EXPECT_EQ(Sides(Teams("name=%25&role=attack")["list"]), (std::vector<std::string>{"attack:2", "attack:1"}));
}

TEST_P(PlayerTeamTest, TeamByKey) {
  EXPECT_EQ(Get("/v1/velk/player/team/getByKey", 400)["message"], "参数 key 不能为空");
  model::PlayerTeamData t;
  t.TeamKey = " k1";
  t.PlayerID = 42;
  t.RawData = "raw";
  ASSERT_TRUE(orm::Insert(*game_, t));
  auto found = Get("/v1/velk/player/team/getByKey?key=%20k1")["data"];
  EXPECT_EQ(found["team_key"], " k1");
  EXPECT_EQ(found["player_id"], 42);
  EXPECT_EQ(Get("/v1/velk/player/team/getByKey?key=k1", 404)["message"], "未找到该队伍数据");
}

INSTANTIATE_TEST_SUITE_P(Backends, PlayerTeamTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
