#include "service/task.h"

#include <array>
#include <charconv>
#include <functional>
#include <mutex>

#include "common/log.h"
#include "model/game_records.h"
#include "sql/like.h"
#include "sql/orm/orm.h"
#include "sql/orm/select.h"

namespace service {
namespace {

namespace orm = sql::orm;
using model::Task;

// Writers of one task take the same one of these, so a recount and a leave marking never interleave.
constexpr size_t kTaskLockStripes = 64;

std::mutex& TaskLock(const sql::DB& db, int64_t task_id) {
  static std::array<std::mutex, kTaskLockStripes> stripes;
  const size_t h = std::hash<std::string>{}(db.Describe()) ^ (std::hash<int64_t>{}(task_id)*0x9e3779b97f4a7c15ULL);
  return stripes[h % kTaskLockStripes];
}

// The task read for a change: on MySQL the row is locked first, so a plain read after it sees the last commit.
common::Result<Task> ReadTaskForUpdate(sql::Executor& tx, int64_t task_id) {
  if (tx.IsMySQL()) {
    auto locked = tx.Raw("SELECT `id` FROM `task` WHERE `id` = ? FOR UPDATE", {task_id});
    if (!locked) return common::Fail(locked.error());
  }
  return orm::First<Task>(tx, orm::Query().Eq("id", task_id));
}

// MySQL's default collation ignores case and trailing blanks; hex text keeps every byte apart.
std::string NameExpr(const sql::Executor& db) { return db.IsMySQL() ? "HEX(`attack_name`)" : "`attack_name`"; }

std::string FromHex(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    unsigned v = 0;
    std::from_chars(hex.data() + i, hex.data() + i + 2, v, 16);
    out.push_back(static_cast<char>(v));
  }
  return out;
}

constexpr int64_t kAttack = 0;
constexpr int64_t kGarrison = 1;

}  // namespace

sql::orm::Query TaskReportQuery(const model::Task& task) {
  orm::Query q;
  q.Eq("wid", task.Pos);
  if (task.Time > 0) q.Where("`time` >= ?", {task.Time});
  if (task.EndTime > 0) q.Where("`time` <= ?", {task.EndTime});
  return q;
}

common::Result<model::Task> FindTask(sql::Executor& db, int64_t id) {
  return orm::First<Task>(db, orm::Query().Eq("id", id));
}

common::Result<model::Task> FindTaskWithoutMembers(sql::Executor& db, int64_t id) {
  auto found = orm::FindWithout<Task>(db, orm::Query().Eq("id", id).Limit(1), {"user_list"});
  if (!found) return common::Fail(found.error());
  if (found->empty()) return common::Fail(orm::kRecordNotFound, common::ErrorKind::kNotFound);
  return std::move(found->front());
}

int64_t CountTaskReports(sql::Executor& db, const model::Task& task) { return CountReports(db, TaskReportQuery(task)); }

common::Result<int64_t> DeleteTaskReports(sql::Executor& db, const model::Task& task) {
  return orm::Delete<model::Report>(db, orm::Query().Eq("wid", task.Pos));
}

common::Result<model::Task> CreateTask(sql::Executor& db, const TaskDraft& draft, int64_t now) {
  std::vector<sql::Value> groups(draft.targets.begin(), draft.targets.end());
  auto members = orm::Find<model::TeamUser>(db, orm::Query().In("group", groups));
  if (!members) {
    LOGF("[task] read target members failed: {}", members.error().message());
    members = std::vector<model::TeamUser>{};
  }
  if (members->empty()) return common::Fail("目标人数为0", common::ErrorKind::kInvalidInput);

  Task task;
  task.Name = draft.name;
  task.Time = draft.time;
  task.EndTime = draft.end_time;
  task.Pos = draft.pos;
  task.Target = draft.targets;
  for (const auto& m : *members) {
    model::TaskUserList& entry = task.UserList[m.Id];
    entry.Id = m.Id;
    entry.Name = m.Name;
    entry.Group = m.Group;
  }
  task.TargetUserNum = static_cast<int64_t>(task.UserList.size());
  task.CreatedAt = now;
  if (auto st = orm::Insert(db, task); !st) return common::Fail(st.error());
  return task;
}

