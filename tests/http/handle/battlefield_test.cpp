#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "fixtures/xlsx_expect.h"
#include "fixtures/xlsx_reader.h"
#include "http/handle/game_api_fixture.h"
#include "http/response.h"
#include "http/workbook.h"
#include "model/game_records.h"
#include "service/battlefield_stats.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

struct Battle {
  std::string wid, wid_name, atk, def, atk_union, def_union;
  int64_t atk_hp = 0, npc = 0;
};

// Members in two groups and one without, battle reports of three places in the three position texts, and rows
// that must count nowhere.
class BattlefieldTest : public apitest::GameApiTest {
 protected:
  void SetUp() override {
    GameApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Member("甲", "2组");
    Member("乙", "10组");
    Member("丙", "");
    Member(" 丁 ", "10组");
    const std::vector<Battle> battles = {
        {"100,200", "城A", "甲", "外1", "盟X", "盟Y", 500},
        {"1000200", "城A", "甲", "乙", "盟X", "盟X"},                  // padded form of the same place
        {"100200", "城A", "外2", "乙", "盟Z", "盟X", 0, 1},            // run-together, placed by its name; npc
        {"30,40", "-", "外1", "外2", "盟Y", "盟Z"},                    // no members
        {"30,40", "城B", "丙", "-", "盟X", ""},                        // placeholder defender
        {"abc", "坏", "甲", "乙", "盟X", "盟X"},                       // does not decode
        {"null", "城A", "甲", "乙", "盟X", "盟X"},                     // wid set to NULL below
        {"99999999999999999999,1", "溢出", "甲", "乙", "盟X", "盟X"},  // overflows
        {"100,200", "城A", "无", " 未知 ", "盟X", "盟X"},              // both sides placeholders
        {"7,8", "", "甲", "外1", "盟X", "盟Y"},
        {"7,8", "", "甲", "外1", "盟X", "盟Y"},
        {"100,200", "城A", "乙", "甲", "盟W", "盟X"},  // attacks and defends at one place
    };
    for (const auto& b : battles) Add(b);
    ASSERT_TRUE(game_->Exec("UPDATE battle_report SET wid = NULL WHERE wid = ?", {"null"}));
    Siege(1000200, "甲", "盟X");
    Siege(1000200, " 甲", "盟X");
    Siege(70008, "乙", "盟W");
    Siege(300040, "外1", "盟Y");  // no member
    Siege(300040, "-", "盟X");    // placeholder
    Siege(999, "甲", "盟X");      // no place found
  }
  void Member(const std::string& name, const std::string& group) {
    model::TeamUser m;
    m.Id = ++ids_;
    m.Name = name;
    m.Group = group;
    ASSERT_TRUE(orm::Insert(*game_, m));
  }
  void Add(const Battle& b) {
    model::BattleReport r;
    r.BattleId = ++ids_;
    r.Wid = b.wid;
    r.WidName = b.wid_name;
    r.AttackName = b.atk;
    r.DefendName = b.def;
    r.AttackUnionName = b.atk_union;
    r.DefendUnionName = b.def_union;
    r.AttackHp = b.atk_hp;
    r.Npc = b.npc;
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  void Siege(int64_t wid, const std::string& atk, const std::string& alliance) {
    model::Report r;
    r.BattleID = ++ids_;
    r.Wid = wid;
    r.AttackName = atk;
    r.AttackUnionName = alliance;
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  // Each place as "wid|name|attackers|defenders|reports|attack unions|defend unions|x|y", in reply order.
  std::vector<std::string> Places(const std::string& query) {
    std::vector<std::string> out;
    auto data = Data("/v1/battle/battlefield-stats?" + query);
    EXPECT_TRUE(data.is_array()) << query;
    for (const auto& p : data) {
      std::vector<std::string> keys;
      for (const auto& [k, v] : p.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"wid", "wid_name", "attack_count", "defend_count", "report_count",
                                                "attack_unions", "defend_unions", "x", "y"}));
      out.push_back(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}|{}", p["wid"].get<std::string>(),
                                p["wid_name"].get<std::string>(), p["attack_count"].get<int64_t>(),
                                p["defend_count"].get<int64_t>(), p["report_count"].get<int64_t>(),
                                p["attack_unions"].get<std::string>(), p["defend_unions"].get<std::string>(),
                                p["x"].get<int64_t>(), p["y"].get<int64_t>()));
    }
    return out;
  }
  testhttp::Reply Export(const std::string& query) {
    return Call("GET", "/v1/battle/battlefield-stats/export?" + query, bound_);
  }
  static testxlsx::Book Book(const testhttp::Reply& r) { return testxlsx::OpenDownload(r); }
  using Rows = std::vector<std::vector<std::string>>;
  static Rows SheetRows(const testxlsx::Book& book, const std::string& sheet) {
    Rows out;
    const auto* s = book.Find(sheet);
    if (!s) return out;
    for (int r = 1; r <= s->max_row; ++r) out.push_back(book.Row(sheet, r));
    return out;
  }

  // Replaces a table by a view of a dropped table: every read of it fails, and migration can't bring it back.
  void Break(const std::string& table) {
    ASSERT_TRUE(game_->Exec("DROP TABLE " + table));
    ASSERT_TRUE(game_->Exec("CREATE TABLE gone_" + table + " (x INT)"));
    ASSERT_TRUE(game_->Exec("CREATE VIEW " + table + " AS SELECT x AS wid FROM gone_" + table));
    ASSERT_TRUE(game_->Exec("DROP TABLE gone_" + table));
  }

  int64_t ids_ = 0;
};

