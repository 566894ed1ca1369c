#pragma once
#include <cstdint>
#include <string>

#include "sql/orm/table.h"

// Records of the tables a game database fills from the captured traffic.
namespace model {

struct TeamUser {
  int64_t Id = 0;
  std::string Name;
  int64_t ContributeTotal = 0;
  int64_t ContributeWeek = 0;
  int64_t Pos = 0;
  int64_t Power = 0;
  int64_t Wu = 0;
  std::string Group{};
  int64_t JoinTime = 0;

  bool operator==(const TeamUser&) const = default;
  static constexpr const char* TableName() { return "team_user"; }
  static const sql::orm::Table& Descriptor();
};

struct MemberHistory {
  uint64_t ID = 0;
  std::string Name;
  int64_t PlayerId = 0;
  std::string Action;
  int64_t ActionTime = 0;
  std::string GroupName;
  int64_t Power = 0;
  sql::DateTime CreatedAt{};

  static constexpr const char* TableName() { return "member_history"; }
  static const sql::orm::Table& Descriptor();
};

struct WuSnapshot {
  int64_t ID = 0;
  int64_t PlayerID = 0;
  std::string PlayerName;
  std::string GroupName;
  int64_t Wu = 0;
  int64_t Power = 0;
  std::string SnapshotDate;
  int64_t CapturedAt = 0;

  static constexpr const char* TableName() { return "wu_snapshot"; }
  static const sql::orm::Table& Descriptor();
};

struct Report {
  std::string Aiid;
  std::string AllExp;
  std::string AllSkillInfo;
  int64_t Ambush = 0;
  std::string AttackAdvance;
  std::string AttackAllHeroInfo;
  std::string AttackAllSurface;
  std::string AttackArmyGroup;
  int64_t AttackBaseHeroid = 0;
  int64_t AttackBaseLevel = 0;
  std::string AttackClanName;
  int64_t AttackClanid = 0;
  int64_t AttackFightEventCount = 0;
  int64_t AttackFightEventFacade = 0;
  std::string AttackHelpID;
  std::string AttackHeroPolicy;
  std::string AttackHeroType;
  std::string AttackHeroTypeAdvance;
  int64_t AttackHp = 0;
  std::string AttackIdu;
  std::string AttackName;
  std::string AttackRoleID;
  int64_t AttackShipType = 0;
  std::string AttackUnionName;
  int64_t AttackUnionOfficial = 0;
  int64_t AttackUnionid = 0;
  std::string AttackerArmyEffect;
  std::string AttackerBaseHeroDetail;
  int64_t AttackerForce = 0;
  std::string AttackerGearInfo;
  int64_t AttackerGongxun = 0;
  std::string AttackerLifeEndTime;
  std::string AttackerMachineStatInfo;
  std::string AttackerSurface;
  int64_t AttackerXwc = 0;
  int64_t Bandit = 0;
  int64_t BattleID = 0;
  int64_t BattleScenes = 0;
  int64_t BlockID = 0;
  int64_t BorrowLand = 0;
  int64_t CityType = 0;
  std::string DefendAdvance;
  std::string DefendAllHeroInfo;
  std::string DefendAllSurface;
  std::string DefendArmyGroup;
  int64_t DefendBaseHeroid = 0;
  int64_t DefendBaseLevel = 0;
  std::string DefendClanName;
  int64_t DefendClanid = 0;
  int64_t DefendFightEventCount = 0;
  int64_t DefendFightEventFacade = 0;
  std::string DefendHelpID;
  std::string DefendHeroPolicy;
  std::string DefendHeroType;
  std::string DefendHeroTypeAdvance;
  int64_t DefendHp = 0;
  std::string DefendIdu;
  std::string DefendName;
  std::string DefendRoleID;
  int64_t DefendShipType = 0;
  std::string DefendUnionName;
  int64_t DefendUnionOfficial = 0;
  int64_t DefendUnionid = 0;
  std::string DefenderArmyEffect;
  std::string DefenderBaseHeroDetail;
  int64_t DefenderForce = 0;
  std::string DefenderGearInfo;
  int64_t DefenderGongxun = 0;
  std::string DefenderLifeEndTime;
  std::string DefenderMachineStatInfo;
  std::string DefenderSurface;
  int64_t DefenderXwc = 0;
  int64_t ExtraResult = 0;
  int64_t FightType = 0;
  int64_t FirstOccupyLvnLand = 0;
  int64_t Garrison = 0;
  int64_t HuangjinConvert = 0;
  int64_t InNightMode = 0;
  int64_t IsAi = 0;
  int64_t IsShared = 0;
  std::string LoseTips;
  std::string MachineEffect;
  int64_t Military = 0;
  int64_t MilitaryEffect = 0;
  std::string MvpSvpPos;
  std::string NationMemberUnionInfo;
  int64_t NoOwnerRes = 0;
  int64_t Npc = 0;
  int64_t PressAttack = 0;
  int64_t ReferenceCount = 0;
  int64_t ResType = 0;
  int64_t Result = 0;
  int64_t Rob = 0;
  std::string SandExtraInfo;
  int64_t ShipEffect = 0;
  int64_t TechJianJunEffect = 0;
  int64_t TechQuanXiangEffect = 0;
  int64_t Time = 0;
  int64_t Weather = 0;
  int64_t Wid = 0;
  std::string WidName;
  std::string WorldNpcArmy;
  int64_t YiLingPressAttack = 0;

