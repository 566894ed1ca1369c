#include "model/game_records.h"

namespace model {
namespace orm = sql::orm;

const orm::Table& TeamUser::Descriptor() {
  static const orm::Table t("team_user",
                            {
                                orm::Field(&TeamUser::Id, "id").PrimaryKey(),
                                orm::Field(&TeamUser::Name, "name"),
                                orm::Field(&TeamUser::ContributeTotal, "contribute_total"),
                                orm::Field(&TeamUser::ContributeWeek, "contribute_week"),
                                orm::Field(&TeamUser::Pos, "pos"),
                                orm::Field(&TeamUser::Power, "power"),
                                orm::Field(&TeamUser::Wu, "wu"),
                                orm::Field(&TeamUser::Group, "group"),
                                orm::Field(&TeamUser::JoinTime, "join_time"),
                            },
                            // The territory ranking finds each row's member by position.
                            {orm::MakeIndex("idx_team_user_pos", {"pos"})});
  return t;
}

const orm::Table& MemberHistory::Descriptor() {
  static const orm::Table t("member_history",
                            {
                                orm::Field(&MemberHistory::ID, "id").PrimaryKey(),
                                orm::Field(&MemberHistory::Name, "name").JSON("player_name"),
                                orm::Field(&MemberHistory::PlayerId, "player_id"),
                                orm::Field(&MemberHistory::Action, "action"),
                                orm::Field(&MemberHistory::ActionTime, "action_time"),
                                orm::Field(&MemberHistory::GroupName, "group_name"),
                                orm::Field(&MemberHistory::Power, "power"),
                                orm::Field(&MemberHistory::CreatedAt, "created_at"),
                            },
                            {
                                orm::MakeIndex("idx_member_history_name", {"name"}),
                                orm::MakeIndex("idx_member_history_player_id", {"player_id"}),
                            });
  return t;
}

const orm::Table& WuSnapshot::Descriptor() {
  static const orm::Table t("wu_snapshot",
                            {
                                orm::Field(&WuSnapshot::ID, "id").PrimaryKey(),
                                orm::Field(&WuSnapshot::PlayerID, "player_id"),
                                orm::Field(&WuSnapshot::PlayerName, "player_name").Size(64),
                                orm::Field(&WuSnapshot::GroupName, "group_name").Size(64),
                                orm::Field(&WuSnapshot::Wu, "wu"),
                                orm::Field(&WuSnapshot::Power, "power"),
                                orm::Field(&WuSnapshot::SnapshotDate, "snapshot_date").Size(10),
                                orm::Field(&WuSnapshot::CapturedAt, "captured_at"),
                            },
                            {
                                orm::MakeUniqueIndex("uk_wu_snap_player_date", {"player_id", "snapshot_date"}),
                                orm::MakeIndex("idx_wu_snapshot_player_name", {"player_name"}),
                                orm::MakeIndex("idx_wu_snapshot_group_name", {"group_name"}),
                                orm::MakeIndex("idx_wu_snapshot_snapshot_date", {"snapshot_date"}),
                                orm::MakeIndex("idx_wu_snapshot_captured_at", {"captured_at"}),
                            });
  return t;
}

const orm::Table& Report::Descriptor() {
  static const orm::Table t(orm::DefaultTableName("Report"),
                            {
                                orm::Field(&Report::Aiid, "aiid"),
                                orm::Field(&Report::AllExp, "all_exp"),
                                orm::Field(&Report::AllSkillInfo, "all_skill_info"),
                                orm::Field(&Report::Ambush, "ambush"),
                                orm::Field(&Report::AttackAdvance, "attack_advance"),
                                orm::Field(&Report::AttackAllHeroInfo, "attack_all_hero_info"),
                                orm::Field(&Report::AttackAllSurface, "attack_all_surface"),
                                orm::Field(&Report::AttackArmyGroup, "attack_army_group"),
                                orm::Field(&Report::AttackBaseHeroid, "attack_base_heroid"),
                                orm::Field(&Report::AttackBaseLevel, "attack_base_level"),
                                orm::Field(&Report::AttackClanName, "attack_clan_name"),
                                orm::Field(&Report::AttackClanid, "attack_clanid"),
                                orm::Field(&Report::AttackFightEventCount, "attack_fight_event_count"),
                                orm::Field(&Report::AttackFightEventFacade, "attack_fight_event_facade"),
                                orm::Field(&Report::AttackHelpID, "attack_help_id"),
                                orm::Field(&Report::AttackHeroPolicy, "attack_hero_policy"),
                                orm::Field(&Report::AttackHeroType, "attack_hero_type"),
                                orm::Field(&Report::AttackHeroTypeAdvance, "attack_hero_type_advance"),
                                orm::Field(&Report::AttackHp, "attack_hp"),
                                orm::Field(&Report::AttackIdu, "attack_idu"),
                                orm::Field(&Report::AttackName, "attack_name"),
                                orm::Field(&Report::AttackRoleID, "attack_role_id"),
                                orm::Field(&Report::AttackShipType, "attack_ship_type"),
                                orm::Field(&Report::AttackUnionName, "attack_union_name"),
                                orm::Field(&Report::AttackUnionOfficial, "attack_union_official"),
                                orm::Field(&Report::AttackUnionid, "attack_unionid"),
                                orm::Field(&Report::AttackerArmyEffect, "attacker_army_effect"),
                                orm::Field(&Report::AttackerBaseHeroDetail, "attacker_base_hero_detail"),
                                orm::Field(&Report::AttackerForce, "attacker_force"),
                                orm::Field(&Report::AttackerGearInfo, "attacker_gear_info"),
                                orm::Field(&Report::AttackerGongxun, "attacker_gongxun"),
                                orm::Field(&Report::AttackerLifeEndTime, "attacker_life_end_time"),
                                orm::Field(&Report::AttackerMachineStatInfo, "attacker_machine_stat_info"),
                                orm::Field(&Report::AttackerSurface, "attacker_surface"),
                                orm::Field(&Report::AttackerXwc, "attacker_xwc"),
                                orm::Field(&Report::Bandit, "bandit"),
                                orm::Field(&Report::BattleID, "battle_id").PrimaryKey(),
                                orm::Field(&Report::BattleScenes, "battle_scenes"),
                                orm::Field(&Report::BlockID, "block_id"),
                                orm::Field(&Report::BorrowLand, "borrow_land"),
                                orm::Field(&Report::CityType, "city_type"),
                                orm::Field(&Report::DefendAdvance, "defend_advance"),
                                orm::Field(&Report::DefendAllHeroInfo, "defend_all_hero_info"),
                                orm::Field(&Report::DefendAllSurface, "defend_all_surface"),
                                orm::Field(&Report::DefendArmyGroup, "defend_army_group"),
                                orm::Field(&Report::DefendBaseHeroid, "defend_base_heroid"),
                                orm::Field(&Report::DefendBaseLevel, "defend_base_level"),
                                orm::Field(&Report::DefendClanName, "defend_clan_name"),
                                orm::Field(&Report::DefendClanid, "defend_clanid"),
                                orm::Field(&Report::DefendFightEventCount, "defend_fight_event_count"),
                                orm::Field(&Report::DefendFightEventFacade, "defend_fight_event_facade"),
                                orm::Field(&Report::DefendHelpID, "defend_help_id"),
                                orm::Field(&Report::DefendHeroPolicy, "defend_hero_policy"),
                                orm::Field(&Report::DefendHeroType, "defend_hero_type"),
                                orm::Field(&Report::DefendHeroTypeAdvance, "defend_hero_type_advance"),
                                orm::Field(&Report::DefendHp, "defend_hp"),
                                orm::Field(&Report::DefendIdu, "defend_idu"),
                                orm::Field(&Report::DefendName, "defend_name"),
                                orm::Field(&Report::DefendRoleID, "defend_role_id"),
                                orm::Field(&Report::DefendShipType, "defend_ship_type"),
                                orm::Field(&Report::DefendUnionName, "defend_union_name"),
                                orm::Field(&Report::DefendUnionOfficial, "defend_union_official"),
                                orm::Field(&Report::DefendUnionid, "defend_unionid"),
                                orm::Field(&Report::DefenderArmyEffect, "defender_army_effect"),
                                orm::Field(&Report::DefenderBaseHeroDetail, "defender_base_hero_detail"),
                                orm::Field(&Report::DefenderForce, "defender_force"),
                                orm::Field(&Report::DefenderGearInfo, "defender_gear_info"),
                                orm::Field(&Report::DefenderGongxun, "defender_gongxun"),
                                orm::Field(&Report::DefenderLifeEndTime, "defender_life_end_time"),
                                orm::Field(&Report::DefenderMachineStatInfo, "defender_machine_stat_info"),
                                orm::Field(&Report::DefenderSurface, "defender_surface"),
                                orm::Field(&Report::DefenderXwc, "defender_xwc"),
                                orm::Field(&Report::ExtraResult, "extra_result"),
                                orm::Field(&Report::FightType, "fight_type"),
                                orm::Field(&Report::FirstOccupyLvnLand, "first_occupy_lvn_land"),
                                orm::Field(&Report::Garrison, "garrison"),
                                orm::Field(&Report::HuangjinConvert, "huangjin_convert"),
                                orm::Field(&Report::InNightMode, "in_night_mode"),
                                orm::Field(&Report::IsAi, "is_ai"),
                                orm::Field(&Report::IsShared, "is_shared"),
                                orm::Field(&Report::LoseTips, "lose_tips"),
                                orm::Field(&Report::MachineEffect, "machine_effect"),
                                orm::Field(&Report::Military, "military"),
                                orm::Field(&Report::MilitaryEffect, "military_effect"),
                                orm::Field(&Report::MvpSvpPos, "mvp_svp_pos"),
                                orm::Field(&Report::NationMemberUnionInfo, "nation_member_union_info"),
                                orm::Field(&Report::NoOwnerRes, "no_owner_res"),
                                orm::Field(&Report::Npc, "npc"),
                                orm::Field(&Report::PressAttack, "press_attack"),
                                orm::Field(&Report::ReferenceCount, "reference_count"),
                                orm::Field(&Report::ResType, "res_type"),
                                orm::Field(&Report::Result, "result"),
                                orm::Field(&Report::Rob, "rob"),
                                orm::Field(&Report::SandExtraInfo, "sand_extra_info"),
                                orm::Field(&Report::ShipEffect, "ship_effect"),
                                orm::Field(&Report::TechJianJunEffect, "tech_jian_jun_effect"),
                                orm::Field(&Report::TechQuanXiangEffect, "tech_quan_xiang_effect"),
                                orm::Field(&Report::Time, "time"),
                                orm::Field(&Report::Weather, "weather"),
                                orm::Field(&Report::Wid, "wid"),
                                orm::Field(&Report::WidName, "wid_name"),
                                orm::Field(&Report::WorldNpcArmy, "world_npc_army"),
                                orm::Field(&Report::YiLingPressAttack, "yi_ling_press_attack"),
                            },
                            {
                                orm::MakeIndex("idx_reports_time", {"time"}),
                                orm::MakeIndex("idx_report_wid_time", {"wid", "time"}),
                                orm::MakeIndex("idx_reports_wid", {"wid"}),
                            });
  return t;
}

const orm::Table& BattleReport::Descriptor() {
  static const orm::Table t("battle_report",
                            {
                                orm::Field(&BattleReport::ID, "id").PrimaryKey(),
                                orm::Field(&BattleReport::BattleId, "battle_id"),
                                orm::Field(&BattleReport::AttackHelpId, "attack_help_id"),
                                orm::Field(&BattleReport::Time, "time"),
                                orm::Field(&BattleReport::Wid, "wid"),
                                orm::Field(&BattleReport::WidName, "wid_name"),
                                orm::Field(&BattleReport::AttackName, "attack_name"),
                                orm::Field(&BattleReport::AttackUnionName, "attack_union_name"),
                                orm::Field(&BattleReport::AttackClanName, "attack_clan_name"),
                                orm::Field(&BattleReport::DefendClanName, "defend_clan_name"),
                                orm::Field(&BattleReport::AttackIdu, "attack_idu").Default("无"),
                                orm::Field(&BattleReport::DefendIdu, "defend_idu").Default("无"),
                                orm::Field(&BattleReport::DefendName, "defend_name"),
                                orm::Field(&BattleReport::DefendUnionName, "defend_union_name"),
                                orm::Field(&BattleReport::AttackAdvance, "attack_advance"),
                                orm::Field(&BattleReport::AttackAllHeroInfo, "attack_all_hero_info"),
                                orm::Field(&BattleReport::AttackerGearInfo, "attacker_gear_info"),
                                orm::Field(&BattleReport::DefendAdvance, "defend_advance"),
                                orm::Field(&BattleReport::DefendAllHeroInfo, "defend_all_hero_info"),
                                orm::Field(&BattleReport::DefenderGearInfo, "defender_gear_info"),
                                orm::Field(&BattleReport::AttackHeroType, "attack_hero_type"),
                                orm::Field(&BattleReport::AttackHeroTypeAdvance, "attack_hero_type_advance"),
                                orm::Field(&BattleReport::DefendHeroType, "defend_hero_type"),
                                orm::Field(&BattleReport::DefendHeroTypeAdvance, "defend_hero_type_advance"),
                                orm::Field(&BattleReport::AttackHero1Id, "attack_hero1_id"),
                                orm::Field(&BattleReport::AttackHero2Id, "attack_hero2_id"),
                                orm::Field(&BattleReport::AttackHero3Id, "attack_hero3_id"),
                                orm::Field(&BattleReport::AttackHero1Level, "attack_hero1_level"),
                                orm::Field(&BattleReport::AttackHero2Level, "attack_hero2_level"),
                                orm::Field(&BattleReport::AttackHero3Level, "attack_hero3_level"),
                                orm::Field(&BattleReport::AttackHero1Star, "attack_hero1_star"),
                                orm::Field(&BattleReport::AttackHero2Star, "attack_hero2_star"),
                                orm::Field(&BattleReport::AttackHero3Star, "attack_hero3_star"),
                                orm::Field(&BattleReport::AttackTotalStar, "attack_total_star"),
                                orm::Field(&BattleReport::DefendHero1Id, "defend_hero1_id"),
                                orm::Field(&BattleReport::DefendHero2Id, "defend_hero2_id"),
                                orm::Field(&BattleReport::DefendHero3Id, "defend_hero3_id"),
                                orm::Field(&BattleReport::DefendHero1Level, "defend_hero1_level"),
                                orm::Field(&BattleReport::DefendHero2Level, "defend_hero2_level"),
                                orm::Field(&BattleReport::DefendHero3Level, "defend_hero3_level"),
                                orm::Field(&BattleReport::DefendHero1Star, "defend_hero1_star"),
                                orm::Field(&BattleReport::DefendHero2Star, "defend_hero2_star"),
                                orm::Field(&BattleReport::DefendHero3Star, "defend_hero3_star"),
                                orm::Field(&BattleReport::DefendTotalStar, "defend_total_star"),
                                orm::Field(&BattleReport::AttackHp, "attack_hp"),
                                orm::Field(&BattleReport::DefendHp, "defend_hp"),
                                orm::Field(&BattleReport::Npc, "npc"),
                                orm::Field(&BattleReport::AllSkillInfo, "all_skill_info"),
                                orm::Field(&BattleReport::Result, "result"),
                            },
                            {
                                orm::MakeUniqueIndex("idx_battle_report_battle_id", {"battle_id"}),
                                orm::MakeIndex("idx_battle_report_time", {"time"}),
                                orm::MakeIndex("idx_battle_npc_time", {"npc", "time"}),
                                orm::MakeIndex("idx_battle_report_wid", {"wid"}),
                                orm::MakeIndex("idx_battle_report_attack_name", {"attack_name"}),
                                orm::MakeIndex("idx_battle_report_attack_union_name", {"attack_union_name"}),
                                orm::MakeIndex("idx_battle_report_defend_name", {"defend_name"}),
                                orm::MakeIndex("idx_battle_report_defend_union_name", {"defend_union_name"}),
                                orm::MakeIndex("idx_battle_report_npc", {"npc"}),
                            });
  return t;
}

const orm::Table& LandRecord::Descriptor() {
  static const orm::Table t("land_record",
                            {
                                orm::Field(&LandRecord::ID, "id").PrimaryKey(),
                                orm::Field(&LandRecord::PlayerId, "player_id"),
                                orm::Field(&LandRecord::PlayerName, "player_name"),
                                orm::Field(&LandRecord::LandPos, "land_pos"),
                                orm::Field(&LandRecord::LandName, "land_name"),
                                orm::Field(&LandRecord::LandLevel, "land_level"),
                                orm::Field(&LandRecord::AttackTime, "attack_time"),
                                orm::Field(&LandRecord::BattleId, "battle_id"),
                                orm::Field(&LandRecord::IsSuccess, "is_success"),
                                orm::Field(&LandRecord::DefenderName, "defender_name"),
                                orm::Field(&LandRecord::CreatedAt, "created_at"),
                            },
                            {
                                orm::MakeIndex("idx_land_record_player_id", {"player_id"}),
                                orm::MakeIndex("idx_land_record_player_name", {"player_name"}),
                            });
  return t;
}

const orm::Table& ChatMessage::Descriptor() {
  static const orm::Table t("chat_message",
                            {
                                orm::Field(&ChatMessage::ID, "id").PrimaryKey(),
                                orm::Field(&ChatMessage::MsgId, "msg_id"),
                                orm::Field(&ChatMessage::MsgType, "msg_type"),
                                orm::Field(&ChatMessage::Content, "content"),
                                orm::Field(&ChatMessage::Time, "time"),
                                orm::Field(&ChatMessage::PlayerId, "player_id"),
                                orm::Field(&ChatMessage::PlayerName, "player_name"),
                                orm::Field(&ChatMessage::PlayerFullName, "player_full_name"),
                                orm::Field(&ChatMessage::AllianceName, "alliance_name"),
                                orm::Field(&ChatMessage::AllianceId, "alliance_id"),
                                orm::Field(&ChatMessage::Position, "position"),
                                orm::Field(&ChatMessage::ServerId, "server_id"),
                                orm::Field(&ChatMessage::Coordinates, "coordinates"),
                                orm::Field(&ChatMessage::HeroId, "hero_id"),
                            },
                            {
                                orm::MakeUniqueIndex("idx_chat_message_msg_id", {"msg_id"}),
                                orm::MakeIndex("idx_chat_message_time", {"time"}),
                                orm::MakeIndex("idx_chat_message_player_id", {"player_id"}),
                                orm::MakeIndex("idx_chat_message_player_name", {"player_name"}),
                                orm::MakeIndex("idx_chat_message_alliance_name", {"alliance_name"}),
                                orm::MakeIndex("idx_chat_message_alliance_id", {"alliance_id"}),
                            });
  return t;
}

const orm::Table& Manifesto::Descriptor() {
  static const orm::Table t("manifesto",
                            {
                                orm::Field(&Manifesto::ID, "id").PrimaryKey(),
                                orm::Field(&Manifesto::MsgType, "msg_type"),
                                orm::Field(&Manifesto::Title, "title").Size(255),
                                orm::Field(&Manifesto::SubType, "sub_type"),
                                orm::Field(&Manifesto::PlayerId, "player_id"),
                                orm::Field(&Manifesto::AllianceName, "alliance_name"),
                                orm::Field(&Manifesto::AllianceId, "alliance_id"),
                                orm::Field(&Manifesto::Flag, "flag"),
                                orm::Field(&Manifesto::Time, "time"),
                                orm::Field(&Manifesto::Content, "content"),
                                orm::Field(&Manifesto::WorldId, "world_id"),
                                orm::Field(&Manifesto::ServerName, "server_name").Size(255),
                                orm::Field(&Manifesto::Pos, "pos").Size(50),
                                orm::Field(&Manifesto::Value1, "value1"),
                                orm::Field(&Manifesto::Value2, "value2"),
                                orm::Field(&Manifesto::Value3, "value3"),
                                orm::Field(&Manifesto::Value4, "value4"),
                                orm::Field(&Manifesto::UID, "uid").Size(100),
                                orm::Field(&Manifesto::Faction, "faction").Size(50),
                            },
                            {
                                orm::MakeIndex("idx_manifesto_title", {"title"}),
                                orm::MakeIndex("idx_manifesto_sub_type", {"sub_type"}),
                                orm::MakeIndex("idx_manifesto_player_id", {"player_id"}),
                                orm::MakeIndex("idx_manifesto_alliance_name", {"alliance_name"}),
                                orm::MakeIndex("idx_manifesto_alliance_id", {"alliance_id"}),
                                orm::MakeIndex("idx_manifesto_time", {"time"}),
                                orm::MakeIndex("idx_manifesto_faction", {"faction"}),
                            });
  return t;
}

const orm::Table& UnionLeaderboard::Descriptor() {
  static const orm::Table t("union_leaderboard",
                            {
                                orm::Field(&UnionLeaderboard::ID, "id").PrimaryKey(),
                                orm::Field(&UnionLeaderboard::Rank, "rank"),
                                orm::Field(&UnionLeaderboard::UnionID, "union_id"),
                                orm::Field(&UnionLeaderboard::Name, "name"),
                                orm::Field(&UnionLeaderboard::Power, "power"),
                                orm::Field(&UnionLeaderboard::TotalMember, "total_member"),
                                orm::Field(&UnionLeaderboard::TotalNPCCity, "total_npc_city"),
                                orm::Field(&UnionLeaderboard::Region, "region"),
                                orm::Field(&UnionLeaderboard::RefreshTime, "refresh_time"),
                                orm::Field(&UnionLeaderboard::SourceCmd, "source_cmd"),
                                orm::Field(&UnionLeaderboard::CaptureTime, "capture_time"),
                            },
                            {
                                orm::MakeIndex("idx_union_leaderboard_rank", {"rank"}),
                                orm::MakeUniqueIndex("idx_union_leaderboard_union_id", {"union_id"}),
                                orm::MakeIndex("idx_union_leaderboard_name", {"name"}),
                                orm::MakeIndex("idx_union_leaderboard_power", {"power"}),
                                orm::MakeIndex("idx_union_leaderboard_refresh_time", {"refresh_time"}),
                                orm::MakeIndex("idx_union_leaderboard_capture_time", {"capture_time"}),
                            });
  return t;
}

const orm::Table& PersonalLeaderboard::Descriptor() {
  static const orm::Table t("personal_leaderboard",
                            {
                                orm::Field(&PersonalLeaderboard::ID, "id").PrimaryKey(),
                                orm::Field(&PersonalLeaderboard::Rank, "rank"),
                                orm::Field(&PersonalLeaderboard::UserID, "user_id"),
                                orm::Field(&PersonalLeaderboard::Name, "name"),
                                orm::Field(&PersonalLeaderboard::Power, "power"),
                                orm::Field(&PersonalLeaderboard::Area, "area"),
                                orm::Field(&PersonalLeaderboard::Region, "region"),
                                orm::Field(&PersonalLeaderboard::Force, "force"),
                                orm::Field(&PersonalLeaderboard::LandCount, "land_count"),
                                orm::Field(&PersonalLeaderboard::FortCount, "fort_count"),
                                orm::Field(&PersonalLeaderboard::BranchCityCount, "branch_city_count"),
                                orm::Field(&PersonalLeaderboard::ShuChengCount, "shu_cheng_count"),
                                orm::Field(&PersonalLeaderboard::RoleID, "role_id").Size(64),
                                orm::Field(&PersonalLeaderboard::ShowInfo, "show_info").Size(255),
                                orm::Field(&PersonalLeaderboard::RefreshTime, "refresh_time"),
                                orm::Field(&PersonalLeaderboard::SourceCmd, "source_cmd"),
                                orm::Field(&PersonalLeaderboard::CaptureTime, "capture_time"),
                            },
                            {
                                orm::MakeIndex("idx_personal_leaderboard_rank", {"rank"}),
                                orm::MakeUniqueIndex("idx_personal_leaderboard_user_id", {"user_id"}),
                                orm::MakeIndex("idx_personal_leaderboard_name", {"name"}),
                                orm::MakeIndex("idx_personal_leaderboard_power", {"power"}),
                                orm::MakeIndex("idx_personal_leaderboard_region", {"region"}),
                                orm::MakeIndex("idx_personal_leaderboard_land_count", {"land_count"}),
                                orm::MakeIndex("idx_personal_leaderboard_refresh_time", {"refresh_time"}),
                                orm::MakeIndex("idx_personal_leaderboard_capture_time", {"capture_time"}),
                            });
  return t;
}

const orm::Table& PlayerTerritoryRank::Descriptor() {
  static const orm::Table t("player_territory_rank",
                            {
                                orm::Field(&PlayerTerritoryRank::ID, "id").PrimaryKey(),
                                orm::Field(&PlayerTerritoryRank::Rank, "rank"),
                                orm::Field(&PlayerTerritoryRank::PlayerPos, "player_pos"),
                                orm::Field(&PlayerTerritoryRank::AllianceID, "alliance_id"),
                                orm::Field(&PlayerTerritoryRank::TerritoryIDs, "territory_ids"),
                                orm::Field(&PlayerTerritoryRank::TerritoryCount, "territory_count"),
                                orm::Field(&PlayerTerritoryRank::SourceCmd, "source_cmd"),
                                orm::Field(&PlayerTerritoryRank::CaptureTime, "capture_time"),
                            },
                            {
                                orm::MakeIndex("idx_player_territory_rank_rank", {"rank"}),
                                orm::MakeUniqueIndex("idx_ptr_pos_cmd", {"player_pos", "source_cmd"}),
                                orm::MakeIndex("idx_player_territory_rank_alliance_id", {"alliance_id"}),
                                orm::MakeIndex("idx_player_territory_rank_territory_count", {"territory_count"}),
                                orm::MakeIndex("idx_player_territory_rank_capture_time", {"capture_time"}),
                            });
  return t;
}

const orm::Table& PlayerTeamData::Descriptor() {
  static const orm::Table t("player_team_data",
                            {
                                orm::Field(&PlayerTeamData::TeamKey, "team_key").Size(64).PrimaryKey(),
                                orm::Field(&PlayerTeamData::PlayerID, "player_id"),
                                orm::Field(&PlayerTeamData::UnionID, "union_id"),
                                orm::Field(&PlayerTeamData::Pos1, "pos1"),
                                orm::Field(&PlayerTeamData::Pos2, "pos2"),
                                orm::Field(&PlayerTeamData::Advance, "advance").Size(255),
                                orm::Field(&PlayerTeamData::HeroLevels, "hero_levels").Size(255),
                                orm::Field(&PlayerTeamData::Timestamp1, "timestamp1"),
                                orm::Field(&PlayerTeamData::Timestamp2, "timestamp2"),
                                orm::Field(&PlayerTeamData::RawData, "raw_data"),
                            },
                            {
                                orm::MakeIndex("idx_player_team_data_player_id", {"player_id"}),
                                orm::MakeIndex("idx_player_team_data_union_id", {"union_id"}),
                            });
  return t;
}

}  // namespace model