const std::string kA = "100,200|城A|3|3|4|盟W,盟X,盟Z|盟X,盟Y|100|200";
const std::string kSeven = "7,8||1|1|2|盟X|盟Y|7|8";
const std::string kB = "30,40|城B|2|1|2|盟X,盟Y|盟Z|30|40";

TEST_P(BattlefieldTest, EachFilter) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"", {kA, kSeven, kB}},
      {"only_members=true", {kA, kSeven, kB}},
      {"only_members=1",
       {"100,200|城A|2|2|4|盟W,盟X|盟X|100|200", "7,8||1|0|2|盟X||7|8", "30,40|城B|1|0|1|盟X||30|40"}},
      {"group_name=%2010%E7%BB%84%20", {"100,200|城A|1|1|3|盟W|盟X|100|200"}},  // " 10组 "
      {"min_x=500&max_x=50", {kA}},
      {"min_x=abc&max_y=100", {kSeven, kB}},
      // Bounds are inclusive: places sitting exactly on one.
      {"min_x=100&max_x=100&min_y=200&max_y=200", {kA}},
      {"max_x=30&min_y=8", {kSeven, kB}},
      {"min_x=30&max_y=40", {kB}},
      {"min_hp=abc", {kA, kSeven, kB}},
      {"min_hp=200", {"100,200|城A|1|1|1|盟X|盟Y|100|200"}},
      {"nonpc=1", {"100,200|城A|2|3|3|盟W,盟X|盟X,盟Y|100|200", kSeven, kB}},
      {"wid_name=%20&keyword=%20&name=%E5%9F%8EB", {"30,40|城B|1|0|1|盟X||30|40"}},  // 城B
      {"keyword=%E5%9F%8EA&name=%E5%9F%8EB", {kA}},
      // A place without a present name keeps "-", which sorts before letters.
      {"union_name=%E7%9B%9FY", {kSeven, "30,40|-|1|1|1|盟Y|盟Z|30|40", "100,200|城A|1|1|1|盟X|盟Y|100|200"}},
      {"wid_name=%E6%97%A0%E6%AD%A4", {}},  // 无此
  };
  for (const auto& tc : cases) EXPECT_EQ(Places(tc.query), tc.want) << tc.query;
}

// Players who attack and defend at one place under the same alliances: each alliance is listed once per side.
TEST_P(BattlefieldTest, EachAllianceOncePerSide) {
  for (const char* atk : {"甲", "乙", "丙"}) {
    for (const char* def : {"甲", "乙", "丙"}) Add({"5,5", "城D", atk, def, "盟X", " 盟X"});
  }
  Add({"50005", "城D", "甲", "乙", "盟Y", "盟X"});
  const auto places = Places("");
  ASSERT_FALSE(places.empty());
  EXPECT_EQ(places.front(), "5,5|城D|3|3|10|盟X,盟Y|盟X|5|5");
}