int64_t CountReports(sql::Executor& db, const sql::orm::Query& q) {
  auto n = orm::Count<model::Report>(db, q);
  if (n) return *n;
  LOGF("[task] count reports failed: {}", n.error().message());
  return 0;
}

ReportPage NewestReports(sql::Executor& db, sql::orm::Query q, int64_t limit, int64_t offset) {
  ReportPage page;
  page.total = CountReports(db, q);
  q.Order("`time` DESC").Limit(limit).Offset(offset);
  auto rows = orm::Find<model::Report>(db, q);
  if (rows) {
    page.rows = std::move(*rows);
  } else {
    LOGF("[task] read reports failed: {}", rows.error().message());
  }
  return page;
}

ReportPage NewestTaskReports(sql::Executor& db, const model::Task& task, const std::string& attack_name,
                             int64_t limit, int64_t offset) {
  orm::Query q = TaskReportQuery(task);
  if (!attack_name.empty()) q.Where(sql::Like("`attack_name`"), {sql::LikeContains(attack_name)});
  return NewestReports(db, std::move(q), limit, offset);
}

std::vector<model::Task> ListTasks(sql::Executor& db) {
  // The member lists are most of a task's bytes and the list shows none of them.
  auto tasks = orm::FindWithout<Task>(db, orm::Query().Order("`id` DESC"), {"user_list"});
  if (!tasks) {
    LOGF("[task] list tasks failed: {}", tasks.error().message());
    return {};
  }
  return std::move(*tasks);
}

common::Result<DeletedTask> DeleteTask(sql::DB& db, const model::Task& task) {
  DeletedTask out;
  auto st = db.Transaction([&](sql::Executor& tx) -> common::Status {
    auto reports = orm::Delete<model::Report>(tx, orm::Query().Eq("wid", task.Pos));
    if (!reports) {
      LOGF("删除任务关联战报失败: {}", reports.error().message());
      return common::Fail(reports.error());
    }
    auto battles = orm::Delete<model::BattleReport>(tx, orm::Query().Eq("wid", std::to_string(task.Pos)));
    if (!battles) {
      LOGF("删除任务关联详细战报失败: {}", battles.error().message());
      return common::Fail(battles.error());
    }
    auto tasks = orm::Delete<Task>(tx, orm::Query().Eq("id", task.Id));
    if (!tasks) return common::Fail(tasks.error());
    out = {*reports, *battles, *tasks};
    // Someone else deleted the task meanwhile: keep its reports as they were.
    if (*tasks == 0) return common::Fail(orm::kRecordNotFound, common::ErrorKind::kNotFound);
    return common::Ok();
  });
  if (!st && st.error().Is(common::ErrorKind::kNotFound)) return DeletedTask{};
  if (!st) return common::Fail(st.error());
  return out;
}

common::Result<CountsByName> CountReportsByName(sql::Executor& db, const model::Task& task) {
  const orm::Query q = TaskReportQuery(task);
  const std::string name = NameExpr(db);
  const std::string text = "SELECT " + name + ", `garrison`, COUNT(*), COUNT(DISTINCT `attack_base_heroid`) FROM " +
                           sql::QuoteIdent(model::Report::Descriptor().name()) + " WHERE " + q.where() +
                           " AND `garrison` IN (0, 1) GROUP BY " + name + ", `garrison`";
  auto rows = db.Raw(text, q.args());
  if (!rows) return common::Fail(rows.error());
  CountsByName out;
  for (const auto& row : rows->rows) {
    MemberCounts& c = out[db.IsMySQL() ? FromHex(row[0].AsText()) : row[0].AsText()];
    if (row[1].AsInt() == kAttack) {
      c.atk_num = row[2].AsInt();
      c.atk_team_num = row[3].AsInt();
    } else if (row[1].AsInt() == kGarrison) {
      c.dis_num = row[2].AsInt();
      c.dis_team_num = row[3].AsInt();
    }
  }
  return out;
}

