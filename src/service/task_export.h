#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/task_records.h"
#include "sql/db.h"

// The figures of the task workbook. Its counting rule differs from the task's own: a member on leave counts as
// on leave even when reports show them fighting.
namespace service {

enum class ExportState { kDone, kLeave, kAbsent };  // also the order of the member rows within a group

struct ExportMember {
  model::TaskUserList entry;
  std::string group;  // trimmed, "未分组" when empty
  ExportState state = ExportState::kAbsent;
};

struct ExportCounts {
  int64_t total = 0;
  int64_t done = 0;
  int64_t leave = 0;
  int64_t absent = 0;
};

struct ExportGroup {
  std::string name;
  ExportCounts counts;  // absent counted member by member
  int64_t atk_num = 0;
  int64_t dis_num = 0;
  int64_t atk_team_num = 0;
  int64_t dis_team_num = 0;
};

struct TaskExportSheet {
  std::vector<ExportMember> members;  // by group, state, then name (bytes); ties keep member id order
  std::vector<ExportGroup> groups;    // by name (bytes)
  ExportCounts overview;              // total is the target: target_user_num, or the list size when that is 0
};

TaskExportSheet BuildTaskExportSheet(const model::Task& task);

// The columns of one siege report that the workbook shows.
struct ExportReport {
  std::string attack_name, attack_union_name, defend_name, defend_union_name, wid_name;
  int64_t time = 0, wid = 0, result = 0, garrison = 0;
  int64_t attack_hp = 0, defend_hp = 0, attacker_gongxun = 0, defender_gongxun = 0, battle_id = 0;
};

// At most limit reports of the task, oldest first.
common::Result<std::vector<ExportReport>> TaskExportReports(sql::Executor& db, const model::Task& task, int64_t limit);

}  // namespace service
