#include "service/protocol_dict.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <set>
#include <string>

#include "service/protocol_table.h"

namespace {
using service::CmdMeta;
using service::CommandTable;
using service::ProtocolDict;

// Rows of services outside the game, whose names are not the game's.
const std::set<int32_t> kExternalRows = {2521, 2522, 2523, 2524, 2525, 2526, 2527, 2528, 2529, 2530,
                                         2531, 2532, 2533, 2534, 2535, 2536, 2537, 2538, 3507, 4975,
                                         4987, 5023, 5029, 5203, 5204, 5262, 6032, 6073, 6074, 29003};

std::string_view Key(service::ProtocolCategory c) { return service::ProtocolCategoryOf(c).key; }

TEST(CommandTable, HoldsEveryRowOnceInAscendingOrder) {
  auto rows = CommandTable();
  ASSERT_EQ(rows.size(), service::kCommandTableRows);
  EXPECT_EQ(rows.front().cmd_id, 2);
  EXPECT_EQ(rows.back().cmd_id, 99999);
  for (size_t i = 1; i < rows.size(); ++i) EXPECT_LT(rows[i - 1].cmd_id, rows[i].cmd_id) << "row " << i;
  for (const auto& r : rows) {
    EXPECT_NE(r.name, nullptr);
    EXPECT_FALSE(std::string_view(r.name).empty()) << r.cmd_id;
  }
  for (int32_t id : kExternalRows) {
    EXPECT_TRUE(std::ranges::any_of(rows, [&](const auto& r) { return r.cmd_id == id; })) << id;
  }
}

// Per category: rows, and the sum of their ids, so a row filed under the wrong category or a mistyped id shows.
TEST(CommandTable, RowsPerCategoryAndTheirIds) {
  struct Want {
    int rows;
    int64_t id_sum;
  };
  const std::map<std::string_view, Want> want = {
      {"other", {1205, 5543552}}, {"activity", {370, 1671590}}, {"union", {148, 480509}},
      {"map", {109, 459077}},     {"economy", {107, 470184}},   {"army", {104, 273093}},
      {"social", {93, 371606}},   {"minigame", {80, 1484843}},  {"hero", {61, 121918}},
      {"notify", {46, 159233}},   {"system", {39, 2690746}},    {"chat", {35, 51599}},
      {"policy", {30, 75279}},    {"mail", {28, 30786}},        {"battle_report", {25, 65415}},
      {"city", {24, 6064}},       {"team", {24, 93948}},        {"manor", {15, 73734}},
      {"card", {10, 15404}},      {"leaderboard", {10, 24052}}, {"report", {10, 39265}},
  };
  std::map<std::string_view, Want> got;
  for (const auto& r : CommandTable()) {
    auto& g = got[Key(r.category)];
    ++g.rows;
    g.id_sum += r.cmd_id;
  }
  ASSERT_EQ(got.size(), want.size());
  for (const auto& [key, w] : want) {
    EXPECT_EQ(got[key].rows, w.rows) << key;
    EXPECT_EQ(got[key].id_sum, w.id_sum) << key;
  }
}

// The game's own rows against the protocol's command list kept beside this test ("id NAME category" per
// line): a failure names the row.
TEST(CommandTable, GameRowsMatchTheProtocolList) {
  std::ifstream in(std::string(SOURCE_ROOT) + "/tests/service/command_list.txt");
  ASSERT_TRUE(in) << "the command list beside this test";
  std::map<int32_t, std::pair<std::string, std::string>> want;
  int32_t id = 0;
  for (std::string name, category; in >> id >> name >> category;) want[id] = {name, category};
  ASSERT_EQ(want.size(), service::kCommandTableRows - kExternalRows.size());
  std::set<int32_t> seen;
  for (const auto& r : CommandTable()) {
    if (kExternalRows.contains(r.cmd_id)) continue;
    seen.insert(r.cmd_id);
    auto it = want.find(r.cmd_id);
    if (it == want.end()) {
      ADD_FAILURE() << "row " << r.cmd_id << " " << r.name << " is not in the list";
      continue;
    }
    EXPECT_EQ(r.name, it->second.first) << "name of row " << r.cmd_id;
    EXPECT_EQ(Key(r.category), it->second.second) << "category of row " << r.cmd_id << " " << r.name;
  }
  for (const auto& [cmd, row] : want)
    EXPECT_TRUE(seen.contains(cmd)) << "row " << cmd << " " << row.first << " is missing";
}

TEST(ProtocolDict, EntriesPerCategory) {
  const auto& dict = ProtocolDict();
  EXPECT_EQ(dict.size(), service::kProtocolDictEntries);
  const std::map<std::string, int> want = {
      {"other", 1210}, {"activity", 374},   {"union", 149},        {"map", 113},   {"economy", 109}, {"army", 104},
      {"social", 93},  {"minigame", 80},    {"hero", 62},          {"notify", 46}, {"system", 39},   {"chat", 35},
      {"policy", 30},  {"mail", 28},        {"battle_report", 25}, {"city", 24},   {"team", 24},     {"manor", 16},
      {"card", 10},    {"leaderboard", 10}, {"report", 10},
  };
  std::map<std::string, int> got;
  std::map<std::string, std::set<std::string>> labels;
  for (const auto& [id, info] : dict) {
    EXPECT_EQ(id, info.CmdID);
    ++got[info.Category];
    labels[info.Category].insert(info.CategoryLabel);
  }
  EXPECT_EQ(got, want);
  for (const auto& c : service::kProtocolCategories) {
    EXPECT_EQ(labels[std::string(c.key)], std::set<std::string>{std::string(c.label)}) << c.key;
  }
}

TEST(ProtocolDict, AliasRowsCarryOneAliasAndAreNotInTheTable) {
  std::set<int32_t> table_ids;
  for (const auto& r : CommandTable()) table_ids.insert(r.cmd_id);
  int aliased = 0;
  for (const auto& [id, info] : ProtocolDict()) {
    if (info.Aliases.empty()) {
      EXPECT_TRUE(table_ids.contains(id)) << id;
      continue;
    }
    ++aliased;
    EXPECT_EQ(info.Aliases.size(), 1u) << id;
    EXPECT_FALSE(table_ids.contains(id)) << id;
  }
  EXPECT_EQ(aliased, 18);
  const auto& skill_reset = ProtocolDict().at(78);
  EXPECT_EQ(skill_reset.Aliases, std::vector<std::string>{"ARMY_STOP_AUTO_TRANSFER"});
  EXPECT_EQ(ProtocolDict().at(4899).Aliases, std::vector<std::string>{"MANOR_ENTER"});
}

TEST(CmdMeta, DisplayRule) {
  struct Case {
    int64_t id;
    std::string name, category, label;
  } cases[] = {
      {92, "同盟战报 (GET_UNION_BATTLE_REPORT)", "battle_report", "战报"},
      {103, "同盟成员列表 (UNION_MEMBER_LIST)", "union", "同盟氏族"},
      {514, "获取用户头像 (USER_GET_USERS_HEADICON)", "social", "社交"},
      {700, "排行榜列表 (RANK_LIST)", "leaderboard", "排行榜"},
      {724, "战区聊天 (CHAT_GET_FIGHT_AREA_CHAT)", "chat", "聊天公告"},
      {2200, "系统公告推送 (NOTIFY_SEND_NOTICE)", "chat", "聊天公告"},
      {3686, "主页信息 (GET_HOMEPAGE_INFO)", "other", "其他"},
      {3788, "举报信息获取 (DENUNCIATION_GET)", "report", "举报"},
      {5026, "世界场景全量 (SEND_WORLD_SCENCE_FULL_INFO)", "map", "地图沙盘"},
      {6314, "同盟建筑加速 (UNION_BUILDING_SPEED_UP_ADD)", "union", "同盟氏族"},
      {84, "HERO_SHOW_SECOND_SKILL_EFFECT", "hero", "武将战法"},
      {78, "重置战法 (SKILL_RESET)", "hero", "武将战法"},
      {98, "GET_TRANSFER_INTO_SERVER_INFO", "other", "其他"},
      {2, "CREATE_ROLE", "system", "系统连接"},
      {99999, "SYS_LOGIN_CMD_99999", "system", "系统连接"},
      {4036, "TRIAL_SAND_TABLE_Share_Data", "map", "地图沙盘"},
      {1, "协议 1", "other", "其他"},
      {0, "协议 0", "other", "其他"},
      {-7, "协议 -7", "other", "其他"},
      {4294967298, "协议 4294967298", "other", "其他"},  // above 32 bits: must not wrap onto id 2
  };
  for (const auto& c : cases) {
    auto m = CmdMeta(c.id);
    EXPECT_EQ(m.CmdID, c.id);
    EXPECT_EQ(m.Name, c.name) << c.id;
    EXPECT_EQ(m.Category, c.category) << c.id;
    EXPECT_EQ(m.CategoryLabel, c.label) << c.id;
    EXPECT_EQ(service::CmdCategoryKey(c.id), c.category) << c.id;
  }
}

}  // namespace
