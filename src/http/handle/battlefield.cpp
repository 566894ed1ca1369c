#include "http/handle/battlefield.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <type_traits>

#include "common/json.h"
#include "common/log.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "http/export_text.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "http/sheet_row_batches.h"
#include "http/workbook.h"
#include "service/battlefield_stats.h"

namespace http::handle::battlefield {
namespace {

using service::BattlefieldStatsQuery;

constexpr const char* kSummary = "战场汇总";
constexpr const char* kDetail = "成员到场明细";
constexpr const char* kDispatch = "出征次数统计";

BattlefieldStatsQuery parseBattlefieldStatsQuery(const Context& c) {
  BattlefieldStatsQuery q;
  q.MinHp = common::ReadInt64(c.GetQuery("min_hp").value_or("0")).value_or(0);
  const std::pair<std::string_view, std::pair<int64_t*, bool*>> bounds[] = {{"min_x", {&q.MinX, &q.HasMinX}},
                                                                            {"max_x", {&q.MaxX, &q.HasMaxX}},
                                                                            {"min_y", {&q.MinY, &q.HasMinY}},
                                                                            {"max_y", {&q.MaxY, &q.HasMaxY}}};
  for (const auto& [key, slot] : bounds) {
    if (auto v = queryInt(c, key)) *slot.first = *v, *slot.second = true;
  }
  if (q.HasMinX && q.HasMaxX && q.MaxX < q.MinX) std::swap(q.MinX, q.MaxX);
  if (q.HasMinY && q.HasMaxY && q.MaxY < q.MinY) std::swap(q.MinY, q.MaxY);
  q.WidName = common::TrimSpace(c.Query("wid_name"));
  if (q.WidName.empty()) {
    q.WidName =
        common::TrimSpace(firstNonEmpty(common::TrimSpace(c.Query("keyword")), common::TrimSpace(c.Query("name"))));
  }
  q.UnionName = common::TrimSpace(c.Query("union_name"));
  q.GroupName = common::TrimSpace(c.Query("group_name"));
  q.OnlyMembers = c.Query("only_members") == "1" || !q.GroupName.empty();
  q.Nonpc = c.Query("nonpc");
  return q;
}

// The selected sheet keys; an empty value selects all, one naming none of them the dispatch sheet alone.
std::set<std::string> parseBattlefieldExportSheets(std::string_view value) {
  if (common::TrimSpace(value).empty()) return {"summary", "detail", "dispatch"};
  std::set<std::string> keys;
  for (const auto& piece : common::SplitAndTrim(value, ",")) {
    if (piece == "summary" || piece == "detail" || piece == "dispatch") keys.insert(piece);
  }
  if (keys.empty()) keys.insert("dispatch");
  return keys;
}

// A sheet's header row, frozen, and its column widths; the library writes these, the rows come spliced.
void writeBattlefieldSheetForm(Workbook& wb, const std::string& sheet, const std::vector<std::string>& headers,
                               const std::vector<double>& widths) {
  writeExcelHeaderRow(wb, sheet, headers);
  if (lxw_worksheet* ws = wb.Sheet(sheet)) worksheet_freeze_panes(ws, 1, 0);
  setExcelColWidths(wb, sheet, widths);
}

void writeBattlefieldSummaryRow(SheetRows& out, int64_t row, const service::BattlefieldStatsRow& r) {
  out.Text(row, 0, r.WidName);
  out.Text(row, 1, r.Wid);
  out.Number(row, 2, static_cast<double>(r.X));
  out.Number(row, 3, static_cast<double>(r.Y));
  out.Number(row, 4, static_cast<double>(r.AttackCount));
  out.Number(row, 5, static_cast<double>(r.DefendCount));
  out.Number(row, 6, static_cast<double>(r.ReportCount));
  out.Text(row, 7, r.AttackUnions);
  out.Text(row, 8, r.DefendUnions);
  out.Text(row, 9, r.AttackNames);
  out.Text(row, 10, r.DefendNames);
}

void writeBattlefieldDetailRow(SheetRows& out, int64_t row, const service::BattlefieldPersons& persons,
                               const service::BattlefieldPersons::Row& r) {
  const auto& place = persons.places[r.Place];
  out.Text(row, 0, persons.texts[r.GroupName]);
  out.Text(row, 1, persons.texts[r.PlayerName]);
  out.Text(row, 2, persons.texts[r.UnionName]);
  out.Text(row, 3, place.WidName);
  out.Text(row, 4, place.Wid);
  out.Number(row, 5, static_cast<double>(place.X));
  out.Number(row, 6, static_cast<double>(place.Y));
  out.Number(row, 7, static_cast<double>(r.ReportCount));
  out.Number(row, 8, static_cast<double>(r.AttackCount));
  out.Number(row, 9, static_cast<double>(r.DefendCount));
}

void writeBattlefieldDispatchRow(SheetRows& out, int64_t row, const service::BattlefieldDispatchRow& r) {
  out.Text(row, 0, r.UnionName);
  out.Text(row, 1, r.GroupName);
  out.Text(row, 2, r.PlayerName);
  out.Number(row, 3, static_cast<double>(r.DispatchCount));
}

using DispatchRows = common::Result<std::vector<service::BattlefieldDispatchRow>>;

bool FitsSheet(size_t n) { return static_cast<int64_t>(n) <= kSheetMaxRecords; }

bool RefusedTooManyRows(Context& c, size_t n) {
  if (FitsSheet(n)) return false;
  ReplyTooManyRecords(c, static_cast<int64_t>(n));
  return true;
}

// Whether EncodeJSON writes s as it is, between quotes: no byte it escapes, no line or paragraph separator, valid
// UTF-8. One pass; the UTF-8 check only where a byte is not ASCII.
bool IsPlainJSONText(std::string_view s) {
  bool ascii = true;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80) {
      ascii = false;
      if (b == 0xe2 && (s.substr(i, 3) == "\xe2\x80\xa8" || s.substr(i, 3) == "\xe2\x80\xa9")) return false;
    } else if (b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&' || b == 0x7f) {
      return false;
    }
  }
  return ascii || common::IsValidUTF8(s);
}

