#include "service/task_export.h"

#include <algorithm>
#include <map>

#include "common/strings.h"
#include "model/game_records.h"
#include "service/task.h"

namespace service {
namespace {

constexpr const char* kNoGroup = "未分组";

ExportState StateOf(const model::TaskUserList& u) {
  if (u.IsLeave) return ExportState::kLeave;
  return u.AtkNum > 0 || u.DisNum > 0 ? ExportState::kDone : ExportState::kAbsent;
}

void Tally(ExportCounts& c, ExportState s) {
  ++c.total;
  if (s == ExportState::kDone) ++c.done;
  if (s == ExportState::kLeave) ++c.leave;
  if (s == ExportState::kAbsent) ++c.absent;
}

}  // namespace

TaskExportSheet BuildTaskExportSheet(const model::Task& task) {
  TaskExportSheet sheet;
  std::map<std::string, ExportGroup> groups;  // ordered by the bytes of the name
  for (const model::TaskUserList& u : AttendanceRows(task)) {
    ExportMember m{u, common::TrimSpace(u.Group), StateOf(u)};
    if (m.group.empty()) m.group = kNoGroup;
    Tally(sheet.overview, m.state);
    ExportGroup& g = groups[m.group];
    g.name = m.group;
    Tally(g.counts, m.state);
    g.atk_num += u.AtkNum;
    g.dis_num += u.DisNum;
    g.atk_team_num += u.AtkTeamNum;
    g.dis_team_num += u.DisTeamNum;
    sheet.members.push_back(std::move(m));
  }
  std::stable_sort(sheet.members.begin(), sheet.members.end(), [](const ExportMember& a, const ExportMember& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.state != b.state) return a.state < b.state;
    return a.entry.Name < b.entry.Name;
  });
  for (auto& [name, g] : groups) sheet.groups.push_back(std::move(g));

  ExportCounts& o = sheet.overview;
  o.total = task.TargetUserNum > 0 ? task.TargetUserNum : static_cast<int64_t>(sheet.members.size());
  o.absent = std::max<int64_t>(0, o.total - o.done - o.leave);
  return sheet;
}

common::Result<std::vector<ExportReport>> TaskExportReports(sql::Executor& db, const model::Task& task, int64_t limit) {
  const sql::orm::Query q = TaskReportQuery(task);
  std::vector<sql::Value> args = q.args();
  args.emplace_back(limit);
  // Only the shown columns: a report row holds long texts that the workbook never reads.
  auto rows = db.Raw(
      "SELECT `attack_name`, `attack_union_name`, `defend_name`, `defend_union_name`, `wid_name`, `time`, `wid`, "
      "`result`, `garrison`, `attack_hp`, `defend_hp`, `attacker_gongxun`, `defender_gongxun`, `battle_id` FROM " +
          sql::QuoteIdent(model::Report::Descriptor().name()) + " WHERE " + q.where() +
          " ORDER BY `time` ASC, `battle_id` ASC LIMIT ?",
      args);
  if (!rows) return common::Fail(rows.error());
  std::vector<ExportReport> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    out.push_back({r[0].AsText(), r[1].AsText(), r[2].AsText(), r[3].AsText(), r[4].AsText(), r[5].AsInt(),
                   r[6].AsInt(), r[7].AsInt(), r[8].AsInt(), r[9].AsInt(), r[10].AsInt(), r[11].AsInt(), r[12].AsInt(),
                   r[13].AsInt()});
  }
  return out;
}

}  // namespace service
