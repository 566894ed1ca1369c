#include "service/daily_report_store.h"

#include "sql/orm/for_each.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

orm::Query OfDate(const std::string& date) { return orm::Query().Where("date = ?", {date}); }

}  // namespace

int64_t CountDailyReports(sql::Executor& db) { return orm::Count<model::DailyReport>(db).value_or(0); }

common::Status VisitDailyReports(sql::Executor& db, int64_t offset, int64_t limit,
                                 const std::function<void(const model::DailyReport&)>& fn) {
  return orm::ForEach<model::DailyReport>(db, model::DailyReport::Descriptor(),
                                          orm::Query().Order("date DESC").Limit(limit).Offset(offset), fn);
}

common::Result<model::DailyReport> FindDailyReport(sql::Executor& db, const std::string& date) {
  return orm::First<model::DailyReport>(db, OfDate(date));
}

common::Result<int64_t> DeleteDailyReport(sql::Executor& db, const std::string& date) {
  return orm::Delete<model::DailyReport>(db, OfDate(date));
}

}  // namespace service
