#include "parse/battle_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>

#include "fixtures/log_capture.h"
#include "parse/parse_fixture.h"
#include "parse/parsers.h"

namespace {
using nlohmann::json;
using parsetest::Compressed;
using parsetest::ConsoleCapture;
namespace orm = sql::orm;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

json Battle(int64_t id, json extra = json::object()) {
  json b = {{"battle_id", id},       {"time", 1700000000 + id}, {"wid", "123,45"}, {"wid_name", "5级地"},
            {"attack_name", "张三"}, {"defend_name", "李四"},   {"result", 1}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

// The payload as the game sends it: every battle wrapped in an array of its own.
std::string Payload(const std::vector<json>& battles) {
  json arr = json::array();
  for (const auto& b : battles) arr.push_back(json::array({b, 7}));
  return arr.dump();
}

// --- the packed texts -------------------------------------------------------------------------

TEST(SplitAndFilter, DropsEmptyPiecesAndSubPieces) {
  using G = std::vector<std::vector<std::string>>;
  struct Case {
    std::string text;
    G want;
  } cases[] = {
      {"", {}},
      {";", {}},
      {"5,1;4,1", {{"5", "1"}, {"4", "1"}}},
      {";3;2;1", {{"3"}, {"2"}, {"1"}}},
      {"a,,b;,;c,", {{"a", "b"}, {"c"}}},
      {" x ; y", {{" x "}, {" y"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse::splitAndFilter(c.text, ";"), c.want) << c.text;
}

TEST(ParseHeroInfo, StarsAndHeroesFromPackedTexts) {
  struct Case {
    std::string attack_adv, defend_adv, attack_heroes, defend_heroes;
    int64_t a1s, a2s, a3s, ats, d1s, d2s, d3s, dts;
    int64_t a1i, a1l, a2i, a2l, a3i, a3l, d1i, d1l, d2i, d2l, d3i, d3l;
  } cases[] = {
      // group 0 of the attacker is passed over; the defender is reversed with group 3 passed over
      {"x;5,1;4,1;3,1", "3,1;4,1;5,1;x", "", "", 5, 4, 3, 12, 5, 4, 3, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // groups beyond 3 count in the totals only
      {"x;5,1;4,1;3,1;2", "3;4;5;9;2", "", "", 5, 4, 3, 14, 5, 4, 3, 14, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // an empty piece shifts the groups after it
      {";3;2;1", "", "", "", 2, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // an unreadable first sub-piece passes the group over
      {"0;a,1;+7;-2", "q;6", "", "", 0, 7, -2, 5, 0, 6, 0, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
      // a one-piece hero group keeps its position; unreadable values give 0
      {"",
       "",
       "101,40;103;102,35",
       "201,x;202,41,9;z,z",
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       0,
       101,
       40,
       0,
       0,
       102,
       35,
       201,
       0,
       202,
       41,
       0,
       0},
      {"", "", "101,40;102,35", "", 0, 0, 0, 0, 0, 0, 0, 0, 101, 40, 102, 35, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    model::BattleReport r;
    r.AttackAdvance = c.attack_adv;
    r.DefendAdvance = c.defend_adv;
    r.AttackAllHeroInfo = c.attack_heroes;
    r.DefendAllHeroInfo = c.defend_heroes;
    ConsoleCapture console;
    auto out = parse::parseHeroInfo(r);
    console.Lines();
    SCOPED_TRACE(c.attack_adv + " | " + c.defend_adv + " | " + c.attack_heroes + " | " + c.defend_heroes);
    EXPECT_EQ(
        (std::vector<int64_t>{out.AttackHero1Star, out.AttackHero2Star, out.AttackHero3Star, out.AttackTotalStar}),
        (std::vector<int64_t>{c.a1s, c.a2s, c.a3s, c.ats}));
    EXPECT_EQ(
        (std::vector<int64_t>{out.DefendHero1Star, out.DefendHero2Star, out.DefendHero3Star, out.DefendTotalStar}),
        (std::vector<int64_t>{c.d1s, c.d2s, c.d3s, c.dts}));
    EXPECT_EQ((std::vector<int64_t>{out.AttackHero1Id, out.AttackHero1Level, out.AttackHero2Id, out.AttackHero2Level,
                                    out.AttackHero3Id, out.AttackHero3Level}),
              (std::vector<int64_t>{c.a1i, c.a1l, c.a2i, c.a2l, c.a3i, c.a3l}));
    EXPECT_EQ((std::vector<int64_t>{out.DefendHero1Id, out.DefendHero1Level, out.DefendHero2Id, out.DefendHero2Level,
                                    out.DefendHero3Id, out.DefendHero3Level}),
              (std::vector<int64_t>{c.d1i, c.d1l, c.d2i, c.d2l, c.d3i, c.d3l}));
  }
}

TEST(ParseHeroInfo, NumbersBeyondSixtyFourBitsSaturate) {
  model::BattleReport r;
  r.AttackAdvance = "x;9223372036854775807;9223372036854775807;99999999999999999999";
  r.DefendAdvance = "-9223372036854775808;-1";
  r.AttackAllHeroInfo = "99999999999999999999,-99999999999999999999";
  ConsoleCapture console;
  auto out = parse::parseHeroInfo(r);
  console.Lines();
  EXPECT_EQ(out.AttackHero1Star, kMax);
  EXPECT_EQ(out.AttackHero2Star, kMax);
  EXPECT_EQ(out.AttackHero3Star, 0) << "a star out of range does not read";
  EXPECT_EQ(out.AttackTotalStar, kMax) << "the total saturates instead of wrapping";
  EXPECT_EQ(out.DefendTotalStar, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out.AttackHero1Id, kMax);
  EXPECT_EQ(out.AttackHero1Level, std::numeric_limits<int64_t>::min());
}

TEST(ParseHeroInfo, PrintsTheGroupsToTheConsoleOnly) {
  fixtures::LogCapture log;
  model::BattleReport r;
  r.AttackAdvance = "x;5,1";
  r.DefendAdvance = "";
  r.AttackAllHeroInfo = "101,40";
  r.DefendAllHeroInfo = "7;8,9";
  ConsoleCapture console;
  parse::parseHeroInfo(r);
  auto lines = console.Lines();
  EXPECT_EQ(lines, (std::vector<std::string>{"进攻方进阶信息: [[x] [5 1]]", "防守方进阶信息: []",
                                             "进攻方武将信息: [[101 40]]", "防守方武将信息: [[7] [8 9]]"}));
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ParseBattleData, WithoutDatabaseStoresNothing) {
  fixtures::LogCapture log;
  parse::parseBattleData(Payload({Battle(1)}), nullptr);
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "收到战报消息，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定，并确认云库账号有 "
                             "CREATE/读写权限）"}));
}

// --- against a game database ------------------------------------------------------------------

class BattleReportTest : public parsetest::ParseTest {
 protected:
  // Parses the payload with the console captured; returns the console lines.
  std::vector<std::string> Run(const std::string& payload) {
    ConsoleCapture console;
    parse::parseBattleData(payload, db_);
    db_->Drain();
    return console.Lines();
  }
  void AddMember(int64_t id, const std::string& name) {
    model::TeamUser u;
    u.Id = id;
    u.Name = name;
    ASSERT_TRUE(orm::Insert(*db_, u));
  }
};

TEST_P(BattleReportTest, StoresBattleAndLandRecord) {
  AddMember(9, "张三");
  AddMember(4, "张三");
  fixtures::LogCapture log;
  json b = Battle(1001, {{"result", 2},
                         {"attack_hp", 5000.0},
                         {"defend_hp", 0},
                         {"npc", nullptr},
                         {"attack_union_name", "蜀"},
                         {"attack_advance", "x;5,1;4,1;3,1"},
                         {"defend_advance", "3,1;4,1;5,1;x"},
                         {"attack_all_hero_info", "101,40;102,35"},
                         {"defend_all_hero_info", "201,50"},
                         {"attack_idu", "甲"},
                         {"all_skill_info", "s"},
                         {"unknown_key", {1, 2}}});
  const std::string text = Payload({b});
  auto console = Run(Compressed(text));

  auto reports = All<model::BattleReport>();
  ASSERT_EQ(reports.size(), 1u);
  const auto& r = reports[0];
  EXPECT_EQ(r.BattleId, 1001);
  EXPECT_EQ(r.Time, 1700001001);
  EXPECT_EQ(r.Wid, "123,45");
  EXPECT_EQ(r.WidName, "5级地");
  EXPECT_EQ(r.AttackName, "张三");
  EXPECT_EQ(r.DefendName, "李四");
  EXPECT_EQ(r.AttackUnionName, "蜀");
  EXPECT_EQ(r.AttackHp, 5000);
  EXPECT_EQ(r.Result, 2);
  EXPECT_EQ(r.AttackIdu, "甲");
  EXPECT_EQ(r.DefendIdu, "无") << "an empty idu takes the column default";
  EXPECT_EQ(r.AllSkillInfo, "s");
  EXPECT_EQ(r.AttackTotalStar, 12);
  EXPECT_EQ(r.DefendHero1Star, 5);
  EXPECT_EQ(r.AttackHero2Id, 102);
  EXPECT_EQ(r.DefendHero1Level, 50);

  auto lands = All<model::LandRecord>();
  ASSERT_EQ(lands.size(), 1u);
  EXPECT_EQ(lands[0].LandPos, 1230045) << "the position number of 123,45";
  EXPECT_EQ(lands[0].LandName, "5级地");
  EXPECT_EQ(lands[0].LandLevel, 5);
  EXPECT_EQ(lands[0].PlayerId, 4) << "the member with the lowest id of that name";
  EXPECT_EQ(lands[0].PlayerName, "张三");
  EXPECT_EQ(lands[0].DefenderName, "李四");
  EXPECT_EQ(lands[0].AttackTime, 1700001001);
  EXPECT_EQ(lands[0].BattleId, 1001);
  EXPECT_EQ(lands[0].IsSuccess, 1);
  EXPECT_GT(lands[0].CreatedAt.time_since_epoch().count(), 0);

  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"成功保存翻地记录: 玩家=张三, 土地=5级地, 战报ID=1001", "共处理 1 条战斗记录"}));
  ASSERT_GE(console.size(), 9u);
  EXPECT_EQ(console[0], "原始数据: " + text);
  EXPECT_EQ(console[1], "数据长度: 1");
  EXPECT_EQ(console[2], "处理战斗ID: 1001");
  EXPECT_EQ(console[3], "进攻方进阶信息: [[x] [5 1] [4 1] [3 1]]");
  EXPECT_EQ(console[6], "防守方武将信息: [[201 50]]");
  EXPECT_TRUE(console[7].starts_with("保存战斗报告: {id:0 battle_id:1001 attack_help_id: time:1700001001 wid:123,45 "))
      << console[7];
  EXPECT_EQ(console[8], "成功保存战斗报告, ID: 1001, 影响行数: 1");
}

// Every key of the battle object holds a value of its own, so a key read under the wrong name, or into the
// other side's column, shows as the column that differs.
TEST_P(BattleReportTest, EveryFieldReachesItsOwnColumn) {
  std::map<std::string, std::string> want = {
      {"battle_id", "9001"},
      {"time", "1700000123"},
      {"attack_hp", "111"},
      {"defend_hp", "222"},
      {"npc", "3"},
      {"result", "1"},
      {"wid", "77,88"},
      {"attack_advance", "x;5,1;4,1;3,1"},
      {"defend_advance", "1,1;2,1;6,1;x"},
      {"attack_all_hero_info", "101,41;102,42;103,43"},
      {"defend_all_hero_info", "201,51;202,52;203,53"},
  };
  json battle = json::object();
  for (const auto& [key, value] : want) battle[key] = value;
  for (const char* key : {"battle_id", "time", "attack_hp", "defend_hp", "npc", "result"}) {
    battle[key] = std::stoll(want[key]);
  }
  for (const char* key : {"attack_help_id", "wid_name", "attack_name", "attack_union_name", "attack_clan_name",
                          "defend_clan_name", "defend_name", "defend_union_name", "attacker_gear_info",
                          "defender_gear_info", "attack_hero_type", "attack_hero_type_advance", "defend_hero_type",
                          "defend_hero_type_advance", "all_skill_info", "attack_idu", "defend_idu"}) {
    want[key] = std::string("text of ") + key;
    battle[key] = want[key];
  }
  // What the packed texts give.
  const std::map<std::string, std::string> heroes = {
      {"attack_hero1_star", "5"},   {"attack_hero2_star", "4"},   {"attack_hero3_star", "3"},
      {"attack_total_star", "12"},  {"defend_hero1_star", "6"},   {"defend_hero2_star", "2"},
      {"defend_hero3_star", "1"},   {"defend_total_star", "9"},   {"attack_hero1_id", "101"},
      {"attack_hero2_id", "102"},   {"attack_hero3_id", "103"},   {"attack_hero1_level", "41"},
      {"attack_hero2_level", "42"}, {"attack_hero3_level", "43"}, {"defend_hero1_id", "201"},
      {"defend_hero2_id", "202"},   {"defend_hero3_id", "203"},   {"defend_hero1_level", "51"},
      {"defend_hero2_level", "52"}, {"defend_hero3_level", "53"},
  };
  want.insert(heroes.begin(), heroes.end());
  Run(Payload({battle}));

  auto reports = All<model::BattleReport>();
  ASSERT_EQ(reports.size(), 1u);
  for (const auto& c : model::BattleReport::Descriptor().columns()) {
    if (c.name == "id") continue;
    auto it = want.find(c.name);
    if (it == want.end()) {
      ADD_FAILURE() << "column " << c.name << " is not covered";
      continue;
    }
    EXPECT_EQ(c.get(&reports[0]).AsText(), it->second) << "column " << c.name;
  }
}

TEST_P(BattleReportTest, PositionTextAndItsCommaFormLookup) {
  model::BattleReport earlier;
  earlier.BattleId = 1;
  earlier.Wid = "12,34";
  earlier.WidName = "张家村";
  ASSERT_TRUE(orm::Insert(*db_, earlier));
  model::BattleReport later = earlier;  // a higher id of the same place must not win
  later.ID = 0;
  later.BattleId = 2;
  later.Wid = "99,99";
  ASSERT_TRUE(orm::Insert(*db_, later));

  struct Case {
    json wid;
    std::string wid_name;
    std::string want;
  } cases[] = {
      {12034, "张家村", "12,34"},     {12034.9, "张家村", "12,34"},
      {12034, "别处", "12034"},       {"12034", "张家村", "12,34"},
      {"1234", "张家村", "1234"},      // four digits: never looked up
      {"12,340", "张家村", "12,340"},  // already the comma form
      {" 5,6 ", "张家村", " 5,6 "},    // texts are kept untrimmed
      {true, "张家村", "true"},       {json::array({1, 2}), "张家村", "[1,2]"},
  };
  std::vector<json> battles;
  int64_t id = 100;
  for (const auto& c : cases) battles.push_back(Battle(++id, {{"wid", c.wid}, {"wid_name", c.wid_name}}));
  json missing = Battle(++id, {{"result", 2}});
  missing.erase("wid");
  battles.push_back(missing);
  fixtures::LogCapture log;
  Run(Payload(battles));

  id = 100;
  for (const auto& c : cases) {
    auto r = orm::First<model::BattleReport>(*db_, orm::Query().Eq("battle_id", ++id));
    ASSERT_TRUE(r) << c.wid.dump();
    EXPECT_EQ(r->Wid, c.want) << c.wid.dump();
  }
  auto r = orm::First<model::BattleReport>(*db_, orm::Query().Eq("battle_id", ++id));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Wid, "");
  auto lands = All<model::LandRecord>();
  ASSERT_EQ(lands.size(), 1u);
  EXPECT_EQ(lands[0].LandPos, 0);
  EXPECT_EQ(lands[0].PlayerId, 0) << "an attacker who is not a member";
  EXPECT_TRUE(log.Has("共处理 " + std::to_string(std::size(cases) + 1) + " 条战斗记录"));
}

// Every battle whose position came without its comma looks its place up: a read of the whole table each
// time made storing slower the more the table held.
TEST_P(BattleReportTest, CommaFormLookupReadsOnlyThePlacesKey) {
  std::vector<model::BattleReport> rows(600);
  for (size_t i = 0; i < rows.size(); ++i) {
    rows[i].BattleId = static_cast<int64_t>(5000 + i);
    rows[i].Wid = std::to_string(10000 + i);
    rows[i].WidName = "村" + std::to_string(i % 60);
  }
  rows[0].Wid = "10,0";  // the one comma form is of another place
  rows[0].WidName = "别处";
  ASSERT_TRUE(orm::InsertMany(*db_, rows));

  std::string cols;
  for (const auto& c : model::BattleReport::Descriptor().columns()) cols += (cols.empty() ? "`" : ", `") + c.name + "`";
  auto plan = db_->Raw((IsMySQL() ? "EXPLAIN SELECT " : "EXPLAIN QUERY PLAN SELECT ") + cols +
                           " FROM `battle_report` WHERE `wid_name` = ? AND INSTR(`wid`, ',') > 0 ORDER BY `id` LIMIT 1",
                       {sql::Value("村7")});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->size(), 1u);
  const auto& head = plan->columns;
  auto at = std::find(head.begin(), head.end(), IsMySQL() ? "key" : "detail");
  ASSERT_NE(at, head.end());
  std::string used = plan->rows[0][static_cast<size_t>(at - head.begin())].AsText();
  EXPECT_NE(used.find("idx_battle_report_wid_name"), std::string::npos) << used;

  // The lookup still finds the lowest comma form of the place, and nothing where there is none.
  model::BattleReport first = rows[1];
  first.ID = 0;
  first.BattleId = 9001;
  first.Wid = "7,7";
  model::BattleReport second = first;
  second.BattleId = 9002;
  second.Wid = "8,8";
  ASSERT_TRUE(orm::Insert(*db_, first));
  ASSERT_TRUE(orm::Insert(*db_, second));
  Run(Payload({Battle(9101, {{"wid", 12345}, {"wid_name", first.WidName}}),
               Battle(9102, {{"wid", 12345}, {"wid_name", "村7"}})}));
  auto looked_up = orm::First<model::BattleReport>(*db_, orm::Query().Eq("battle_id", 9101));
  auto not_found = orm::First<model::BattleReport>(*db_, orm::Query().Eq("battle_id", 9102));
  ASSERT_TRUE(looked_up && not_found);
  EXPECT_EQ(looked_up->Wid, "7,7");
  EXPECT_EQ(not_found->Wid, "12345");
}

TEST_P(BattleReportTest, LandLevelFromThePlaceName) {
  struct Case {
    std::string wid_name;
    int64_t level;
  } cases[] = {{"5级地", 5}, {"9", 9}, {"1x", 1}, {"土地", 0}, {"0级", 0}, {"", 0}, {"a5", 0}};
  std::vector<json> battles;
  int64_t id = 0;
  for (const auto& c : cases) battles.push_back(Battle(++id, {{"wid_name", c.wid_name}, {"result", 2}}));
  battles.push_back(Battle(++id, {{"result", 3}}));  // only a win takes land
  fixtures::LogCapture log;
  Run(Payload(battles));
  auto lands = All<model::LandRecord>("`battle_id`");
  ASSERT_EQ(lands.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lands[i].LandLevel, cases[i].level) << cases[i].wid_name;
  EXPECT_TRUE(log.Has("共处理 8 条战斗记录"));
}

// A land lies where its battle was, in every form the game writes the position; a text that reads as no position
// keeps its digits.
TEST_P(BattleReportTest, LandPositionOfEachPositionForm) {
  struct Case {
    json wid;
    int64_t pos;
  } cases[] = {
      {"794,718", 7940718},
      {"781,729", 7810729},
      {"7810729", 7810729},
      {7810729, 7810729},
      {" 5,6 ", 50006},
      {"1234", 1234},
      {"", 0},
  };
  std::vector<json> battles;
  int64_t id = 0;
  // A place name of its own each: a comma-less text would take the comma form of an earlier report of its place.
  for (const auto& c : cases) {
    ++id;
    battles.push_back(Battle(id, {{"wid", c.wid}, {"wid_name", "土地" + std::to_string(id)}, {"result", 2}}));
  }
  Run(Payload(battles));
  auto lands = All<model::LandRecord>("`battle_id`");
  ASSERT_EQ(lands.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(lands[i].LandPos, cases[i].pos) << cases[i].wid.dump();
}

TEST_P(BattleReportTest, BattleStoredTwiceFailsAndTakesNoSecondLand) {
  const std::string payload = Payload({Battle(77, {{"result", 2}})});
  Run(payload);
  fixtures::LogCapture log;
  Run(Compressed(payload));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("保存战斗报告失败: ")) << lines[0];
  EXPECT_GT(lines[0].size(), std::string("保存战斗报告失败: ").size());
  EXPECT_EQ(lines[1], "共处理 0 条战斗记录");
  EXPECT_EQ(All<model::BattleReport>().size(), 1u);
  EXPECT_EQ(All<model::LandRecord>().size(), 1u);
}

TEST_P(BattleReportTest, ItemsOfOtherShapesAndBadFields) {
  json items = json::array({
      7,
      json::array(),
      json::array({"text", Battle(1)}),
      json::array({nullptr}),
      json::object({{"battle_id", 2}}),
      json::array({Battle(3, {{"battle_id", "3"}})}),
      json::array({Battle(4, {{"time", 1.5}})}),
      json::array({Battle(5, {{"attack_name", 12}})}),
      json::array({Battle(6, {{"result", true}})}),
      json::array({Battle(7, {{"battle_id", 7.0}})}),
      json::array({Battle(8, {{"battle_id", 1e30}})}),
      json::array({Battle(9)}),
  });
  fixtures::LogCapture log;
  auto console = Run(items.dump());
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].starts_with("解析战斗数据失败: ")) << lines[i];
  EXPECT_NE(lines[0].find("battle_id"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[4], "共处理 3 条战斗记录");
  EXPECT_TRUE(std::find(console.begin(), console.end(), "数据长度: 12") != console.end());
  std::vector<int64_t> ids;
  for (const auto& r : All<model::BattleReport>("`battle_id`")) ids.push_back(r.BattleId);
  EXPECT_EQ(ids, (std::vector<int64_t>{7, 9, kMax}));
}

TEST_P(BattleReportTest, PayloadsThatAreNotAnArray) {
  struct Case {
    std::string payload;
    std::vector<std::string> lines;  // "*" ends a prefix
  } cases[] = {
      {"", {}},
      {"[]", {"共处理 0 条战斗记录"}},
      {"null", {"共处理 0 条战斗记录"}},
      {"[1,", {"解析JSON失败: *"}},
      {"{\"battle_id\":1}", {"解析JSON失败: cannot read object as an array"}},
      {"\"x\"", {"解析JSON失败: cannot read string as an array"}},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture log;
    auto console = Run(c.payload);
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), c.lines.size()) << c.payload;
    for (size_t i = 0; i < lines.size(); ++i) {
      const auto& want = c.lines[i];
      if (want.ends_with("*")) {
        EXPECT_TRUE(lines[i].starts_with(want.substr(0, want.size() - 1))) << lines[i];
      } else {
        EXPECT_EQ(lines[i], want);
      }
    }
    ASSERT_FALSE(console.empty());
    EXPECT_EQ(console[0], c.payload.empty() ? "原始数据: " : "原始数据: " + c.payload);
  }
  EXPECT_TRUE(All<model::BattleReport>().empty());
}

TEST_P(BattleReportTest, FailedLandRecordKeepsTheBattle) {
  Refuse("refuse_land", "INSERT", "land_record", "NEW.battle_id = 5");
  fixtures::LogCapture log;
  Run(Payload({Battle(5, {{"result", 2}}), Battle(6, {{"result", 2}})}));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("保存翻地记录失败: ")) << lines[0];
  EXPECT_NE(lines[0].find("refused by test"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], "成功保存翻地记录: 玩家=张三, 土地=5级地, 战报ID=6");
  EXPECT_EQ(lines[2], "共处理 2 条战斗记录");
  EXPECT_EQ(All<model::BattleReport>().size(), 2u);
  EXPECT_EQ(All<model::LandRecord>().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BattleReportTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

}  // namespace
