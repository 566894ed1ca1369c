#include "model/daily_report_sections.h"

#include <nlohmann/json.hpp>

namespace model {
using nlohmann::ordered_json;

namespace {
template <class T>
void Read(const ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (it->is_number_integer()) {
      out = it->template get<int64_t>();
    } else if (it->is_number()) {
      out = static_cast<int64_t>(it->template get<double>());
    }
  } else {
    if (it->is_array()) out = it->template get<T>();
  }
}
}  // namespace

void to_json(ordered_json& j, const LandPlayerStats& v) {
  j = ordered_json::object();
  j["player_name"] = v.PlayerName;
  j["group_name"] = v.GroupName;
  j["count"] = v.Count;
  j["success_count"] = v.SuccessCount;
}

void from_json(const ordered_json& j, LandPlayerStats& v) {
  if (!j.is_object()) return;
  Read(j, "player_name", v.PlayerName);
  Read(j, "group_name", v.GroupName);
  Read(j, "count", v.Count);
  Read(j, "success_count", v.SuccessCount);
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
  Read(j, "group_name", v.GroupName);
  Read(j, "total_count", v.TotalCount);
  Read(j, "success_count", v.SuccessCount);
  Read(j, "fail_count", v.FailCount);
  Read(j, "players", v.Players);
}

void to_json(ordered_json& j, const MemberChangeItem& v) {
  j = ordered_json::object();
  j["name"] = v.Name;
  j["action_time"] = v.ActionTime;
  j["power"] = v.Power;
}

void from_json(const ordered_json& j, MemberChangeItem& v) {
  if (!j.is_object()) return;
  Read(j, "name", v.Name);
  Read(j, "action_time", v.ActionTime);
  Read(j, "power", v.Power);
}

void to_json(ordered_json& j, const MemberChangeInfo& v) {
  j = ordered_json::object();
  j["group_name"] = v.GroupName;
  j["join_list"] = v.JoinList;
  j["leave_list"] = v.LeaveList;
}

void from_json(const ordered_json& j, MemberChangeInfo& v) {
  if (!j.is_object()) return;
  Read(j, "group_name", v.GroupName);
  Read(j, "join_list", v.JoinList);
  Read(j, "leave_list", v.LeaveList);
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
  Read(j, "group_name", v.GroupName);
  Read(j, "total_members", v.TotalMembers);
  Read(j, "attended_members", v.AttendedMembers);
  Read(j, "atk_num", v.AtkNum);
  Read(j, "dis_num", v.DisNum);
}

void to_json(ordered_json& j, const TaskAttendanceInfo& v) {
  j = ordered_json::object();
  j["task_id"] = v.TaskID;
  j["task_name"] = v.TaskName;
  j["task_pos"] = v.TaskPos;
  j["group_stats"] = v.GroupStats;
}

void from_json(const ordered_json& j, TaskAttendanceInfo& v) {
  if (!j.is_object()) return;
  Read(j, "task_id", v.TaskID);
  Read(j, "task_name", v.TaskName);
  Read(j, "task_pos", v.TaskPos);
  Read(j, "group_stats", v.GroupStats);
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
  Read(j, "id", v.ID);
  Read(j, "name", v.Name);
  Read(j, "group", v.Group);
  Read(j, "power", v.Power);
  Read(j, "wu", v.Wu);
}

void to_json(ordered_json& j, const WuPlayerStats& v) {
  j = ordered_json::object();
  j["player_name"] = v.PlayerName;
  j["group_name"] = v.GroupName;
  j["wu"] = v.Wu;
}

void from_json(const ordered_json& j, WuPlayerStats& v) {
  if (!j.is_object()) return;
  Read(j, "player_name", v.PlayerName);
  Read(j, "group_name", v.GroupName);
  Read(j, "wu", v.Wu);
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
  Read(j, "group_name", v.GroupName);
  Read(j, "member_count", v.MemberCount);
  Read(j, "total_wu", v.TotalWu);
  Read(j, "average_wu", v.AverageWu);
  Read(j, "zero_wu_count", v.ZeroWuCount);
  Read(j, "players", v.Players);
}

}  // namespace model
