#include "service/siege_report_list.h"

#include "sql/orm/query.h"

namespace service {

ReportPage NewestReportsAt(sql::Executor& db, std::optional<int64_t> wid, int64_t limit, int64_t offset) {
  sql::orm::Query q;
  if (wid) q.Eq("wid", *wid);
  return NewestReports(db, std::move(q), limit, offset);
}

}  // namespace service
