#include "service/task_export.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/log.h"
#include "common/number.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "http/export_text.h"
#include "http/handle/task.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/response.h"
#include "http/sheet_row_batches.h"
#include "http/workbook.h"
#include "model/city_xian.h"
#include "service/task.h"

// The task workbook: one sheet with the task's overview, its members' attendance, a summary per group and the
// task's siege reports, one block under the other.
namespace http::handle::task {
namespace {

constexpr int64_t kDefaultReportLimit = 5000;
constexpr int64_t kMaxReportLimit = 20000;
constexpr const char* kExportFailed = "生成Excel失败";

const std::vector<std::string> kHeaders = {"区块",     "序号",     "名称",     "分组",   "状态",     "进攻次数",
                                           "驻守次数", "进攻队伍", "驻守队伍", "总出战", "是否请假", "请假原因",
                                           "请假时间", "时间",     "坐标",     "地点",   "进攻方",   "进攻同盟",
                                           "防守方",   "防守同盟", "结果",     "结果码", "类型",     "进攻兵力",
                                           "防守兵力", "进攻功勋", "防守功勋", "战报ID", "备注"};
const std::vector<double> kWidths = {8,  6,  14, 12, 10, 10, 10, 10, 10, 8,  8,  14, 16, 16, 10,
                                     14, 12, 12, 12, 12, 10, 8,  8,  10, 10, 10, 10, 12, 28};

// Columns, from A.
enum Col : int64_t {
  kBlock,
  kSeq,
  kName,
  kGroup,
  kState,
  kAtk,
  kDis,
  kAtkTeam,
  kDisTeam,
  kFights,
  kIsLeave,
  kLeaveReason,
  kLeaveTime,
  kTime,
  kPos,
  kPlace,
  kAttacker,
  kAttackerUnion,
  kDefender,
  kDefenderUnion,
  kResult,
  kResultCode,
  kType,
  kAttackHp,
  kDefendHp,
  kAttackMerit,
  kDefendMerit,
  kBattleId,
  kRemark,
};

// Rows besides members, groups and reports: header, four titles, overview, three blanks.
constexpr int64_t kFixedRows = 24;

std::string TrimOrDash(std::string_view s) {
  std::string t = common::TrimSpace(s);
  return t.empty() ? "-" : t;
}

std::string ResultWord(int64_t result) {
  switch (result) {
    case 0:
      return "平/未知";
    case 1:
      return "进攻方胜";
    case 2:
      return "防守方胜";
    default:
      return fmt::format("结果码{}", result);
  }
}

std::string StateWord(service::ExportState s) {
  switch (s) {
    case service::ExportState::kDone:
      return "已完成";
    case service::ExportState::kLeave:
      return "请假";
    case service::ExportState::kAbsent:
      break;
  }
  return "未到";
}

std::string CityText(int64_t pos) {
  const model::CityXian* city = pos > 0 ? model::FindCityByPos(pos) : nullptr;
  return city ? model::CityLabel(*city) : "-";
}

std::string TargetText(const model::Task& task) {
  if (!task.Target || task.Target->empty()) return "-";
  return common::Join(*task.Target, "、");
}

using ItemValue = std::variant<int64_t, std::string>;
struct Item {
  std::string label;
  ItemValue value;
};

std::vector<Item> Overview(const model::Task& task, const service::TaskExportSheet& s, size_t reports, int64_t now) {
  const service::ExportCounts& o = s.overview;
  return {
      {"任务ID", task.Id},
      {"任务名", TrimOrDash(task.Name)},
      {"坐标", formatExportPos(task.Pos)},
      {"城池", CityText(task.Pos)},
      {"状态", std::string(task.Status == 1 ? "已完成" : "进行中")},
      {"目标分组", TargetText(task)},
      {"开始时间", formatUnixForExport(task.Time)},
      {"结束时间", formatUnixForExport(task.EndTime)},
      {"名单人数", static_cast<int64_t>(s.members.size())},
      {"目标人数", o.total},
      {"完成人数", o.done},
      {"请假人数", o.leave},
      {"未到人数", o.absent},
      {"出勤率", formatPercent(o.done, o.total - o.leave)},
      {"导出战报条数", static_cast<int64_t>(reports)},
      {"导出时间", common::FormatDateTime(now)},
  };
}

// Writes the rows below the header strictly top to bottom, as XML of its own that is spliced into the sheet: the
// library would format every cell through stdio and zip the sheet once more.
class TaskRows {
 public:
  explicit TaskRows(SheetRows& out) : ws_(out) {}
  // A title holds column A alone; a blank row nothing.
  void Title(const char* title) { PutText(ws_, row_++, kBlock, title); }
  void Next() { ++row_; }