// The JSON text of s as EncodeJSON writes it; text that needs no escape or repair (the usual) is copied as it is.
void AppendJSONString(std::string& out, std::string_view s) {
  if (!IsPlainJSONText(s)) {
    out += common::EncodeJSON(nlohmann::ordered_json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

// The success reply of the rows, written straight to text: the same bytes as the envelope of a JSON array of
// them, without building a JSON value per row (the joined names make the reply large).
std::string BattlefieldStatsJSON(const std::vector<service::BattlefieldStatsRow>& rows) {
  std::string out = EnvelopeJSON(200, "ok", nlohmann::ordered_json::array());
  out.resize(out.size() - 2);  // "]}"
  size_t size = out.size() + 2;
  for (const auto& r : rows)
    size += 160 + r.Wid.size() + r.WidName.size() + r.AttackUnions.size() + r.DefendUnions.size();
  out.reserve(size);
  auto number = [&](std::string_view key, int64_t n) {
    out += ",\"";
    out += key;
    out += "\":";
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, n).ptr);
  };
  for (const auto& r : rows) {
    out += out.back() == '[' ? "{\"wid\":" : ",{\"wid\":";
    AppendJSONString(out, r.Wid);
    out += ",\"wid_name\":";
    AppendJSONString(out, r.WidName);
    number("attack_count", r.AttackCount);
    number("defend_count", r.DefendCount);
    number("report_count", r.ReportCount);
    out += ",\"attack_unions\":";
    AppendJSONString(out, r.AttackUnions);
    out += ",\"defend_unions\":";
    AppendJSONString(out, r.DefendUnions);
    number("x", r.X);
    number("y", r.Y);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace

void GetBattlefieldStats(Context& c, sql::DB& db) {
  auto rows = service::buildBattlefieldStats(db, parseBattlefieldStatsQuery(c));
  if (!rows) return ReplyError(c, 500, "查询失败: " + rows.error().message());
  c.Data(200, "application/json; charset=utf-8", BattlefieldStatsJSON(*rows));
}

void ExportBattlefieldStatsExcel(Context& c, sql::DB& db) {
  BattlefieldStatsQuery q = parseBattlefieldStatsQuery(c);
  q.OnlyMembers = true;
  const std::set<std::string> sheets = parseBattlefieldExportSheets(c.Query("sheets"));
  // The siege query starts as soon as the places are known, and runs while the person rows are built and the
  // sheets written; it reads neither.
  WriterResult<DispatchRows> dispatch_query;
  auto rows = service::buildBattlefieldExportRows(db, q, [&](service::BattlefieldDispatchScope scope) {
    if (!sheets.contains("dispatch")) return;
    dispatch_query = RunOnSheetWriters(
        [&db, &q, scope = std::move(scope)] { return service::buildBattlefieldDispatchRows(db, q, scope); });
  });
  if (!rows) return ReplyError(c, 500, "查询失败: " + rows.error().message());
  // The sheets are added first, in the order the file lists them; the library writes their header rows and
  // forms, and their rows are written apart and spliced in when the workbook closes.
  auto wb = Workbook::Create(true);
  const auto detail_row = [&persons = rows->persons](SheetRows& out, int64_t row,
                                                     const service::BattlefieldPersons::Row& r) {
    writeBattlefieldDetailRow(out, row, persons, r);
  };
  // The long lists' rows are written in batches aside: the library would write them one cell at a time on this
  // thread, and zip them once more when the workbook closes. Declared after the rows they read, so joined first.
  SheetRowBatches<service::BattlefieldStatsRow> summary_rows(writeBattlefieldSummaryRow);
  SheetRowBatches<service::BattlefieldPersons::Row> detail_rows(detail_row);
  common::Status spliced;
  if (wb && FitsSheet(rows->stats.size()) && FitsSheet(rows->persons.size())) {
    const bool summary = sheets.contains("summary") && (*wb)->AddSheet(kSummary);
    const bool detail = sheets.contains("detail") && (*wb)->AddSheet(kDetail);
    if (sheets.contains("dispatch") && (*wb)->AddSheet(kDispatch)) {
      writeBattlefieldSheetForm(**wb, kDispatch, {"同盟", "分组", "名字", "出征几次"}, {18, 18, 18, 14});
    }
    if (summary) {
      summary_rows.AddAll(rows->stats);
      writeBattlefieldSheetForm(**wb, kSummary,
                                {"战场名称", "坐标", "X", "Y", "进攻方人数", "防守方人数", "战报数", "进攻方同盟",
                                 "防守方同盟", "进攻方人员", "防守方人员"},
                                {18, 12, 12, 12, 12, 12, 12, 32, 32, 32, 32});
    }
    if (detail) {
      detail_rows.AddAll(rows->persons.rows);
      writeBattlefieldSheetForm(
          **wb, kDetail, {"分组", "玩家名称", "同盟", "战场名称", "坐标", "X", "Y", "到场次数", "进攻次数", "防守次数"},
          {18, 18, 18, 18, 12, 12, 12, 12, 12, 12});
    }
    if (summary) spliced = summary_rows.SpliceInto(**wb, kSummary);
    if (detail && spliced) spliced = detail_rows.SpliceInto(**wb, kDetail);
  }
  DispatchRows dispatch = dispatch_query.valid() ? dispatch_query.get() : DispatchRows(std::in_place);
  if (!dispatch) return ReplyError(c, 500, "出征统计查询失败: " + dispatch.error().message());
  if (RefusedTooManyRows(c, rows->stats.size()) || RefusedTooManyRows(c, rows->persons.size()) ||
      RefusedTooManyRows(c, dispatch->size())) {
    return;
  }
  if (!wb) {
    LOGF("[battlefield-export] {}", wb.error().message());
    return ReplyError(c, 500, "生成Excel失败");
  }
  if (spliced && (*wb)->Sheet(kDispatch)) {
    SheetRowBatches<service::BattlefieldDispatchRow> dispatch_rows(writeBattlefieldDispatchRow);
    dispatch_rows.AddAll(*dispatch);
    spliced = dispatch_rows.SpliceInto(**wb, kDispatch);
  }
  if (!spliced) {
    LOGF("[battlefield-export] {}", spliced.error().message());
    return ReplyError(c, 500, "生成Excel失败");
  }
  auto bytes = (*wb)->Bytes();
  if (!bytes) {
    LOGF("[battlefield-export] {}", bytes.error().message());
    return ReplyError(c, 500, "生成Excel失败");
  }
  writeExcelAttachment(c, std::string("战场人数统计_") + ExportStamp(common::NowUnix()) + ".xlsx", std::move(*bytes));
}

}  // namespace http::handle::battlefield
