#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

// Sections of a daily report, each stored as the JSON text of an array in its column of daily_report.
namespace model {

struct LandPlayerStats {
  std::string PlayerName;
  std::string GroupName;
  int64_t Count = 0;
  int64_t SuccessCount = 0;
  bool operator==(const LandPlayerStats&) const = default;
};
void to_json(nlohmann::ordered_json& j, const LandPlayerStats& v);
void from_json(const nlohmann::ordered_json& j, LandPlayerStats& v);

struct LandStatsByGroup {
  std::string GroupName;
  int64_t TotalCount = 0;
  int64_t SuccessCount = 0;
  int64_t FailCount = 0;
  std::vector<LandPlayerStats> Players;
  bool operator==(const LandStatsByGroup&) const = default;
};
void to_json(nlohmann::ordered_json& j, const LandStatsByGroup& v);
void from_json(const nlohmann::ordered_json& j, LandStatsByGroup& v);

struct MemberChangeItem {
  std::string Name;
  int64_t ActionTime = 0;
  int64_t Power = 0;
  bool operator==(const MemberChangeItem&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MemberChangeItem& v);
void from_json(const nlohmann::ordered_json& j, MemberChangeItem& v);

struct MemberChangeInfo {
  std::string GroupName;
  std::vector<MemberChangeItem> JoinList;
  std::vector<MemberChangeItem> LeaveList;
  bool operator==(const MemberChangeInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MemberChangeInfo& v);
void from_json(const nlohmann::ordered_json& j, MemberChangeInfo& v);

struct GroupAttendanceStats {
  std::string GroupName;
  int64_t TotalMembers = 0;
  int64_t AttendedMembers = 0;
  int64_t AtkNum = 0;
  int64_t DisNum = 0;
  bool operator==(const GroupAttendanceStats&) const = default;
};
void to_json(nlohmann::ordered_json& j, const GroupAttendanceStats& v);
void from_json(const nlohmann::ordered_json& j, GroupAttendanceStats& v);

struct TaskAttendanceInfo {
  int64_t TaskID = 0;
  std::string TaskName;
  int64_t TaskPos = 0;
  std::vector<GroupAttendanceStats> GroupStats;
  bool operator==(const TaskAttendanceInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const TaskAttendanceInfo& v);
void from_json(const nlohmann::ordered_json& j, TaskAttendanceInfo& v);

struct MemberInfo {
  int64_t ID = 0;
  std::string Name;
  std::string Group;
  int64_t Power = 0;
  int64_t Wu = 0;
  bool operator==(const MemberInfo&) const = default;
};
void to_json(nlohmann::ordered_json& j, const MemberInfo& v);
void from_json(const nlohmann::ordered_json& j, MemberInfo& v);

struct WuPlayerStats {
  std::string PlayerName;
  std::string GroupName;
  int64_t Wu = 0;
  bool operator==(const WuPlayerStats&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WuPlayerStats& v);
void from_json(const nlohmann::ordered_json& j, WuPlayerStats& v);

struct WuStatsByGroup {
  std::string GroupName;
  int64_t MemberCount = 0;
  int64_t TotalWu = 0;
  int64_t AverageWu = 0;
  int64_t ZeroWuCount = 0;
  std::vector<WuPlayerStats> Players;
  bool operator==(const WuStatsByGroup&) const = default;
};
void to_json(nlohmann::ordered_json& j, const WuStatsByGroup& v);
void from_json(const nlohmann::ordered_json& j, WuStatsByGroup& v);

}  // namespace model
