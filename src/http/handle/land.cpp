#include "common/log.h"
#include "common/number.h"
#include "common/timeutil.h"
#include "http/export_text.h"
#include "http/handle/routes.h"
#include "http/list_reply.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "http/sheet_row_batches.h"
#include "http/workbook.h"
#include "model/game_records.h"
#include "service/land_records.h"

// Land attacks of the members: a paged list, per-player statistics and the workbook download.
namespace http::handle::land {
namespace {
void GetLandRecords(Context& c, sql::DB& db);
void GetLandRecordsStats(Context& c, sql::DB& db);
void ExportLandRecordsExcel(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("land/records", middleware::WithGameDB(GetLandRecords));
  g.signed_in_db.GET("land/records/stats", middleware::WithGameDB(GetLandRecordsStats));
  g.signed_in_db.GET("land/records/export", middleware::WithGameDB(ExportLandRecordsExcel));
}

namespace {

using nlohmann::ordered_json;

constexpr const char* kExportFailed = "生成Excel失败";
constexpr const char* kSheetName = "翻地记录";
constexpr uint32_t kLandHeaderFill = 0xCCCCCC;

// The filters shared by the list and the download.
service::LandFilter LandFilters(const Context& c) {
  service::LandFilter f;
  f.only_members = c.GetQuery("only_members").value_or("1") == "1";
  f.player_name = c.Query("player_name");
  // Read leniently like every number of the API: a value that does not read counts as 0.
  if (const std::string ok = c.Query("is_success"); !ok.empty()) f.is_success = IntOr(ok, 0);
  f.group_name = c.Query("group_name");
  f.start_time = common::ReadInt64(c.Query("start_time"));
  f.end_time = common::ReadInt64(c.Query("end_time"));
  return f;
}

// Reads are not checked: a failed count shows 0 rows in all, a failed read an empty page.
void GetLandRecords(Context& c, sql::DB& db) {
  const Paging paging = UnboundedQueryPaging(c);
  const service::LandFilter f = LandFilters(c);
  const int64_t total = service::CountLandRecords(db, f).value_or(0);
  ReplyVisited<model::LandRecord>(c, {{"list", nullptr}, {"total", total}, {"page", paging.page}},
                                  [&](const service::LandRecordVisit& visit) {
                                    return service::ForEachLandRecord(db, f, paging.page_size, paging.Offset(), visit);
                                  });
}

void GetLandRecordsStats(Context& c, sql::DB& db) {
  auto rows = service::LandStatsByPlayer(db, c.Query("player_name"));
  ordered_json list = ordered_json::array();
  if (rows) {
    for (const auto& r : *rows) {
      list.push_back({{"player_id", r.player_id},
                      {"player_name", r.player_name},
                      {"total_count", r.total_count},
                      {"success_count", r.success_count},
                      {"fail_count", r.fail_count}});
    }
  }
  Response{200, "", ordered_json{{"list", std::move(list)}}}.Success(c);
}

void PutLandRow(SheetRows& out, int64_t row, const model::LandRecord& r) {
  out.Text(row, 0, r.PlayerName);
  out.Text(row, 1, splitPos(r.LandPos));
  out.Text(row, 2, r.LandName);
  out.Number(row, 3, static_cast<double>(r.LandLevel));
  out.Text(row, 4, r.IsSuccess == 1 ? "成功" : "失败");
  out.Text(row, 5, r.DefenderName);
  out.Text(row, 6, common::FormatDateTime(r.AttackTime));
}

void ExportLandRecordsExcel(Context& c, sql::DB& db) {
  const service::LandFilter f = LandFilters(c);
  if (auto n = service::CountLandRecords(db, f); n && *n > kSheetMaxRecords) return ReplyTooManyRecords(c, *n);
  auto wb = Workbook::Create(true);
  if (!wb) {
    LOGF("[land-export] {}", wb.error().message());
    return ReplyError(c, 500, kExportFailed);
  }
  const std::string group = c.Query("group_name");
  const std::string sheet = ensureExcelSheet(**wb, group.empty() ? kSheetName : group + "-" + kSheetName, kSheetName);
  writeStyledHeaderRow(**wb, sheet, {"玩家名称", "土地位置", "土地名称", "土地等级", "结果", "防守方", "时间"},
                       kLandHeaderFill);
  // Written as sheet XML in batches aside while the reading goes on: the library would write them cell by cell on
  // this thread, to a file that it zips once more when the workbook closes.
  SheetRowBatches<model::LandRecord> rows(PutLandRow);
  auto read = service::ForEachLandSheetRecord(db, f, [&](const model::LandRecord& r) { rows.Add(r); });
  if (!rows.Fits()) return ReplyTooManyRecords(c, rows.Count());  // rows arrived after the count
  if (!read && rows.Count() > 0) {                                // a read cut short must not pass for the whole list
    LOGF("[land-export] reading land records failed after {} rows: {}", rows.Count(), read.error().message());
    return ReplyError(c, 500, kExportFailed);
  }
  setExcelColWidths(**wb, sheet, {15, 12, 20, 10, 8, 15, 20});
  if (auto st = rows.SpliceInto(**wb, sheet); !st) {
    LOGF("[land-export] {}", st.error().message());
    return ReplyError(c, 500, kExportFailed);
  }
  auto bytes = (*wb)->Bytes();
  if (!bytes) {
    LOGF("[land-export] {}", bytes.error().message());
    return ReplyError(c, 500, kExportFailed);
  }
  writeExcelAttachment(c, std::string("翻地记录_") + ExportStamp(common::NowUnix()) + ".xlsx", std::move(*bytes));
}

}  // namespace
}  // namespace http::handle::land
