#pragma once
#include <cstdint>
#include <optional>

#include "service/task.h"
#include "sql/db.h"

// The captured siege reports as a list.
namespace service {

// One page of them newest first and their count, at one position when wid is set; as NewestReports.
ReportPage NewestReportsAt(sql::Executor& db, std::optional<int64_t> wid, int64_t limit, int64_t offset);

}  // namespace service