  void OverviewRow(int64_t seq, const Item& item) {
    Begin("概览", seq);
    PutText(ws_, row_, kName, item.label);
    std::string text;
    if (const auto* n = std::get_if<int64_t>(&item.value)) {
      PutInteger(ws_, row_, kState, *n);
      text = std::to_string(*n);
    } else {
      text = std::get<std::string>(item.value);
      PutText(ws_, row_, kState, text);
    }
    PutText(ws_, row_, kRemark, item.label + "=" + text);
  }

  void MemberRow(int64_t seq, const service::ExportMember& m) {
    const model::TaskUserList& u = m.entry;
    Begin("出勤", seq);
    PutText(ws_, row_, kName, TrimOrDash(u.Name));
    PutText(ws_, row_, kGroup, m.group);
    PutText(ws_, row_, kState, StateWord(m.state));
    Counts(u.AtkNum, u.DisNum, u.AtkTeamNum, u.DisTeamNum);
    PutText(ws_, row_, kIsLeave, u.IsLeave ? "是" : "否");
    PutText(ws_, row_, kLeaveReason, TrimOrDash(u.LeaveReason));
    PutText(ws_, row_, kLeaveTime, formatUnixForExport(u.LeaveTime));
    PutText(ws_, row_, kRemark, fmt::format("玩家ID={}", u.Id));
  }

  void GroupRow(int64_t seq, const service::ExportGroup& g) {
    const service::ExportCounts& n = g.counts;
    Begin("分组", seq);
    PutText(ws_, row_, kName, g.name);
    PutText(ws_, row_, kGroup, g.name);
    PutText(ws_, row_, kState, formatPercent(n.done, n.total - n.leave));
    Counts(g.atk_num, g.dis_num, g.atk_team_num, g.dis_team_num);
    PutText(ws_, row_, kRemark, fmt::format("名单={} 完成={} 请假={} 未到={}", n.total, n.done, n.leave, n.absent));
  }

  void ReportRow(int64_t seq, const service::ExportReport& r) {
    const std::string attacker = TrimOrDash(r.attack_name), attacker_union = TrimOrDash(r.attack_union_name);
    const std::string result = ResultWord(r.result), type = r.garrison == 1 ? "驻守" : "进攻";
    Begin("战报", seq);
    PutText(ws_, row_, kName, attacker);
    PutText(ws_, row_, kGroup, attacker_union);
    PutText(ws_, row_, kState, result);
    PutText(ws_, row_, kTime, formatUnixForExport(r.time));
    PutText(ws_, row_, kPos, formatExportPos(r.wid));
    PutText(ws_, row_, kPlace, TrimOrDash(r.wid_name));
    PutText(ws_, row_, kAttacker, attacker);
    PutText(ws_, row_, kAttackerUnion, attacker_union);
    PutText(ws_, row_, kDefender, TrimOrDash(r.defend_name));
    PutText(ws_, row_, kDefenderUnion, TrimOrDash(r.defend_union_name));
    PutText(ws_, row_, kResult, result);
    PutInteger(ws_, row_, kResultCode, r.result);
    PutText(ws_, row_, kType, type);
    PutInteger(ws_, row_, kAttackHp, r.attack_hp);
    PutInteger(ws_, row_, kDefendHp, r.defend_hp);
    PutInteger(ws_, row_, kAttackMerit, r.attacker_gongxun);
    PutInteger(ws_, row_, kDefendMerit, r.defender_gongxun);
    PutInteger(ws_, row_, kBattleId, r.battle_id);
    PutText(ws_, row_, kRemark, type);
  }

 private:
  // The row's block name and its running number.
  void Begin(const char* block, int64_t seq) {
    PutText(ws_, row_, kBlock, block);
    PutInteger(ws_, row_, kSeq, seq);
  }
  void Counts(int64_t atk, int64_t dis, int64_t atk_team, int64_t dis_team) {
    PutInteger(ws_, row_, kAtk, atk);
    PutInteger(ws_, row_, kDis, dis);
    PutInteger(ws_, row_, kAtkTeam, atk_team);
    PutInteger(ws_, row_, kDisTeam, dis_team);
    PutInteger(ws_, row_, kFights, atk + dis);
  }

