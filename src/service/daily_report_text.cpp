#include <fmt/format.h>

#include <map>

#include "model/team_user_row.h"
#include "service/daily_report.h"

namespace service {
namespace {

using nlohmann::ordered_json;

template <typename T>
void ReadList(const ordered_json& j, const char* key, std::optional<std::vector<T>>& out) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return;
  std::vector<T> list;
  for (const auto& item : *it) list.push_back(item.template get<T>());
  out = std::move(list);
}

template <typename T>
ordered_json ListOrNull(const std::optional<std::vector<T>>& list) {
  if (!list) return nullptr;
  ordered_json j = ordered_json::array();
  for (const auto& item : *list) j.push_back(item);
  return j;
}

template <typename T>
bool HasItems(const std::optional<std::vector<T>>& list) {
  return list && !list->empty();
}

void MemberSection(std::string& out, const std::vector<model::MemberInfo>& members) {
  out += "【同盟成员】\n";
  // Groups in the order of their first member.
  std::vector<std::string> order;
  std::map<std::string, std::vector<const model::MemberInfo*>> by_group;
  for (const auto& m : members) {
    const std::string group = m.Group.empty() ? model::kUngrouped : m.Group;
    auto& list = by_group[group];
    if (list.empty()) order.push_back(group);
    list.push_back(&m);
  }
  for (const auto& group : order) {
    const auto& list = by_group[group];
    out += fmt::format("  {} ({}人):\n", group, list.size());
    for (const auto* m : list) out += fmt::format("    - {} (势力:{} 武勋:{})\n", m->Name, m->Power, m->Wu);
  }
  out += "\n";
}

void LandSection(std::string& out, const std::vector<model::LandStatsByGroup>& land) {
  out += "【翻地统计】\n";
  for (const auto& g : land) {
    out += fmt::format("  {}: 总计 {} (成功 {} / 失败 {})\n", g.GroupName, g.TotalCount, g.SuccessCount, g.FailCount);
    for (const auto& p : g.Players)
      out += fmt::format("    - {}: {}次 (成功 {})\n", p.PlayerName, p.Count, p.SuccessCount);
  }
  out += "\n";
}

void NameLine(std::string& out, const char* label, const std::vector<model::MemberChangeItem>& items) {
  if (items.empty()) return;
  out += "    ";
  out += label;
  for (const auto& i : items) out += " " + i.Name;
  out += "\n";
}

void ChangeSection(std::string& out, const std::vector<model::MemberChangeInfo>& changes) {
  out += "【成员变动】\n";
  for (const auto& g : changes) {
    out += fmt::format("  {}:\n", g.GroupName);
    NameLine(out, "入盟:", g.JoinList);
    NameLine(out, "退盟:", g.LeaveList);
  }
  out += "\n";
}

void AttendanceSection(std::string& out, const std::vector<model::TaskAttendanceInfo>& tasks) {
  out += "【攻城出勤】\n";
  for (const auto& t : tasks) {
    out += fmt::format("  任务: {} (坐标: {})\n", t.TaskName, t.TaskPos);
    for (const auto& g : t.GroupStats) {
      out += fmt::format("    {}: 出勤 {}/{} (主力 {}次 / 拆迁 {}队)\n", g.GroupName, g.AttendedMembers, g.TotalMembers,
                         g.AtkNum, g.DisNum);
    }
  }
  out += "\n";
}

void WuSection(std::string& out, const std::vector<model::WuStatsByGroup>& wu) {
  out += "【武勋统计】\n";
  for (const auto& g : wu) {
    out +=
        fmt::format("  {}: 总武勋 {} (平均 {}, {}人未获得武勋)\n", g.GroupName, g.TotalWu, g.AverageWu, g.ZeroWuCount);
    for (const auto& p : g.Players) out += fmt::format("    - {}: {}\n", p.PlayerName, p.Wu);
  }
  out += "\n";
}

}  // namespace

ordered_json ReportContent::ToJSON() const {
  return {{"land_stats", ListOrNull(LandStats)},
          {"member_changes", ListOrNull(MemberChanges)},
          {"task_attendance", ListOrNull(TaskAttendance)},
          {"member_list", ListOrNull(MemberList)},
          {"wu_stats", ListOrNull(WuStats)},
          {"generated_at", GeneratedAt}};
}

common::Result<ReportContent> ParseReportContent(const std::string& contentJSON) {
  ordered_json j;
  try {
    j = ordered_json::parse(contentJSON);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
  if (!j.is_object()) return common::Fail("report content is not a JSON object");
  ReportContent c;
  ReadList(j, "land_stats", c.LandStats);
  ReadList(j, "member_changes", c.MemberChanges);
  ReadList(j, "task_attendance", c.TaskAttendance);
  ReadList(j, "member_list", c.MemberList);
  ReadList(j, "wu_stats", c.WuStats);
  if (auto it = j.find("generated_at"); it != j.end() && it->is_string()) c.GeneratedAt = it->get<std::string>();
  return c;
}

common::Result<std::string> GenerateTextReport(const model::DailyReport& dailyReport) {
  auto content = ParseReportContent(dailyReport.Content);
  if (!content) return common::Fail("解析报告内容失败: " + content.error().message());
  std::string out = fmt::format("📊 每日报告 - {}\n", dailyReport.Date);
  out += std::string(51, '=') + "\n\n";
  if (HasItems(content->MemberList)) MemberSection(out, *content->MemberList);
  if (HasItems(content->LandStats)) LandSection(out, *content->LandStats);
  if (HasItems(content->MemberChanges)) ChangeSection(out, *content->MemberChanges);
  if (HasItems(content->TaskAttendance)) AttendanceSection(out, *content->TaskAttendance);
  if (HasItems(content->WuStats)) WuSection(out, *content->WuStats);
  out += "\n报告生成时间: " + content->GeneratedAt + "\n";
  return out;
}

}  // namespace service
