#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/router.h"
#include "model/task_records.h"
#include "sql/db.h"

// Handlers of the attendance tasks that the share links serve as well; each is registered through
// middleware::WithGameDB.
namespace http::handle::task {

void GetTaskList(Context& c, sql::DB& db);
void GetTask(Context& c, sql::DB& db);
void GetReportNumByTaskId(Context& c, sql::DB& db);
void GetTaskReportList(Context& c, sql::DB& db);
// The task workbook download.
void ExportTaskDetailExcel(Context& c, sql::DB& db);
// Its report_limit: 5000 when unreadable or below 1, at most 20000.
int64_t TaskExportReportLimit(std::string_view text);

// The task named by :tid; on refusal (400 for an unreadable id, 404 for no such task) the reply is written and no
// task returned.
// kWithoutMembers leaves the member list out, for a view that shows none or recounts it anyway.
enum class TaskRead { kWhole, kWithoutMembers };
std::optional<model::Task> LoadTask(Context& c, sql::Executor& db, TaskRead read = TaskRead::kWhole);

}  // namespace http::handle::task

namespace http::handle::team {

void GetTeamGroup(Context& c, sql::DB& db);

}  // namespace http::handle::team
