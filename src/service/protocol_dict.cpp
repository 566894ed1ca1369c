#include "service/protocol_dict.h"

#include <fmt/format.h>

#include <limits>

namespace service {

const ProtocolCategoryInfo kProtocolCategories[21] = {
    {ProtocolCategory::kOther, "other", "其他"},
    {ProtocolCategory::kActivity, "activity", "活动玩法"},
    {ProtocolCategory::kUnion, "union", "同盟氏族"},
    {ProtocolCategory::kMap, "map", "地图沙盘"},
    {ProtocolCategory::kEconomy, "economy", "资源经济"},
    {ProtocolCategory::kArmy, "army", "部队行军"},
    {ProtocolCategory::kSocial, "social", "社交"},
    {ProtocolCategory::kMinigame, "minigame", "小游戏"},
    {ProtocolCategory::kHero, "hero", "武将战法"},
    {ProtocolCategory::kNotify, "notify", "服务端推送"},
    {ProtocolCategory::kSystem, "system", "系统连接"},
    {ProtocolCategory::kChat, "chat", "聊天公告"},
    {ProtocolCategory::kPolicy, "policy", "国策官职"},
    {ProtocolCategory::kMail, "mail", "邮件"},
    {ProtocolCategory::kBattleReport, "battle_report", "战报"},
    {ProtocolCategory::kCity, "city", "城建地块"},
    {ProtocolCategory::kTeam, "team", "队伍群组"},
    {ProtocolCategory::kManor, "manor", "庄园领地"},
    {ProtocolCategory::kCard, "card", "卡包招募"},
    {ProtocolCategory::kLeaderboard, "leaderboard", "排行榜"},
    {ProtocolCategory::kReport, "report", "举报"},
};

const ProtocolCategoryInfo& ProtocolCategoryOf(ProtocolCategory c) {
  return kProtocolCategories[static_cast<size_t>(c)];
}

namespace {

// Ids the game also knows under a second name; none of them is in the command table.
struct AliasRow {
  int32_t cmd_id;
  const char* name;
  const char* name_zh;  // null: repeats name
  ProtocolCategory category;
  const char* alias;
};

constexpr AliasRow kAliasRows[] = {
    {78, "SKILL_RESET", "重置战法", ProtocolCategory::kHero, "ARMY_STOP_AUTO_TRANSFER"},
    {98, "GET_TRANSFER_INTO_SERVER_INFO", nullptr, ProtocolCategory::kOther, "SKILL_LEARN_AND_FORGET"},
    {126, "UNION_GET_REBEL_VALUE", nullptr, ProtocolCategory::kUnion, "UNION_UPDATE_INVITATION"},
    {953, "SET_AUTO_APPLY_NEW_SEASON", nullptr, ProtocolCategory::kOther, "NEWCOMER_TURN_CONQUER"},
    {2020, "NOTIFY_PAY_ORDER_SUCCESS", nullptr, ProtocolCategory::kEconomy, "RETURN_SERVER_GET_NEW_SEASON"},
    {2021, "NOTIFY_PAY_ORDER_NOT_EXIST", nullptr, ProtocolCategory::kEconomy, "RETURN_SERVER_APPLY"},
    {3436, "SAND_TABLE_QUICK_CONFIG_ARMY", nullptr, ProtocolCategory::kMap, "SAND_TABLE_PULL_SAND_DATA"},
    {3437, "SAND_TABLE_SET_DEFAULT_ARMY", nullptr, ProtocolCategory::kMap, "SAND_TABLE_CHOOSE_FIELD"},
    {3438, "SAND_TABLE_SYNC_HERO_AND_GEAR", nullptr, ProtocolCategory::kMap, "SAND_TABLE_CHANGE_HERO_POSITION"},
    {3449, "SAND_TABLE_GET_WORLD_INFO", nullptr, ProtocolCategory::kMap, "SIM_SAND_TABLE_FORGET_SKILL_SFKD"},
    {3799, "REQUEST_RES_SUPPLY", nullptr, ProtocolCategory::kOther, "INVITE_8TH_REQUEST_RES_SUPPLY"},
    {3824, "INVITATIONAL_QUERY_RECOMMEND_INVITE", nullptr, ProtocolCategory::kActivity, "DELETE_FIELD_CITY"},
    {4081, "TRAVEL_SCENIC_SYNC_USER_NAME", nullptr, ProtocolCategory::kOther, "NOTIFY_GROUP_DISSOLVE"},
    {4899, "MANOR_ENTER_DATA", nullptr, ProtocolCategory::kManor, "MANOR_ENTER"},
    {5098, "SUMMER_FARM_GET_SOLAR_REWARD", nullptr, ProtocolCategory::kActivity, "ACTIVITY_2024_SUMMER_SOLAR"},
    {5128, "SUMMER_FARM_EDIT_MAP", nullptr, ProtocolCategory::kActivity, "SAND_TABLE_SYNC_USER_INFO_TO_ROOM"},
    {6242, "TEAM_INVITATIONAL_QUERY_MEMBER_FOR_INVITE", nullptr, ProtocolCategory::kActivity,
     "UNION_STATION_ENTER_SCENE"},
    {9022, "GET_GRAND_DEVELOPMENT_REWARD_SEA", nullptr, ProtocolCategory::kOther,
     "GUAN_DU_STORE_HOUSE_LINK_AREA_CANCEL"},
};

ProtocolInfo MakeInfo(int32_t id, const char* name, const char* name_zh, ProtocolCategory c) {
  const auto& cat = ProtocolCategoryOf(c);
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
  return info ? std::string_view(info->Category) : ProtocolCategoryOf(ProtocolCategory::kOther).key;
}

CmdMetaInfo CmdMeta(int64_t cmd_id) {
  CmdMetaInfo meta;
  meta.CmdID = cmd_id;
  const auto* found = Find(cmd_id);
  if (!found) {
    const auto& other = ProtocolCategoryOf(ProtocolCategory::kOther);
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