  // The cells as PutText and PutInteger write them.
  static void PutText(SheetRows& out, int64_t row, int64_t col, const std::string& text) { out.Text(row, col, text); }
  static void PutInteger(SheetRows& out, int64_t row, int64_t col, int64_t value) {
    constexpr int64_t kExactDoubleMax = int64_t{1} << 53;
    if (value >= -kExactDoubleMax && value <= kExactDoubleMax) return out.Number(row, col, static_cast<double>(value));
    out.Text(row, col, std::to_string(value));
  }

  SheetRows& ws_;
  int64_t row_ = 1;  // the row being written, 0-based; row 0 is the header
};

template <typename T, typename F>
void Block(TaskRows& rows, const char* title, const std::vector<T>& items, F write) {
  rows.Title(title);
  int64_t seq = 0;
  for (const auto& item : items) {
    write(++seq, item);
    rows.Next();
  }
  rows.Next();  // the blank row under the block
}

}  // namespace

int64_t TaskExportReportLimit(std::string_view text) {
  const int64_t v = IntOr(text, 0);
  if (v < 1) return kDefaultReportLimit;
  return std::min(v, kMaxReportLimit);
}

void ExportTaskDetailExcel(Context& c, sql::DB& db) {
  // Every caller gets current counts, and the task keeps them. The recount reads the task itself: an unknown or
  // malformed id is refused below, by the reading that replies to it.
  std::optional<model::Task> task;
  if (const auto tid = common::ReadInt64(c.Param("tid"))) {
    if (auto fresh = service::RefreshTaskAttendance(db, *tid)) {
      task = std::move(*fresh);
    } else if (!fresh.error().Is(common::ErrorKind::kNotFound)) {
      LOGF("[task-export] refresh attendance failed tid={} err={}", *tid, fresh.error().message());
    }
  }
  // Else the stored counts, members and all, as they were.
  if (!task) task = LoadTask(c, db);
  if (!task) return;
  const service::TaskExportSheet sheet = service::BuildTaskExportSheet(*task);
  auto reports = service::TaskExportReports(db, *task, TaskExportReportLimit(c.Query("report_limit")));
  if (!reports) {
    LOGF("[task-export] query reports failed tid={} err={}", task->Id, reports.error().message());
    reports = std::vector<service::ExportReport>{};
  }
  const auto rows_needed =
      static_cast<int64_t>(kFixedRows + sheet.members.size() + sheet.groups.size() + reports->size());
  if (rows_needed > kSheetMaxRows) {  // a sheet cut short would pass for the whole task
    return ReplyError(c, 400, fmt::format("导出{}行，超过工作表上限{}行", rows_needed, kSheetMaxRows));
  }

  const int64_t now = common::NowUnix();
  const std::vector<Item> overview = Overview(*task, sheet, reports->size(), now);
  // The rows are written aside while the library writes the rest of the workbook; the workbook waits for them.
  const auto write_rows = [&](SheetRows& out) {
    TaskRows rows(out);
    Block(rows, "【任务概览】", overview, [&](int64_t seq, const Item& i) { rows.OverviewRow(seq, i); });
    Block(rows, "【出勤明细】", sheet.members, [&](int64_t seq, const auto& m) { rows.MemberRow(seq, m); });
    Block(rows, "【分组汇总】", sheet.groups, [&](int64_t seq, const auto& g) { rows.GroupRow(seq, g); });
    Block(rows, "【战报明细】", *reports, [&](int64_t seq, const auto& r) { rows.ReportRow(seq, r); });
  };
  auto wb = Workbook::Create(true);
  if (!wb) {
    LOGF("[task-export] {}", wb.error().message());
    return ReplyError(c, 500, kExportFailed);
  }
  const std::string name = ensureExcelSheet(**wb, "任务总表", "TaskAll");
  writeExcelHeaderRow(**wb, name, kHeaders);
  setExcelColWidths(**wb, name, kWidths);
  SheetChunks rows;
  rows.Start(write_rows);
  if (auto st = rows.SpliceWhenWritten(**wb, name); !st) {
    LOGF("[task-export] {}", st.error().message());
    return ReplyError(c, 500, kExportFailed);
  }

  auto bytes = (*wb)->Bytes();
  if (!bytes) {
    LOGF("[task-export] {}", bytes.error().message());
    return ReplyError(c, 500, kExportFailed);
  }
  std::string part = sanitizeExportFilePart(task->Name);
  if (part.empty()) part = "task_" + std::to_string(task->Id);
  writeExcelAttachment(c, "攻城任务总表_" + part + "_" + ExportStamp(now) + ".xlsx", std::move(*bytes));
}

}  // namespace http::handle::task