// The reply is written as text: its bytes are those of the envelope of its own data, whatever the stored texts hold.
TEST_P(BattlefieldTest, ReplyIsTheCanonicalJSON) {
  std::vector<std::string> texts = {"<b>&\"q\"</b>", "back\\slash\ttab\x01", "line\xe2\x80\xa8sep\xe2\x80\xa9", "\x7f",
                                    "城C"};
  if (GetParam() == Backend::kSQLite) texts.push_back("bad\xff\xc3(");  // MySQL refuses invalid UTF-8
  int64_t x = 50;
  for (const auto& t : texts) {
    Add({fmt::format("{},60", ++x), t, "甲" + t, "乙", t, "盟X" + t});
    Add({fmt::format("{},60", x), t, "丙", "乙", "盟" + t, t});
  }
  auto r = Call("GET", "/v1/battle/battlefield-stats", bound_);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto env = ordered_json::parse(r.body);
  EXPECT_EQ(env["data"].size(), 3 + texts.size());
  EXPECT_EQ(r.body, http::EnvelopeJSON(200, "ok", env["data"]));
}

TEST_P(BattlefieldTest, TheWorkbook) {
  auto r = Export("only_members=0");
  auto book = Book(r);
  EXPECT_EQ(book.SheetNames(), (std::vector<std::string>{"战场汇总", "成员到场明细", "出征次数统计"}));
  EXPECT_EQ(SheetRows(book, "战场汇总"),
            (Rows{{"战场名称", "坐标", "X", "Y", "进攻方人数", "防守方人数", "战报数", "进攻方同盟", "防守方同盟",
                   "进攻方人员", "防守方人员"},
                  {"城A", "100,200", "100", "200", "2", "2", "4", "盟W,盟X", "盟X", "乙,甲", "乙,甲"},
                  {"", "7,8", "7", "8", "1", "0", "2", "盟X", "", "甲"},  // empty trailing cells
                  {"城B", "30,40", "30", "40", "1", "0", "1", "盟X", "", "丙"}}));
  EXPECT_EQ(SheetRows(book, "成员到场明细"),
            (Rows{{"分组", "玩家名称", "同盟", "战场名称", "坐标", "X", "Y", "到场次数", "进攻次数", "防守次数"},
                  {"2组", "甲", "盟X", "城A", "100,200", "100", "200", "3", "2", "1"},
                  {"2组", "甲", "盟X", "", "7,8", "7", "8", "2", "2", "0"},
                  {"10组", "乙", "盟W", "城A", "100,200", "100", "200", "3", "1", "2"},
                  {"", "丙", "盟X", "城B", "30,40", "30", "40", "1", "1", "0"}}));
  EXPECT_EQ(SheetRows(book, "出征次数统计"), (Rows{{"同盟", "分组", "名字", "出征几次"},
                                                   {"", "10组", "丁", "0"},
                                                   {"", "", "丙", "0"},
                                                   {"盟W", "10组", "乙", "1"},
                                                   {"盟X", "2组", "甲", "2"}}));
  for (const auto& [sheet, ref] : {std::pair{"战场汇总", "C2"}, {"成员到场明细", "H2"}, {"出征次数统计", "D2"}}) {
    const std::string type = book.At(sheet, ref)->type;
    EXPECT_TRUE(type.empty() || type == "n") << sheet << ref;
  }
  EXPECT_NE(book.At("战场汇总", "B2")->type, "n");
  const testxlsx::Sheet::Pane frozen{"frozen", "1", "A2", "bottomLeft"};
  for (const auto& sheet : book.SheetNames()) {
    testxlsx::ExpectHeaderRowStyle(book, sheet, "FFD9EAF7", {"A1", "D1"});
    EXPECT_EQ(book.Find(sheet)->pane, frozen) << sheet;
  }
  testxlsx::ExpectColumnWidths(book, "战场汇总", {18, 12, 12, 12, 12, 12, 12, 32, 32, 32, 32});
  testxlsx::ExpectColumnWidths(book, "成员到场明细", {18, 18, 18, 18, 12, 12, 12, 12, 12, 12});
  testxlsx::ExpectColumnWidths(book, "出征次数统计", {18, 18, 18, 14});

  testxlsx::ExpectStampedFileName(r.Header("Content-Disposition"),
                                  "%E6%88%98%E5%9C%BA%E4%BA%BA%E6%95%B0%E7%BB%9F%E8%AE%A1");
}

