#include "model/daily_report_sections.h"

#include <nlohmann/json.hpp>

#include "model/json_read.h"

namespace model {
using nlohmann::ordered_json;

void to_json(ordered_json& j, const LandPlayerStats& v) {
  j = ordered_json::object();
  j["player_name"] = v.PlayerName;
  j["group_name"] = v.GroupName;
  j["count"] = v.Count;
  j["success_count"] = v.SuccessCount;
}

void from_json(const ordered_json& j, LandPlayerStats& v) {
  if (!j.is_object()) return;
  ReadField(j, "player_name", v.PlayerName);
  ReadField(j, "group_name", v.GroupName);
  ReadField(j, "count", v.Count);
  ReadField(j, "success_count", v.SuccessCount);
}

void to_json(ordered_json& j, const LandStatsByGroup& v) {
  j = ordered_json::object();
  j["group_name"] = v.GroupName;
  j["total_count"] = v.TotalCount;
  j["success_count"] = v.SuccessCount;
  j["fail_count"] = v.FailCount;
  j["players"] = v.Players;
}

void from_json(const ordered_json& j, LandStatsByGroup& v) {
  if (!j.is_object()) return;
  ReadField(j, "group_name", v.GroupName);
  ReadField(j, "total_count", v.TotalCount);
  ReadField(j, "success_count", v.SuccessCount);
  ReadField(j, "fail_count", v.FailCount);
  ReadField(j, "players", v.Players);
}

void to_json(ordered_json& j, const MemberChangeItem& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  j["action_time"] = v.ActionTime;
  j["power"] = v.Power;
}

void from_json(const ordered_json& j, MemberChangeItem& v) {
  if (!j.is_object()) return;
  ReadField(j, "name", v.Name);
  ReadField(j, "action_time", v.ActionTime);
  ReadField(j, "power", v.Power);
}

void to_json(ordered_json& j, const MemberChangeInfo& v) {
  j = ordered_json::object();
  j["group_name"] = v.GroupName;
  j["join_list"] = v.JoinList;
  j["leave_list"] = v.LeaveList;
}

void from_json(const ordered_json& j, MemberChangeInfo& v) {
  if (!j.is_object()) return;
  ReadField(j, "group_name", v.GroupName);
  ReadField(j, "join_list", v.JoinList);
  ReadField(j, "leave_list", v.LeaveList);
}

void to_json(ordered_json& j, const GroupAttendanceStats& v) {
  j = ordered_json::object();
  j["group_name"] = v.GroupName;
  j["total_members"] = v.TotalMembers;
  j["attended_members"] = v.AttendedMembers;
  j["atk_num"] = v.AtkNum;
  j["dis_num"] = v.DisNum;
}

void from_json(const ordered_json& j, GroupAttendanceStats& v) {
  if (!j.is_object()) return;
  ReadField(j, "group_name", v.GroupName);
  ReadField(j, "total_members", v.TotalMembers);
  ReadField(j, "attended_members", v.AttendedMembers);
  ReadField(j, "atk_num", v.AtkNum);
  ReadField(j, "dis_num", v.DisNum);
}

void to_json(ordered_json& j, const TaskAttendanceInfo& v) {
  j = ordered_json::object();
  j["task_id"] = v.TaskID;
  j["task_name"] = v.TaskName;
  j["task_pos"] = v.TaskPos;
  // A task whose target groups have no members has none: null, like a section without tasks.
  if (v.GroupStats.empty()) {
    j["group_stats"] = nullptr;
  } else {
    j["group_stats"] = v.GroupStats;
  }
}

void from_json(const ordered_json& j, TaskAttendanceInfo& v) {
  if (!j.is_object()) return;
  ReadField(j, "task_id", v.TaskID);
  ReadField(j, "task_name", v.TaskName);
  ReadField(j, "task_pos", v.TaskPos);
  ReadField(j, "group_stats", v.GroupStats);
}

void to_json(ordered_json& j, const MemberInfo& v) {
  j = ordered_json::object();
  j["id"] = v.ID;
  j["name"] = v.Name;
  j["group"] = v.Group;
  j["power"] = v.Power;
  j["wu"] = v.Wu;
}

void from_json(const ordered_json& j, MemberInfo& v) {
  if (!j.is_object()) return;
  ReadField(j, "id", v.ID);
  ReadField(j, "name", v.Name);
  ReadField(j, "group", v.Group);
  ReadField(j, "power", v.Power);
  ReadField(j, "wu", v.Wu);
}

void to_json(ordered_json& j, const WuPlayerStats& v) {
  j = ordered_json::object();
  j["player_name"] = v.PlayerName;
  j["group_name"] = v.GroupName;
  j["wu"] = v.Wu;
}

void from_json(const ordered_json& j, WuPlayerStats& v) {
  if (!j.is_object()) return;
  ReadField(j, "player_name", v.PlayerName);
  ReadField(j, "group_name", v.GroupName);
  ReadField(j, "wu", v.Wu);
}

void to_json(ordered_json& j, const WuStatsByGroup& v) {
  j = ordered_json::object();
  j["group_name"] = v.GroupName;
  j["member_count"] = v.MemberCount;
  j["total_wu"] = v.TotalWu;
  j["average_wu"] = v.AverageWu;
  j["zero_wu_count"] = v.ZeroWuCount;
  j["players"] = v.Players;
}

void from_json(const ordered_json& j, WuStatsByGroup& v) {
  if (!j.is_object()) return;
  ReadField(j, "group_name", v.GroupName);
  ReadField(j, "member_count", v.MemberCount);
  ReadField(j, "total_wu", v.TotalWu);
  ReadField(j, "average_wu", v.AverageWu);
  ReadField(j, "zero_wu_count", v.ZeroWuCount);
  ReadField(j, "players", v.Players);
}

}  // namespace model
