#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "model/task_records.h"
#include "sql/db.h"

// The stored daily reports of a game database, as the report routes read and delete them.
namespace service {

// How many reports are stored; 0 when the count fails.
int64_t CountDailyReports(sql::Executor& db);
// One page of the reports, the latest date first, handed to fn one at a time.
common::Status VisitDailyReports(sql::Executor& db, int64_t offset, int64_t limit,
                                 const std::function<void(const model::DailyReport&)>& fn);
// The report of a date; an error when there is none or the read fails.
common::Result<model::DailyReport> FindDailyReport(sql::Executor& db, const std::string& date);
// Deletes the report of a date; the number of rows deleted.
common::Result<int64_t> DeleteDailyReport(sql::Executor& db, const std::string& date);

}  // namespace service