// A member's name, group and place with characters XML can't carry: every sheet, written in chunks apart from the
// workbook library, opens in both readers, and holds each control character as the format's escape.
TEST_P(BattlefieldTest, TextXMLCannotCarryOpensEverywhere) {
  const std::string& bad = testxlsx::kUnXMLText;
  const std::string& read = testxlsx::kUnXMLCellRead;
  const std::string& escaped = testxlsx::kUnXMLEscaped;
  Member(bad, "组" + bad);
  Add({"5,6", "城" + bad, bad, "外1", "盟" + bad, "盟Y"});
  Siege(50006, bad, "盟X");
  auto r = Export("");
  EXPECT_EQ(Book(r).SheetNames(), (std::vector<std::string>{"战场汇总", "成员到场明细", "出征次数统计"}));
  for (const auto& [sheet, prefix] : std::vector<std::pair<std::string, std::string>>{
           {"战场汇总", "城"}, {"战场汇总", ""}, {"成员到场明细", ""}, {"成员到场明细", "组"}, {"出征次数统计", ""}}) {
    SCOPED_TRACE(testing::Message() << sheet << ": " << prefix);
    testxlsx::ExpectTextShown(r, sheet, prefix + read, prefix + escaped);
  }
}

// The detail rows come in the order sortBattlefieldPersonRows gives rows put in name and position order: with ties
// on the counts and the place names, and groups that compare in a cycle.
TEST_P(BattlefieldTest, DetailRowsInTheOrderOfTheirSort) {
  const std::vector<std::string> groups = {"2组", "10组", "a", "b", "组", "z9", "1", "a10", "b2", "组3x1", "", "3组"};
  for (size_t k = 0; k < groups.size(); ++k) Member("成员" + std::to_string(k), groups[k]);
  for (int i = 0; i < 90; ++i) {
    const int place = i % 7;
    Add({fmt::format("{},9", 20 + place), place < 3 ? "城E" : "城" + std::to_string(place % 5),
         "成员" + std::to_string(i % 12), "成员" + std::to_string(i * 5 % 12), "盟" + std::to_string(i % 3),
         "盟" + std::to_string(i % 2)});
  }
  Rows got = SheetRows(Book(Export("")), "成员到场明细");
  ASSERT_GT(got.size(), 50u);
  got.erase(got.begin());  // the header row
  std::vector<service::BattlefieldPersonRow> sorted;
  for (const auto& r : got) {
    ASSERT_EQ(r.size(), 10u);
    sorted.push_back({.Wid = r[4],
                      .WidName = r[3],
                      .X = std::stoll(r[5]),
                      .Y = std::stoll(r[6]),
                      .PlayerName = r[1],
                      .UnionName = r[2],
                      .GroupName = r[0],
                      .ReportCount = std::stoll(r[7]),
                      .AttackCount = std::stoll(r[8]),
                      .DefendCount = std::stoll(r[9])});
  }
  std::sort(sorted.begin(), sorted.end(),
            [](const auto& a, const auto& b) { return std::tie(a.PlayerName, a.Wid) < std::tie(b.PlayerName, b.Wid); });
  service::sortBattlefieldPersonRows(sorted);
  Rows want;
  for (const auto& p : sorted) {
    want.push_back({p.GroupName, p.PlayerName, p.UnionName, p.WidName, p.Wid, std::to_string(p.X), std::to_string(p.Y),
                    std::to_string(p.ReportCount), std::to_string(p.AttackCount), std::to_string(p.DefendCount)});
  }
  EXPECT_EQ(got, want);
}

