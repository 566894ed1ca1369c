#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

struct Row {
  int64_t battle_id, time;
  std::string wid, wid_name, atk, def, atk_union, def_union;
  int64_t atk_hp, def_hp, npc;
};

class BattleReportsTest : public apitest::GameApiTest {
 protected:
  void SetUp() override {
    GameApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    const std::vector<Row> rows = {
        {1, 100, "123,456", "洛阳", "张三", "李四", "蜀", "魏", 500, 100, 0},
        {2, 200, "1230456", "长安", "王五", "张三", "魏", "吴", 50, 2000, 1},
        {3, 300, "7,8", "洛阳", "a_b", "x", "吴", "蜀", 10, 10, 0},
        {4, 400, "9,9", "许昌", "axb", "y", "", "", 0, 0, 0},
    };
    for (const auto& r : rows) {
      model::BattleReport br;
      br.BattleId = r.battle_id;
      br.Time = r.time;
      br.Wid = r.wid;
      br.WidName = r.wid_name;
      br.AttackName = r.atk;
      br.DefendName = r.def;
      br.AttackUnionName = r.atk_union;
      br.DefendUnionName = r.def_union;
      br.AttackHp = r.atk_hp;
      br.DefendHp = r.def_hp;
      br.Npc = r.npc;
      ASSERT_TRUE(orm::Insert(*game_, br));
      record_id_[r.battle_id] = br.ID;
    }
  }
  static std::vector<int64_t> BattleIDs(const ordered_json& list) {
    std::vector<int64_t> out;
    for (const auto& r : list) out.push_back(r["battle_id"].get<int64_t>());
    return out;
  }
  std::vector<int64_t> Stored() {
    auto rows = orm::Find<model::BattleReport>(*game_, orm::Query().Order("battle_id"));
    EXPECT_TRUE(rows);
    std::vector<int64_t> out;
    for (const auto& r : *rows) out.push_back(r.BattleId);
    return out;
  }

  std::map<int64_t, int64_t> record_id_;  // battle id to record id
};

TEST_P(BattleReportsTest, ListFiltersJoinWithAndNewestFirst) {
  struct Case {
    std::string query;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {"", {4, 3, 2, 1}},
      {"wid=123,456", {2, 1}},  // the padded form of the same position too
      {"wid=1230456", {2, 1}},
      {"wid_name=%E6%B4%9B%E9%98%B3", {3, 1}},
      {"keyword=%E6%B4%9B%E9%98%B3", {3, 1}},
      {"wid_name=%E8%AE%B8%E6%98%8C&keyword=%E6%B4%9B%E9%98%B3", {4}},  // wid_name wins over keyword
      {"wid_name=%20&keyword=%E6%B4%9B%E9%98%B3", {3, 1}},              // a blank wid_name gives way
      {"wid=7,8&wid_name=%E8%AE%B8%E6%98%8C", {4, 3}},                  // position or place name
      {"atk_name=%E5%BC%A0", {1}},
      {"def_name=%E5%BC%A0", {2}},
      {"union_name=%E8%9C%80", {3, 1}},  // either side's alliance
      {"min_hp=1000", {2}},
      {"min_hp=abc", {4, 3, 2, 1}},
      {"nonpc=1", {4, 3, 1}},
      {"nonpc=true", {4, 3, 2, 1}},
      {"atk_name=a_b", {4, 3}},  // "_" typed by the user is a wildcard
      {"union_name=%E9%AD%8F&nonpc=1", {1}},
      {"atk_name=nobody", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Get("/v1/battle/reports?" + tc.query)["data"];
    EXPECT_EQ(BattleIDs(data["list"]), tc.want);
    EXPECT_TRUE(data["list"].is_array());
    EXPECT_EQ(data["total"], tc.want.size());
  }
}

TEST_P(BattleReportsTest, ListPagingFallsBackToTheDefaults) {
  struct Case {
    std::string query;
    std::vector<int64_t> want;
    int64_t page, page_size;
  };
  const std::vector<Case> cases = {
      {"page=2&page_size=2", {2, 1}, 2, 2},    {"page_size=0", {4, 3, 2, 1}, 1, 20},
      {"page_size=101", {4, 3, 2, 1}, 1, 20},  {"page_size=abc", {4, 3, 2, 1}, 1, 20},
      {"page=0&page_size=3", {4, 3, 2}, 1, 3}, {"page=-3&page_size=3", {4, 3, 2}, 1, 3},
      {"page=99&page_size=2", {}, 99, 2},  // beyond the end: empty, with the full total
      {"page_size=100", {4, 3, 2, 1}, 1, 100}, {"page_size=1", {4}, 1, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Get("/v1/battle/reports?" + tc.query)["data"];
    EXPECT_EQ(BattleIDs(data["list"]), tc.want);
    EXPECT_EQ(data["total"], 4);
    EXPECT_EQ(data["page"], tc.page);
    EXPECT_EQ(data["page_size"], tc.page_size);
  }
}

TEST_P(BattleReportsTest, DetailByBattleID) {
  auto found = Get("/v1/battle/report/3");
  EXPECT_EQ(found["data"]["battle_id"], 3);
  EXPECT_EQ(found["data"]["wid"], "7,8");
  EXPECT_EQ(found["data"]["id"], record_id_[3]);
  for (const char* missing : {"/v1/battle/report/999", "/v1/battle/report/abc", "/v1/battle/report/3abc"}) {
    EXPECT_EQ(Get(missing, 404)["message"], "战报不存在");
  }
}

TEST_P(BattleReportsTest, DeleteRefusalsAndTheIDList) {
  auto none = Delete("/v1/battle/reports", 400);
  EXPECT_EQ(none["message"], "请提供 wid 或 ids 参数");

  // A position of blanks makes no condition: refused, never "every row".
  auto blank = Delete("/v1/battle/reports?wid=%20", 500);
  EXPECT_TRUE(blank["message"].get<std::string>().starts_with("删除失败: ")) << blank;
  EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3, 4}));

  // Entries that are no integer stand for no row.
  for (const char* ids : {"abc", "%20", ",,", "1.5", "0x1"}) {
    SCOPED_TRACE(ids);
    auto r = Delete(std::string("/v1/battle/reports?ids=") + ids);
    EXPECT_EQ(r["message"], "成功删除 0 条战报");
    EXPECT_EQ(r["data"], (ordered_json{{"deleted", 0}}));
  }
  EXPECT_EQ(Stored(), (std::vector<int64_t>{1, 2, 3, 4}));

  EXPECT_EQ(Call("DELETE", "/v1/battle/reports?ids=1", user_db_).status, 403);

  // Record ids (not battle ids), trimmed; ids win over wid.
  const std::string ids = "%20" + std::to_string(record_id_[1]) + "%20,x," + std::to_string(record_id_[2]);
  auto by_ids = Delete("/v1/battle/reports?wid=7,8&ids=" + ids);
  EXPECT_EQ(by_ids["message"], "成功删除 2 条战报");
  EXPECT_EQ(by_ids["data"]["deleted"], 2);
  EXPECT_EQ(Stored(), (std::vector<int64_t>{3, 4}));

  auto by_wid = Delete("/v1/battle/reports?wid=7,8");
  EXPECT_EQ(by_wid["data"]["deleted"], 1);
  auto by_name = Delete("/v1/battle/reports?wid_name=%E8%AE%B8%E6%98%8C");
  EXPECT_EQ(by_name["data"]["deleted"], 1);
  EXPECT_TRUE(Stored().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, BattleReportsTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
