#pragma once
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/db.h"
#include "sql/orm/query.h"

// Attendance tasks of one game database: creation from the member table, the task's siege reports, deletion,
// the attendance recount and leave marking.
namespace service {

// What a new task is made of, as the caller read it.
struct TaskDraft {
  std::string name;
  int64_t time = 0;      // start, Unix seconds; 0 = open
  int64_t end_time = 0;  // end, Unix seconds; 0 = open
  int64_t pos = 0;
  std::vector<std::string> targets;  // target group names, as sent
};

// Copies the members of the target groups into a new task and inserts it. A draft whose groups hold nobody
// fails with ErrorKind::kInvalidInput and writes nothing.
common::Result<model::Task> CreateTask(sql::Executor& db, const TaskDraft& draft, int64_t now);

// The siege reports of a task: those at its position, inside its time window (both bounds inclusive, a bound
// of 0 or less open).
sql::orm::Query TaskReportQuery(const model::Task& task);

// The task with this id; any failure to read it, none found included, is an error.
common::Result<model::Task> FindTask(sql::Executor& db, int64_t id);
// The same without its member list (left empty), for views that show no member or recount them anyway.
common::Result<model::Task> FindTaskWithoutMembers(sql::Executor& db, int64_t id);
// The number of the task's siege reports; a failed count is logged and reads as 0.
int64_t CountTaskReports(sql::Executor& db, const model::Task& task);
// Deletes the siege reports at the task's position, whatever their time; returns how many went.
common::Result<int64_t> DeleteTaskReports(sql::Executor& db, const model::Task& task);

// The number of siege reports matching q; a failed count is logged and reads as 0.
int64_t CountReports(sql::Executor& db, const sql::orm::Query& q);

struct ReportPage {
  std::vector<model::Report> rows;
  int64_t total = 0;
};
// The count of the siege reports matching q and one page of them, newest first; a failed read is logged and
// reads as nothing.
ReportPage NewestReports(sql::Executor& db, sql::orm::Query q, int64_t limit, int64_t offset);
// The same for the task's siege reports whose attacker name contains attack_name (empty: every one).
ReportPage NewestTaskReports(sql::Executor& db, const model::Task& task, const std::string& attack_name,
                             int64_t limit, int64_t offset);

// Every task without its member list, highest id first; a failed read gives no task.
std::vector<model::Task> ListTasks(sql::Executor& db);

struct DeletedTask {
  int64_t reports = 0;
  int64_t battle_reports = 0;
  int64_t tasks = 0;
};
// Deletes the reports at the task's position (whatever their time), the battle reports whose position text is
// the plain position number, and the task, in one transaction: a failure leaves all three in place. No task
// row deleted is no error here, but nothing else stays deleted then either (tasks is 0).
common::Result<DeletedTask> DeleteTask(sql::DB& db, const model::Task& task);

// The per-member figures of one task from its reports: keyed by member name, as members are matched.
struct MemberCounts {
  int64_t atk_num = 0;
  int64_t dis_num = 0;
  int64_t atk_team_num = 0;
  int64_t dis_team_num = 0;
};

// Counts the task's reports per attacker name in one grouped statement; names compare byte for byte on both
// engines.
using CountsByName = std::map<std::string, MemberCounts>;
common::Result<CountsByName> CountReportsByName(sql::Executor& db, const model::Task& task);

// Puts the counts into the member entries and derives complete_user_num, leave_user_num and status; true when any
// of them changed.
bool ApplyAttendance(model::Task& task, const CountsByName& counts);
// leave_user_num from the stored counts: members on leave without a report.
int64_t CountOnLeave(const model::Task& task);

// Recounts one task from its reports and saves it; returns the task as saved. Serialised with the other
// writers of the same task (recounts and leave markings), and the task is read and saved in one transaction.
common::Result<model::Task> RefreshTaskAttendance(sql::DB& db, int64_t task_id);

enum class LeaveFailure { kNoTask, kNoMembers, kNotMember, kStore };
struct LeaveError {
  LeaveFailure kind = LeaveFailure::kStore;
  common::Error error;
};
struct LeaveMark {
  int64_t user_id = 0;
  bool is_leave = false;
  std::string reason{};  // already trimmed
  int64_t now = 0;
};
// Marks one member on leave or back, recounts leave_user_num from the stored counts and saves the task,
// serialised like RefreshTaskAttendance.
std::expected<model::Task, LeaveError> SetTaskUserLeave(sql::DB& db, int64_t task_id, const LeaveMark& mark);

// The member entries of a task in member id order: the rows of every attendance view and workbook.
std::vector<model::TaskUserList> AttendanceRows(const model::Task& task);

}  // namespace service
