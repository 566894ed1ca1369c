#include <fmt/format.h>

#include <memory>
#include <vector>

#include "common/log.h"
#include "common/zlib.h"
#include "global/global.h"
#include "model/game_records.h"
#include "parse/json_fields.h"
#include "parse/parsers.h"
#include "sql/orm/orm.h"

namespace parse {
namespace {
namespace orm = sql::orm;

bool Selected(const model::Report& r, const global::ReportFilter& f) {
  return (f.NeededReportPos == 0 || f.NeededReportPos == r.Wid) &&
         (f.ReportStartTime <= 0 || r.Time >= f.ReportStartTime) && (f.ReportEndTime <= 0 || r.Time <= f.ReportEndTime);
}

}  // namespace

void parseReport(const std::string& data, const sql::DBPtr& db) {
  LOGF("收到同盟战报消息");
  if (!db) {
    LOGF("游戏库尚未连接，跳过战报入库（请先打开主簿完成区服绑定）");
    return;
  }
  // One snapshot for the whole frame: a filter changed meanwhile applies to the next one.
  const global::ReportFilter filter = global::ExVar.Report();
  if (!filter.NeedGetReport) {
    LOGF("由于未开启获取战报,本次跳过解析");
    return;
  }
  const std::string text = common::parseZlibData(std::string_view(data));
  if (text.empty()) {
    LOGF("解析同盟战报消息失败");
    return;
  }
  // Anything but an array of rows simply holds no reports.
  auto parsed = ParseJSON(text);
  nlohmann::json rows = parsed && parsed->is_array() ? std::move(*parsed) : nlohmann::json::array();

  LOGF("需要匹配的坐标 (NeededReportPos): {}", filter.NeededReportPos);
  int64_t parsed_count = 0;
  std::vector<model::Report> selected;
  for (const auto& row : rows) {
    if (!row.is_array() || row.empty()) continue;
    model::Report report;
    if (auto st = ReadRecord(model::Report::Descriptor(), row[0], &report); !st) {
      common::ConsoleLine("Error unmarshalling report: " + st.error().message());
      continue;
    }
    ++parsed_count;
    if (Selected(report, filter)) selected.push_back(std::move(report));
  }
  LOGF("解析同盟战报成功,共{}条 符合条件的共{}条", parsed_count, selected.size());
  if (selected.empty()) return;

  // Handed to the database's writer with the frame's battle reports, so that it shares their group's commit
  // instead of a commit (and a disk sync) of its own; the saved count is told once that commit has ended.
  struct Frame {
    std::vector<model::Report> reports;
    bool ran = false;
  };
  auto frame = std::make_shared<Frame>(Frame{std::move(selected), false});
  const std::weak_ptr<sql::DB> handle = db;
  const size_t bytes = text.size() + frame->reports.size() * sizeof(model::Report);
  db->HandOff({.run =
                   [frame](sql::Executor& tx) {
                     frame->ran = true;
                     return orm::UpsertMany(tx, frame->reports, {"battle_id"});
                   },
               .done =
                   [frame, handle](const common::Status& handed) {
                     common::Status st = handed;
                     // No write turn came: saved on its own, as the frame would have been.
                     if (!frame->ran) {
                       if (auto own = handle.lock()) st = orm::UpsertMany(*own, frame->reports, {"battle_id"});
                     }
                     int64_t saved = 0;
                     if (st) {
                       saved = static_cast<int64_t>(frame->reports.size());
                     } else {
                       LOGF("保存同盟战报失败: {}", st.error().message());
                     }
                     LOGF("数据库共保存 {} 条符合条件的战报", saved);
                   },
               .bytes = bytes});
}

}  // namespace parse
