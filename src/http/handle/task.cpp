#include "http/handle/task.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "http/handle/routes.h"
#include "http/list_reply.h"
#include "http/middleware/auth.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/multipart.h"
#include "http/params.h"
#include "http/record_json.h"
#include "http/response.h"
#include "model/city_xian.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/task.h"

// Attendance tasks: creation, the views, the reports of a task with its attendance, leave, deletion.
namespace http::handle::task {
namespace {
void CreateTask(Context& c, sql::DB& db);
void StatisticsReport(Context& c, sql::DB& db);
void SetTaskUserLeave(Context& c, sql::DB& db);
void DelTask(Context& c, sql::DB& db);
void DelTaskReport(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.admin_db.POST("createTask", middleware::WithGameDB(CreateTask));
  g.signed_in_db.Any("getTaskList", middleware::WithGameDB(GetTaskList));
  g.signed_in_db.Any("getTask/:tid", middleware::WithGameDB(GetTask));
  g.signed_in_db.Any("getReportNumByTaskId/:tid", middleware::WithGameDB(GetReportNumByTaskId));
  g.admin_db.Any("deleteTask/:tid", middleware::WithGameDB(DelTask));
  g.admin_db.Any("deleteTaskReport/:tid", middleware::WithGameDB(DelTaskReport));
  g.signed_in_db.Any("getTaskReportList/:tid", middleware::WithGameDB(GetTaskReportList));
  g.signed_in_db.Any("statisticsReport/:tid", middleware::WithGameDB(StatisticsReport));
  g.admin_db.POST("task/:tid/leave", middleware::WithGameDB(SetTaskUserLeave));
  g.signed_in_db.GET("task/:tid/export", middleware::WithGameDB(ExportTaskDetailExcel));
}

std::optional<model::Task> LoadTask(Context& c, sql::Executor& db, TaskRead read) {
  const auto tid = common::ReadInt64(c.Param("tid"));
  if (!tid) {
    ReplyError(c, 400, "任务ID错误");
    return std::nullopt;
  }
  auto task = read == TaskRead::kWhole ? service::FindTask(db, *tid) : service::FindTaskWithoutMembers(db, *tid);
  if (!task) {
    ReplyError(c, 404, "任务不存在");
    return std::nullopt;
  }
  return std::move(*task);
}

namespace {

using nlohmann::ordered_json;

// A leave reason is bounded like a ledger reason, in characters, so that every engine keeps the same texts.
constexpr size_t kMaxLeaveReasonChars = 255;
constexpr PagingRule kTaskReportPaging{.default_size = 100, .min_size = 1, .max_size = 500};

bool IsAdmin(const Context& c) {
  const auto* role = c.GetAs<std::string>(middleware::kCtxRole);
  return role && *role == middleware::kRoleAdmin;
}

void AddPlace(ordered_json& view, int64_t pos) {
  const model::CityXian* city = pos > 0 ? model::FindCityByPos(pos) : nullptr;
  if (!city) return;
  auto put = [&view](const char* key, const auto& v) {
    if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) {
      if (!v.empty()) view[key] = v;
    } else if (v != 0) {
      view[key] = v;
    }
  };
  put("city_id", city->ID);
  put("city_name", city->Name);
  put("jun_id", city->JunID);
  put("jun_name", city->JunName);
  put("region_id", city->RegionID);
  put("region_name", city->RegionName);
  put("city_label", model::CityLabel(*city));
}

ordered_json TaskView(const model::Task& task) {
  ordered_json view = ToJSON(task);
  AddPlace(view, task.Pos);
  return view;
}

// TaskView's compact text, written without building the member list's JSON first.
std::string TaskViewText(const model::Task& task) {
  std::string out;
  AppendRecordJSON(model::Task::Descriptor(), &task, out);
  ordered_json place = ordered_json::object();
  AddPlace(place, task.Pos);
  if (place.empty()) return out;
  out.pop_back();  // the record's closing brace
  for (const auto& [key, value] : place.items()) {
    out += ',';
    common::AppendJSONString(out, key);
    out += ':';
    common::AppendJSON(out, value);
  }
  out += '}';
  return out;
}

std::string PlaceLabel(int64_t pos) {
  const model::CityXian* city = pos > 0 ? model::FindCityByPos(pos) : nullptr;
  return city ? model::CityLabel(*city) : "";
}

// Every value of a repeated form field, url-encoded or multipart.
std::vector<std::string> FormValuesOf(Context& c, std::string_view key) {
  const Values& form = MultipartBoundary(c.Header("Content-Type")) ? MultipartFormValues(c) : c.FormValues();
  const auto* all = form.All(key);
  return all ? *all : std::vector<std::string>{};
}

// A bound of the task's time window: blank or "0" is open; an integer, or a decimal truncated toward zero;
// never negative. Decimals beyond the 64-bit range are refused rather than wrapped.
std::optional<int64_t> parseOptionalUnixTime(std::string_view raw) {
  const std::string text = common::TrimSpace(raw);
  if (text.empty() || text == "0") return 0;
  std::optional<int64_t> v = common::ReadInt64(text);
  if (!v) {
    constexpr double kLimit = 9.2e18;
    const auto f = common::ReadFloat64(text);
    if (!f || std::fabs(*f) >= kLimit) return std::nullopt;
    v = static_cast<int64_t>(std::trunc(*f));
  }
  if (*v < 0) return std::nullopt;
  return v;
}

void CreateTask(Context& c, sql::DB& db) {
  service::TaskDraft draft;
  draft.name = PostFormValue(c, "taskname").value_or("");
  draft.targets = FormValuesOf(c, "targetgroup");
  draft.pos = model::ToTaskPos(FormValuesOf(c, "taskpos"));
  if (draft.pos == 0) return ReplyError(c, 400, "任务坐标格式错误");
  const auto start = parseOptionalUnixTime(PostFormValue(c, "tasktime").value_or(""));
  if (!start) return ReplyError(c, 400, "任务开始时间格式错误");
  const auto end = parseOptionalUnixTime(PostFormValue(c, "taskendtime").value_or(""));
  if (!end) return ReplyError(c, 400, "任务结束时间格式错误");
  if (*start > 0 && *end > 0 && *end < *start) return ReplyError(c, 400, "结束时间不能早于开始时间");
  draft.time = *start;
  draft.end_time = *end;

  auto task = service::CreateTask(db, draft, common::NowUnix());
  if (!task && task.error().Is(common::ErrorKind::kInvalidInput)) return ReplyError(c, 400, "创建出错:目标人数为0");
  if (!task) return Response{500, "创建失败", task.error().message()}.Error(c);
  Response{200, "创建成功", ordered_json{{"id", task->Id}, {"rows", 1}}}.Success(c);
}

// The recount of a task read just before; one deleted meanwhile is answered as one never there.
std::optional<model::Task> RecountTask(Context& c, sql::DB& db, int64_t id) {
  auto fresh = service::RefreshTaskAttendance(db, id);
  if (fresh) return std::move(*fresh);
  if (fresh.error().Is(common::ErrorKind::kNotFound)) {
    ReplyError(c, 404, "任务不存在");
  } else {
    ReplyError(c, 500, "统计考勤数据失败: " + fresh.error().message());
  }
  return std::nullopt;
}

// The refresh=1 step of the task views: administrators recount first, everyone else is refused.
std::optional<model::Task> Refreshed(Context& c, sql::DB& db, model::Task task, const char* refused) {
  if (c.Query("refresh") != "1") return task;
  if (!IsAdmin(c)) {
    ReplyError(c, 403, refused);
    return std::nullopt;
  }
  auto fresh = RecountTask(c, db, task.Id);
  if (!fresh) return std::nullopt;
  return std::move(*fresh);
}

void ShowTask(Context& c, sql::DB& db, const char* refused) {
  const bool recount = c.Query("refresh") == "1" && IsAdmin(c);
  auto task = LoadTask(c, db, recount ? TaskRead::kWithoutMembers : TaskRead::kWhole);
  if (!task) return;
  auto shown = Refreshed(c, db, std::move(*task), refused);
  if (!shown) return;
  ReplyDataText(c, TaskViewText(*shown));
}

void StatisticsReport(Context& c, sql::DB& db) { ShowTask(c, db, "普通用户仅可查看统计"); }

void SetTaskUserLeave(Context& c, sql::DB& db) {
  const auto tid = common::ReadInt64(c.Param("tid"));
  if (!tid) return ReplyError(c, 400, "任务ID错误");
  const auto user_id = common::ReadInt64(FormOrQuery(c, "user_id"));
  if (!user_id || *user_id < 1) return ReplyError(c, 400, "成员ID错误");
  const std::string flag = common::ToLower(FormOrQuery(c, "is_leave"));
  const bool is_leave = flag != "0" && flag != "no" && flag != "off" && flag != "false";
  const std::string reason =
      firstNonEmpty(common::TrimSpace(PostFormValue(c, "reason").value_or("")), common::TrimSpace(c.Query("reason")));
  if (is_leave && common::CountCodePoints(reason) > kMaxLeaveReasonChars) {
    return ReplyError(c, 400, "请假原因过长，最多 " + std::to_string(kMaxLeaveReasonChars) + " 个字符");
  }

  auto saved = service::SetTaskUserLeave(db, *tid, {*user_id, is_leave, reason, common::NowUnix()});
  if (!saved) {
    switch (saved.error().kind) {
      case service::LeaveFailure::kNoTask:
        return ReplyError(c, 404, "任务不存在");
      case service::LeaveFailure::kNoMembers:
        return ReplyError(c, 404, "任务成员不存在");
      case service::LeaveFailure::kNotMember:
        return ReplyError(c, 404, "成员不在该任务中");
      case service::LeaveFailure::kStore:
        return ReplyError(c, 500, "保存请假状态失败: " + saved.error().error.message());
    }
  }
  Response{
      200, "保存成功",
      ordered_json{
          {"task_id", *tid}, {"user_id", *user_id}, {"is_leave", is_leave}, {"leave_user_num", saved->LeaveUserNum}}}
      .Success(c);
}

void DelTask(Context& c, sql::DB& db) {
  auto task = LoadTask(c, db, TaskRead::kWithoutMembers);
  if (!task) return;
  auto deleted = service::DeleteTask(db, *task);
  if (!deleted) return Response{500, "删除失败", deleted.error().message()}.Error(c);
  if (deleted->tasks == 0) return ReplyError(c, 500, "删除失败");
  LOGF("删除任务成功: ID={}, Name={}, Pos={}, 删除战报: {} 条, 删除详细战报: {} 条", task->Id, task->Name, task->Pos,
       deleted->reports, deleted->battle_reports);
  Response{200, "删除成功", deleted->tasks}.Success(c);
}

void DelTaskReport(Context& c, sql::DB& db) {
  auto task = LoadTask(c, db, TaskRead::kWithoutMembers);
  if (!task) return;
  auto n = service::DeleteTaskReports(db, *task);
  if (!n) return ReplyError(c, 500, "删除战报失败: " + n.error().message());
  Response{200, "删除成功", *n}.Success(c);
}

}  // namespace

void GetTaskList(Context& c, sql::DB& db) {
  ordered_json list = ordered_json::array();
  for (const auto& t : service::ListTasks(db)) list.push_back(TaskView(t));
  Response{200, "", std::move(list)}.Success(c);
}

void GetTask(Context& c, sql::DB& db) { ShowTask(c, db, "普通用户仅可查看任务"); }

void GetReportNumByTaskId(Context& c, sql::DB& db) {
  auto task = LoadTask(c, db, TaskRead::kWithoutMembers);
  if (!task) return;
  const int64_t count = service::CountTaskReports(db, *task);
  Response{200, "", ordered_json{{"count", count}}}.Success(c);
}

void GetTaskReportList(Context& c, sql::DB& db) {
  const bool recount = IsAdmin(c);
  auto task = LoadTask(c, db, recount ? TaskRead::kWithoutMembers : TaskRead::kWhole);
  if (!task) return;
  const Paging paging = QueryPaging(c, kTaskReportPaging);
  const std::string attack_name = common::TrimSpace(c.Query("attack_name"));
  if (recount) {
    auto fresh = RecountTask(c, db, task->Id);
    if (!fresh) return;
    task = std::move(*fresh);
  }
  const service::ReportPage page =
      service::NewestTaskReports(db, *task, attack_name, paging.page_size, paging.Offset());
  const ordered_json data{
      {"list", nullptr},
      {"total", page.total},
      {"page", paging.page},
      {"page_size", paging.page_size},
      {"task_name", task->Name},
      {"task_pos", task->Pos},
      {"city_label", PlaceLabel(task->Pos)},
      {"total_users", task->TargetUserNum},
      {"attended_users", task->CompleteUserNum},
      {"not_attended_users", std::max<int64_t>(0, task->TargetUserNum - task->CompleteUserNum - task->LeaveUserNum)},
      {"leave_users", task->LeaveUserNum},
  };
  // The member list, the bulk of the head, is written as text, not built as a JSON value first.
  std::string user_list = "\"user_list\":";
  model::AppendUserListJSON(task->UserList, user_list);
  ListReply reply(c, data, user_list);
  for (const auto& r : page.rows) reply.AddRecord(r);
  reply.Finish();
}

}  // namespace http::handle::task
