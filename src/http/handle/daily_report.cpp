#include "service/daily_report.h"

#include "common/log.h"
#include "http/handle/routes.h"
#include "http/list_reply.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "model/task_records.h"
#include "service/daily_report_store.h"
#include "sql/orm/json.h"

// The daily reports of the bound game database: list, one report, its text, today's on demand, deletion.
namespace http::handle::daily_report {
namespace {
void GetDailyReportList(Context& c, sql::DB& db);
void GetDailyReport(Context& c, sql::DB& db);
void GetDailyReportText(Context& c, sql::DB& db);
void GenerateTodayReport(Context& c, sql::DB& db);
void DeleteDailyReport(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("daily-report/list", middleware::WithGameDB(GetDailyReportList));
  g.signed_in_db.GET("daily-report/:date", middleware::WithGameDB(GetDailyReport));
  g.signed_in_db.GET("daily-report/:date/text", middleware::WithGameDB(GetDailyReportText));
  g.admin_db.POST("daily-report/generate", middleware::WithGameDB(GenerateTodayReport));
  g.admin_db.DELETE("daily-report/:date", middleware::WithGameDB(DeleteDailyReport));
}

namespace {

using nlohmann::ordered_json;

constexpr const char* kBadDate = "日期参数错误";
constexpr const char* kNotFound = "未找到该日期的报告";

// The report of the path's date; false when the reply is already written.
bool FindReport(Context& c, sql::DB& db, model::DailyReport& out) {
  const std::string date = c.Param("date");
  if (date.empty()) {
    ReplyError(c, 400, kBadDate);
    return false;
  }
  auto found = service::FindDailyReport(db, date);
  if (!found) {
    ReplyError(c, 404, kNotFound);
    return false;
  }
  out = std::move(*found);
  return true;
}

void GetDailyReportList(Context& c, sql::DB& db) {
  const Paging p = QueryPaging(c, {.default_size = 20, .min_size = 1, .max_size = 100});
  const int64_t total = service::CountDailyReports(db);
  ReplyVisited<model::DailyReport>(
      c, {{"list", nullptr}, {"total", total}, {"page", p.page}, {"page_size", p.page_size}},
      [&](const auto& fn) { return service::VisitDailyReports(db, p.Offset(), p.page_size, fn); });
}

void GetDailyReport(Context& c, sql::DB& db) {
  model::DailyReport r;
  if (!FindReport(c, db, r)) return;
  auto content = service::ParseReportContent(r.Content);
  if (!content) return ReplyError(c, 500, "解析报告内容失败");
  Response{200, "", ordered_json{{"report", sql::orm::ToJSON(r)}, {"content", content->ToJSON()}}}.Success(c);
}

void GetDailyReportText(Context& c, sql::DB& db) {
  model::DailyReport r;
  if (!FindReport(c, db, r)) return;
  auto text = service::GenerateTextReport(r);
  if (!text) return ReplyError(c, 500, "生成文本报告失败: " + text.error().message());
  Response{200, "", ordered_json{{"date", r.Date}, {"text", *text}}}.Success(c);
}

void GenerateTodayReport(Context& c, sql::DB& db) {
  auto service = service::NewDailyReportService();
  if (auto st = service->GenerateDailyReport(db.shared_from_this(), "manual", service->GetTodayDate()); !st) {
    return ReplyError(c, 500, "创建报告失败: " + st.error().message());
  }
  Response{200, "报告生成成功", nullptr}.Success(c);
}

void DeleteDailyReport(Context& c, sql::DB& db) {
  const std::string date = c.Param("date");
  if (date.empty()) return ReplyError(c, 400, kBadDate);
  auto deleted = service::DeleteDailyReport(db, date);
  if (!deleted) return ReplyError(c, 500, "删除报告失败: " + deleted.error().message());
  if (*deleted == 0) return ReplyError(c, 404, kNotFound);
  LOGF("[API] 删除每日报告: {}", date);
  Response{200, "删除成功", *deleted}.Success(c);
}

}  // namespace
}  // namespace http::handle::daily_report