int64_t CountOnLeave(const model::Task& task) {
  int64_t n = 0;
  for (const auto& [id, u] : task.UserList) {
    if (u.IsLeave && u.AtkNum == 0 && u.DisNum == 0) ++n;
  }
  return n;
}

bool ApplyAttendance(model::Task& task, const CountsByName& counts) {
  bool changed = false;
  auto set = [&changed](int64_t& field, int64_t value) {
    changed |= field != value;
    field = value;
  };
  int64_t complete = 0;
  for (auto& [id, u] : task.UserList) {
    const auto it = counts.find(u.Name);
    const MemberCounts c = it == counts.end() ? MemberCounts{} : it->second;
    set(u.AtkNum, c.atk_num);
    set(u.DisNum, c.dis_num);
    set(u.AtkTeamNum, c.atk_team_num);
    set(u.DisTeamNum, c.dis_team_num);
    if (u.AtkNum > 0 || u.DisNum > 0) ++complete;
  }
  set(task.CompleteUserNum, complete);
  set(task.LeaveUserNum, CountOnLeave(task));
  set(task.Status,
      task.TargetUserNum > 0 && task.CompleteUserNum >= task.TargetUserNum - task.LeaveUserNum ? 1 : 0);
  return changed;
}

common::Result<model::Task> RefreshTaskAttendance(sql::DB& db, int64_t task_id) {
  std::lock_guard lock(TaskLock(db, task_id));
  Task saved;
  auto st = db.Transaction([&](sql::Executor& tx) -> common::Status {
    auto task = ReadTaskForUpdate(tx, task_id);
    if (!task) return common::Fail(task.error());
    auto counts = CountReportsByName(tx, *task);
    if (!counts) return common::Fail(counts.error());
    // Most recounts find what the last one saved: rewriting the whole member list then changes nothing.
    if (ApplyAttendance(*task, *counts)) {
      if (auto st = orm::Save(tx, *task); !st) return st;
    }
    saved = std::move(*task);
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return saved;
}

std::expected<model::Task, LeaveError> SetTaskUserLeave(sql::DB& db, int64_t task_id, const LeaveMark& mark) {
  std::lock_guard lock(TaskLock(db, task_id));
  Task saved;
  std::optional<LeaveError> refused;
  auto refuse = [&](LeaveFailure kind, std::string message) {
    refused = LeaveError{kind, common::Error(message)};
    return common::Fail(std::move(message));
  };
  auto st = db.Transaction([&](sql::Executor& tx) -> common::Status {
    auto task = ReadTaskForUpdate(tx, task_id);
    if (!task) return refuse(LeaveFailure::kNoTask, task.error().message());
    if (task->UserList.empty()) return refuse(LeaveFailure::kNoMembers, "no member list");
    const auto it = task->UserList.find(mark.user_id);
    if (it == task->UserList.end()) return refuse(LeaveFailure::kNotMember, "not a member");
    it->second.IsLeave = mark.is_leave;
    it->second.LeaveReason = mark.is_leave ? mark.reason : "";
    it->second.LeaveTime = mark.is_leave ? mark.now : 0;
    task->LeaveUserNum = CountOnLeave(*task);
    if (auto st = orm::Save(tx, *task); !st) return st;
    saved = std::move(*task);
    return common::Ok();
  });
  if (refused) return std::unexpected(*refused);
  if (!st) return std::unexpected(LeaveError{LeaveFailure::kStore, st.error()});
  return saved;
}

std::vector<model::TaskUserList> AttendanceRows(const model::Task& task) {
  std::vector<model::TaskUserList> rows;
  rows.reserve(task.UserList.size());
  for (const auto& [id, u] : task.UserList) rows.push_back(u);
  return rows;
}

}  // namespace service