TEST_P(BattlefieldTest, ChoosingSheets) {
  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"sheets=%20", {"战场汇总", "成员到场明细", "出征次数统计"}},
      {"sheets=Summary,other", {"出征次数统计"}},
      {"sheets=dispatch,%20summary%20", {"战场汇总", "出征次数统计"}},
      {"sheets=detail", {"成员到场明细"}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Book(Export(tc.query)).SheetNames(), tc.want) << tc.query;
}

TEST_P(BattlefieldTest, AGroupNarrowsEverySheet) {
  auto book = Book(Export("group_name=10%E7%BB%84"));  // 10组
  EXPECT_EQ(SheetRows(book, "战场汇总").size(), 2u);
  EXPECT_EQ(SheetRows(book, "成员到场明细"),
            (Rows{{"分组", "玩家名称", "同盟", "战场名称", "坐标", "X", "Y", "到场次数", "进攻次数", "防守次数"},
                  {"10组", "乙", "盟W", "城A", "100,200", "100", "200", "3", "1", "2"}}));
  EXPECT_EQ(SheetRows(book, "出征次数统计"), (Rows{{"同盟", "分组", "名字", "出征几次"},
                                                   {"", "10组", "丁", "0"},
                                                   {"", "10组", "乙", "0"}}));  // 乙 attacked 7,8 only
}

TEST_P(BattlefieldTest, NoPlaceGivesHeadersOnly) {
  auto book = Book(Export("wid_name=%E6%97%A0%E6%AD%A4"));
  for (const auto& sheet : book.SheetNames()) EXPECT_EQ(book.Find(sheet)->max_row, 1) << sheet;
}

TEST_P(BattlefieldTest, FailingQueries) {
  Break("reports");
  EXPECT_EQ(Book(Export("sheets=summary")).SheetNames(), std::vector<std::string>{"战场汇总"});
  auto r = Export("");
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Envelope(r)["message"].get<std::string>().starts_with("出征统计查询失败: ")) << r.body;
  Break("battle_report");
  for (const std::string path : {"/v1/battle/battlefield-stats", "/v1/battle/battlefield-stats/export"}) {
    auto env = Get(path, 500);
    EXPECT_TRUE(env["message"].get<std::string>().starts_with("查询失败: ")) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BattlefieldTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace

namespace {

class BattlefieldManyPlacesTest : public apitest::GameApiTest {};

// Few positions are looked up, many read in one pass, more than one IN list may bind split into several: every
// siege at a position found is counted, and none elsewhere.
TEST_P(BattlefieldManyPlacesTest, DispatchCountsEveryPosition) {
  model::TeamUser m;
  m.Id = 1;
  m.Name = "甲";
  ASSERT_TRUE(orm::Insert(*game_, m));
  int64_t next = 1;
  for (const int64_t places : {1200, 2500, 32500}) {
    SCOPED_TRACE(places);
    ASSERT_TRUE(game_->Exec("DELETE FROM battle_report"));
    ASSERT_TRUE(game_->Exec("DELETE FROM reports"));
    std::vector<model::BattleReport> battles;
    std::vector<model::Report> sieges;
    for (int64_t i = 1; i <= places; ++i) {
      model::BattleReport b;
      b.BattleId = next++;
      b.Wid = fmt::format("{},{}", i, 7);
      b.AttackName = "甲";
      battles.push_back(b);
      for (const int64_t y : {7, 8}) {  // no battle at y 8
        model::Report s;
        s.BattleID = next++;
        s.Wid = i * 10000 + y;
        s.AttackName = "甲";
        sieges.push_back(s);
      }
    }
    ASSERT_TRUE(orm::InsertMany(*game_, battles));
    ASSERT_TRUE(orm::InsertMany(*game_, sieges));
    auto book = testxlsx::OpenDownload(Call("GET", "/v1/battle/battlefield-stats/export?sheets=dispatch", bound_));
    EXPECT_EQ(book.Row("出征次数统计", 2), (std::vector<std::string>{"", "", "甲", std::to_string(places)}));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, BattlefieldManyPlacesTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
