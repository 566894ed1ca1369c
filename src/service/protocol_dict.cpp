#include "service/protocol_dict.h"

#include <limits>

#include <fmt/format.h>

namespace service {

const CategoryInfo kCategories[21] = {
    {Category::kOther, "other", "其他"},
    {Category::kActivity, "activity", "活动玩法"},
    {Category::kUnion, "union", "同盟氏族"},
    {Category::kMap, "map", "地图沙盘"},
    {Category::kEconomy, "economy", "资源经济"},
    {Category::kArmy, "army", "部队行军"},
    {Category::kSocial, "social", "社交"},
    {Category::kMinigame, "minigame", "小游戏"},
    {Category::kHero, "hero", "武将战法"},
    {Category::kNotify, "notify", "服务端推送"},
    {Category::kSystem, "system", "系统连接"},
    {Category::kChat, "chat", "聊天公告"},
    {Category::kPolicy, "policy", "国策官职"},
    {Category::kMail, "mail", "邮件"},
    {Category::kBattleReport, "battle_report", "战报"},
    {Category::kCity, "city", "城建地块"},
    {Category::kTeam, "team", "队伍群组"},
    {Category::kManor, "manor", "庄园领地"},
    {Category::kCard, "card", "卡包招募"},
    {Category::kLeaderboard, "leaderboard", "排行榜"},
    {Category::kReport, "report", "举报"},
};

const CategoryInfo& CategoryOf(Category c) { return kCategories[static_cast<size_t>(c)]; }

namespace {

// Ids the game also knows under a second name; none of them is in the command table.
struct AliasRow {
  int32_t cmd_id;
  const char* name;
  const char* name_zh;  // null: repeats name
  Category category;
  const char* alias;
};

constexpr AliasRow kAliasRows[] = {
    {78, "SKILL_RESET", "重置战法", Category::kHero, "ARMY_STOP_AUTO_TRANSFER"},
    {98, "GET_TRANSFER_INTO_SERVER_INFO", nullptr, Category::kOther, "SKILL_LEARN_AND_FORGET"},
    {126, "UNION_GET_REBEL_VALUE", nullptr, Category::kUnion, "UNION_UPDATE_INVITATION"},
    {953, "SET_AUTO_APPLY_NEW_SEASON", nullptr, Category::kOther, "NEWCOMER_TURN_CONQUER"},
    {2020, "NOTIFY_PAY_ORDER_SUCCESS", nullptr, Category::kEconomy, "RETURN_SERVER_GET_NEW_SEASON"},
    {2021, "NOTIFY_PAY_ORDER_NOT_EXIST", nullptr, Category::kEconomy, "RETURN_SERVER_APPLY"},
    {3436, "SAND_TABLE_QUICK_CONFIG_ARMY", nullptr, Category::kMap, "SAND_TABLE_PULL_SAND_DATA"},
    {3437, "SAND_TABLE_SET_DEFAULT_ARMY", nullptr, Category::kMap, "SAND_TABLE_CHOOSE_FIELD"},
    {3438, "SAND_TABLE_SYNC_HERO_AND_GEAR", nullptr, Category::kMap, "SAND_TABLE_CHANGE_HERO_POSITION"},
    {3449, "SAND_TABLE_GET_WORLD_INFO", nullptr, Category::kMap, "SIM_SAND_TABLE_FORGET_SKILL_SFKD"},
    {3799, "REQUEST_RES_SUPPLY", nullptr, Category::kOther, "INVITE_8TH_REQUEST_RES_SUPPLY"},
    {3824, "INVITATIONAL_QUERY_RECOMMEND_INVITE", nullptr, Category::kActivity, "DELETE_FIELD_CITY"},
    {4081, "TRAVEL_SCENIC_SYNC_USER_NAME", nullptr, Category::kOther, "NOTIFY_GROUP_DISSOLVE"},
    {4899, "MANOR_ENTER_DATA", nullptr, Category::kManor, "MANOR_ENTER"},
    {5098, "SUMMER_FARM_GET_SOLAR_REWARD", nullptr, Category::kActivity, "ACTIVITY_2024_SUMMER_SOLAR"},
    {5128, "SUMMER_FARM_EDIT_MAP", nullptr, Category::kActivity, "SAND_TABLE_SYNC_USER_INFO_TO_ROOM"},
    {6242, "TEAM_INVITATIONAL_QUERY_MEMBER_FOR_INVITE", nullptr, Category::kActivity, "UNION_STATION_ENTER_SCENE"},
    {9022, "GET_GRAND_DEVELOPMENT_REWARD_SEA", nullptr, Category::kOther, "GUAN_DU_STORE_HOUSE_LINK_AREA_CANCEL"},
};

ProtocolInfo MakeInfo(int32_t id, const char* name, const char* name_zh, Category c) {
  const auto& cat = CategoryOf(c);
  ProtocolInfo info;
  info.CmdID = id;
  info.Name = name;
  info.NameZH = name_zh ? name_zh : name;
  info.Category = std::string(cat.key);
  info.CategoryLabel = std::string(cat.label);
  return info;
}

std::unordered_map<int32_t, ProtocolInfo> BuildDict() {
  std::unordered_map<int32_t, ProtocolInfo> dict;
  dict.reserve(kProtocolDictEntries);
  for (const auto& row : CommandTable()) {
    dict.emplace(row.cmd_id, MakeInfo(row.cmd_id, row.name, row.name_zh, row.category));
  }
  for (const auto& row : kAliasRows) {
    auto info = MakeInfo(row.cmd_id, row.name, row.name_zh, row.category);
    info.Aliases.emplace_back(row.alias);
    dict.emplace(row.cmd_id, std::move(info));
  }
  return dict;
}

// Built during start-up, before any task reads it.
[[maybe_unused]] const auto& g_dict_at_start = ProtocolDict();

}  // namespace

const std::unordered_map<int32_t, ProtocolInfo>& ProtocolDict() {
  static const auto dict = BuildDict();
  return dict;
}

namespace {
const ProtocolInfo* Find(int64_t cmd_id) {
  if (cmd_id < std::numeric_limits<int32_t>::min() || cmd_id > std::numeric_limits<int32_t>::max()) return nullptr;
  const auto& dict = ProtocolDict();
  auto it = dict.find(static_cast<int32_t>(cmd_id));
  return it == dict.end() ? nullptr : &it->second;
}
}  // namespace

std::string_view CmdCategoryKey(int64_t cmd_id) {
  const auto* info = Find(cmd_id);
  return info ? std::string_view(info->Category) : CategoryOf(Category::kOther).key;
}

CmdMetaInfo CmdMeta(int64_t cmd_id) {
  CmdMetaInfo meta;
  meta.CmdID = cmd_id;
  const auto* found = Find(cmd_id);
  if (!found) {
    const auto& other = CategoryOf(Category::kOther);
    meta.Name = fmt::format("协议 {}", cmd_id);
    meta.Category = other.key;
    meta.CategoryLabel = other.label;
    return meta;
  }
  const auto& info = *found;
  if (info.NameZH.empty()) {
    meta.Name = info.Name;
  } else if (info.Name.empty() || info.Name == info.NameZH) {
    meta.Name = info.NameZH;
  } else {
    meta.Name = fmt::format("{} ({})", info.NameZH, info.Name);
  }
  meta.Category = info.Category;
  meta.CategoryLabel = info.CategoryLabel;
  return meta;
}

}  // namespace service