  static const sql::orm::Table& Descriptor();
};

struct BattleReport {
  int64_t ID = 0;
  int64_t BattleId = 0;
  std::string AttackHelpId;
  int64_t Time = 0;
  std::string Wid;
  std::string WidName;
  std::string AttackName;
  std::string AttackUnionName;
  std::string AttackClanName;
  std::string DefendClanName;
  std::string AttackIdu;
  std::string DefendIdu;
  std::string DefendName;
  std::string DefendUnionName;
  std::string AttackAdvance;
  std::string AttackAllHeroInfo;
  std::string AttackerGearInfo;
  std::string DefendAdvance;
  std::string DefendAllHeroInfo;
  std::string DefenderGearInfo;
  std::string AttackHeroType;
  std::string AttackHeroTypeAdvance;
  std::string DefendHeroType;
  std::string DefendHeroTypeAdvance;
  int64_t AttackHero1Id = 0;
  int64_t AttackHero2Id = 0;
  int64_t AttackHero3Id = 0;
  int64_t AttackHero1Level = 0;
  int64_t AttackHero2Level = 0;
  int64_t AttackHero3Level = 0;
  int64_t AttackHero1Star = 0;
  int64_t AttackHero2Star = 0;
  int64_t AttackHero3Star = 0;
  int64_t AttackTotalStar = 0;
  int64_t DefendHero1Id = 0;
  int64_t DefendHero2Id = 0;
  int64_t DefendHero3Id = 0;
  int64_t DefendHero1Level = 0;
  int64_t DefendHero2Level = 0;
  int64_t DefendHero3Level = 0;
  int64_t DefendHero1Star = 0;
  int64_t DefendHero2Star = 0;
  int64_t DefendHero3Star = 0;
  int64_t DefendTotalStar = 0;
  int64_t AttackHp = 0;
  int64_t DefendHp = 0;
  int64_t Npc = 0;
  std::string AllSkillInfo;
  int64_t Result = 0;

  static constexpr const char* TableName() { return "battle_report"; }
  static const sql::orm::Table& Descriptor();
};

struct LandRecord {
  uint64_t ID = 0;
  int64_t PlayerId = 0;
  std::string PlayerName;
  int64_t LandPos = 0;
  std::string LandName;
  int64_t LandLevel = 0;
  int64_t AttackTime = 0;
  int64_t BattleId = 0;
  int64_t IsSuccess = 0;
  std::string DefenderName;
  sql::DateTime CreatedAt{};

  static constexpr const char* TableName() { return "land_record"; }
  static const sql::orm::Table& Descriptor();
};

struct ChatMessage {
  int64_t ID = 0;
  int64_t MsgId = 0;
  int64_t MsgType = 0;
  std::string Content;
  int64_t Time = 0;
  int64_t PlayerId = 0;
  std::string PlayerName;
  std::string PlayerFullName;
  std::string AllianceName;
  int64_t AllianceId = 0;
  int64_t Position = 0;
  int64_t ServerId = 0;
  std::string Coordinates;
  int64_t HeroId = 0;

  static constexpr const char* TableName() { return "chat_message"; }
  static const sql::orm::Table& Descriptor();
};

struct Manifesto {
  int64_t ID = 0;
  int64_t MsgType = 0;
  std::string Title;
  int64_t SubType = 0;
  int64_t PlayerId = 0;
  std::string AllianceName;
  int64_t AllianceId = 0;
  int64_t Flag = 0;
  int64_t Time = 0;
  std::string Content;
  int64_t WorldId = 0;
  std::string ServerName;
  std::string Pos;
  int64_t Value1 = 0;
  int64_t Value2 = 0;
  int64_t Value3 = 0;
  int64_t Value4 = 0;
  std::string UID;
  std::string Faction;

  static constexpr const char* TableName() { return "manifesto"; }
  static const sql::orm::Table& Descriptor();
};

struct UnionLeaderboard {
  int64_t ID = 0;
  int64_t Rank = 0;
  int64_t UnionID = 0;
  std::string Name;
  int64_t Power = 0;
  int64_t TotalMember = 0;
  int64_t TotalNPCCity = 0;
  int64_t Region = 0;
  int64_t RefreshTime = 0;
  int64_t SourceCmd = 0;
  int64_t CaptureTime = 0;

  static constexpr const char* TableName() { return "union_leaderboard"; }
  static const sql::orm::Table& Descriptor();
};

struct PersonalLeaderboard {
  int64_t ID = 0;
  int64_t Rank = 0;
  int64_t UserID = 0;
  std::string Name;
  int64_t Power = 0;
  int64_t Area = 0;
  int64_t Region = 0;
  int64_t Force = 0;
  int64_t LandCount = 0;
  int64_t FortCount = 0;
  int64_t BranchCityCount = 0;
  int64_t ShuChengCount = 0;
  std::string RoleID;
  std::string ShowInfo;
  int64_t RefreshTime = 0;
  int64_t SourceCmd = 0;
  int64_t CaptureTime = 0;

  static constexpr const char* TableName() { return "personal_leaderboard"; }
  static const sql::orm::Table& Descriptor();
};

struct PlayerTerritoryRank {
  int64_t ID = 0;
  int64_t Rank = 0;
  int64_t PlayerPos = 0;
  int64_t AllianceID = 0;
  std::string TerritoryIDs;
  int64_t TerritoryCount = 0;
  int64_t SourceCmd = 0;
  int64_t CaptureTime = 0;

  static constexpr const char* TableName() { return "player_territory_rank"; }
  static const sql::orm::Table& Descriptor();
};

struct PlayerTeamData {
  std::string TeamKey;
  int64_t PlayerID = 0;
  int64_t UnionID = 0;
  int64_t Pos1 = 0;
  int64_t Pos2 = 0;
  std::string Advance;
  std::string HeroLevels;
  int64_t Timestamp1 = 0;
  int64_t Timestamp2 = 0;
  std::string RawData;

  static constexpr const char* TableName() { return "player_team_data"; }
  static const sql::orm::Table& Descriptor();
};

}  // namespace model
