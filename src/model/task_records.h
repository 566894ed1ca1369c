#pragma once
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/orm/table.h"

// Records of what the system produces in a game database: tasks, daily reports, the points ledger
// and the ownership stamp.
namespace model {

// One member of a task's frozen member list; lives only inside Task::UserList.
struct TaskUserList {
  int64_t Id = 0;
  std::string Name;
  std::string Group{};
  int64_t AtkNum = 0;
  int64_t DisNum = 0;
  int64_t AtkTeamNum = 0;
  int64_t DisTeamNum = 0;
  bool IsLeave = false;
  std::string LeaveReason{};
  int64_t LeaveTime = 0;

  bool operator==(const TaskUserList&) const = default;
};

void to_json(nlohmann::ordered_json& j, const TaskUserList& u);
void from_json(const nlohmann::ordered_json& j, TaskUserList& u);
// A member list as replies and the stored form write it: an object keyed by member id.
nlohmann::ordered_json UserListJSON(const std::map<int64_t, TaskUserList>& m);
// Its compact text as common::AppendJSON writes it, appended to out.
void AppendUserListJSON(const std::map<int64_t, TaskUserList>& m, std::string& out);

// The attendance counts of one member of a stored member list.
struct TaskAttendance {
  int64_t Id = 0;
  int64_t AtkNum = 0;
  int64_t DisNum = 0;
  int64_t AtkTeamNum = 0;
  int64_t DisTeamNum = 0;
  bool IsLeave = false;

  bool operator==(const TaskAttendance&) const = default;
};

// Reads only the counts of a stored member list (the user_list text), by member id, exactly as the full
// decoding of Task::UserList would give them, without building the JSON document.
std::map<int64_t, TaskAttendance> ReadTaskAttendance(std::string_view text);

struct Task {
  int64_t Id = 0;
  int64_t Status = 0;
  std::string Name;
  int64_t Time = 0;
  int64_t EndTime = 0;
  int64_t Pos = 0;
  std::optional<std::vector<std::string>> Target;  // target groups; absent is NULL
  int64_t TargetUserNum = 0;
  int64_t CompleteUserNum = 0;
  int64_t LeaveUserNum = 0;
  std::map<int64_t, TaskUserList> UserList;  // by member id; empty is NULL
  int64_t CreatedAt = 0;

  static constexpr const char* TableName() { return "task"; }
  static const sql::orm::Table& Descriptor();
};

struct DailyReport {
  uint64_t ID = 0;
  std::string Date;
  std::string DBName;
  std::string Content;
  std::string LandStats;
  std::string MemberChanges;
  std::string TaskAttendance;
  std::string MemberList;
  std::string WuStats;
  sql::DateTime CreatedAt{};

  static constexpr const char* TableName() { return "daily_report"; }
  static const sql::orm::Table& Descriptor();
};

struct PointsLedger {
  int64_t ID = 0;
  int64_t PlayerID = 0;
  std::string PlayerName;
  std::string GroupName;
  int64_t DeltaTenths = 0;
  std::string Reason;
  std::string Source;
  std::string Category;
  std::string Operator;
  int64_t RelatedID = 0;
  bool Reversed = false;
  std::string SeasonKey;
  int64_t CreatedAt = 0;

  static constexpr const char* TableName() { return "points_ledger"; }
  static const sql::orm::Table& Descriptor();
};

struct SchemaMeta {
  std::string Key;
  std::string Value;
  int64_t UpdatedAt = 0;

  static constexpr const char* TableName() { return "schema_meta"; }
  static const sql::orm::Table& Descriptor();
};

// A coordinate pair ("x", "y") as a position number: x followed by y padded to four digits; 0 when
// the list does not hold exactly two decimal integers or the joined text is not a number.
int64_t ToTaskPos(const std::vector<std::string>& pos);

}  // namespace model
