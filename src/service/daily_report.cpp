#include "service/daily_report.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/text_format.h"
#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/system_db.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/team_user_row.h"
#include "service/background.h"
#include "service/wu_rank.h"
#include "sql/orm/orm.h"
#include "sql/orm/select.h"

namespace service {
namespace {

namespace orm = sql::orm;
using nlohmann::ordered_json;

constexpr auto kReportCheckInterval = std::chrono::hours(1);

std::string GroupOr(const std::string& group) { return group.empty() ? model::kUngrouped : group; }

// Entries of a section keyed by group, kept in the order each group was first seen.
template <typename Entry>
class ByGroup {
 public:
  Entry& At(const std::string& group) {
    auto [it, added] = index_.try_emplace(group, entries_.size());
    if (added) {
      entries_.emplace_back();
      entries_.back().GroupName = group;
    }
    return entries_[it->second];
  }
  std::vector<Entry> Take() { return std::move(entries_); }

 private:
  std::map<std::string, size_t> index_;
  std::vector<Entry> entries_;
};

std::string getPlayerGroup(sql::DB& db, int64_t playerId) {
  auto u = orm::First<model::TeamUser>(db, orm::Query().Where("id = ?", {playerId}));
  return u ? u->Group : std::string();
}

// What the reports at a task's position show of one member: how many name them as attacker, and how many
// distinct main heroes they led in attacks (garrison 0) and in garrisons (1).
struct MemberAttendance {
  int64_t reports = 0;
  int64_t atk = 0;
  int64_t dis = 0;
};

// A distinct count of the heroes of one garrison value; a NULL hero counts as one hero more, as a GROUP BY
// over the heroes would.
std::string DistinctHeroes(int garrison) {
  const std::string when = "WHEN garrison = " + std::to_string(garrison);
  return "COUNT(DISTINCT CASE " + when + " THEN attack_base_heroid END) + MAX(CASE " + when +
         " AND attack_base_heroid IS NULL THEN 1 ELSE 0 END)";
}

// One grouped pass over the reports at the position, joined to the members of the target groups by name: the
// engine matches names exactly as it compares them anywhere else. Keyed by member id; a failed read counts 0.
std::map<int64_t, MemberAttendance> AttendanceAt(sql::DB& db, int64_t pos, const std::vector<sql::Value>& groups) {
  std::map<int64_t, MemberAttendance> out;
  if (groups.empty()) return out;
  std::vector<sql::Value> args{pos};
  args.insert(args.end(), groups.begin(), groups.end());
  auto rows = db.Raw("SELECT tu.id, g.n, g.atk, g.dis FROM team_user tu JOIN (SELECT attack_name, COUNT(*) AS n, " +
                         DistinctHeroes(0) + " AS atk, " + DistinctHeroes(1) +
                         " AS dis FROM reports WHERE wid = ? GROUP BY attack_name) g ON g.attack_name = tu.name "
                         "WHERE tu.`group` IN (" +
                         sql::Placeholders(groups.size()) + ")",
                     args);
  if (!rows) return out;
  for (const auto& r : rows->rows) out[r[0].AsInt()] = {r[1].AsInt(), r[2].AsInt(), r[3].AsInt()};
  return out;
}

template <typename T>
std::string SectionText(const T& section) {
  ordered_json j = section;
  return j.dump();
}

ordered_json buildReportContent(const std::vector<model::LandStatsByGroup>& landStats,
                                const std::vector<model::MemberChangeInfo>& memberChanges,
                                const std::vector<model::TaskAttendanceInfo>& taskAttendance,
                                const std::vector<model::MemberInfo>& memberList,
                                const std::vector<model::WuStatsByGroup>& wuStats, int64_t now) {
  ordered_json attendance = nullptr;
  if (!taskAttendance.empty()) attendance = taskAttendance;
  return {{"land_stats", landStats},       {"member_changes", memberChanges},
          {"task_attendance", attendance}, {"member_list", memberList},
          {"wu_stats", wuStats},           {"generated_at", common::FormatDateTime(now)}};
}

}  // namespace

std::vector<model::LandStatsByGroup> generateLandStats(sql::DB& db, int64_t startTime, int64_t endTime) {
  auto rows = orm::Find<model::LandRecord>(
      db, orm::Query().Where("attack_time >= ? AND attack_time <= ?", {startTime, endTime}));
  ByGroup<model::LandStatsByGroup> groups;
  if (!rows) return {};
  for (const auto& r : *rows) {
    const std::string group = GroupOr(getPlayerGroup(db, r.PlayerId));
    auto& g = groups.At(group);
    const bool success = r.IsSuccess == 1;
    ++g.TotalCount;
    ++(success ? g.SuccessCount : g.FailCount);
    auto p =
        std::find_if(g.Players.begin(), g.Players.end(), [&](const auto& x) { return x.PlayerName == r.PlayerName; });
    if (p == g.Players.end()) {
      g.Players.push_back({r.PlayerName, group, 1, success ? 1 : 0});
    } else {
      ++p->Count;
      if (success) ++p->SuccessCount;
    }
  }
  return groups.Take();
}

std::vector<model::MemberChangeInfo> generateMemberChanges(sql::DB& db, int64_t startTime, int64_t endTime) {
  auto rows = orm::Find<model::MemberHistory>(
      db, orm::Query().Where("action_time >= ? AND action_time <= ?", {startTime, endTime}));
  if (!rows) return {};
  ByGroup<model::MemberChangeInfo> groups;
  for (const auto& r : *rows) {
    auto& g = groups.At(GroupOr(r.GroupName));
    const model::MemberChangeItem item{r.Name, r.ActionTime, r.Power};
    if (r.Action == "join") g.JoinList.push_back(item);
    if (r.Action == "leave") g.LeaveList.push_back(item);
  }
  return groups.Take();
}

std::vector<model::TaskAttendanceInfo> generateTaskAttendance(sql::DB& db, int64_t startTime, int64_t endTime) {
  auto tasks = orm::FindWithout<model::Task>(
      db, orm::Query().Where("created_at >= ? AND created_at <= ?", {startTime, endTime}), {"user_list"});
  if (!tasks) return {};
  std::vector<model::TaskAttendanceInfo> out;
  for (const auto& t : *tasks) {
    model::TaskAttendanceInfo info{t.Id, t.Name, t.Pos, {}};
    // A group named twice among the targets is still counted once.
    std::set<std::string> visited;
    std::vector<sql::Value> groups;
    for (const auto& target : t.Target.value_or(std::vector<std::string>{})) {
      if (visited.insert(target).second) groups.emplace_back(target);
    }
    const auto attendance = AttendanceAt(db, t.Pos, groups);
    ByGroup<model::GroupAttendanceStats> stats;
    for (const auto& target : groups) {
      auto members = orm::Find<model::TeamUser>(db, orm::Query().Eq("group", target));
      if (!members) continue;
      for (const auto& m : *members) {
        auto& g = stats.At(GroupOr(m.Group));
        ++g.TotalMembers;
        const auto it = attendance.find(m.Id);
        if (it == attendance.end()) continue;
        if (it->second.reports > 0) ++g.AttendedMembers;
        g.AtkNum += it->second.atk;
        g.DisNum += it->second.dis;
      }
    }
    info.GroupStats = stats.Take();
    out.push_back(std::move(info));
  }
  return out;
}

std::vector<model::MemberInfo> generateMemberList(sql::DB& db) {
  auto members = orm::Find<model::TeamUser>(db);
  std::vector<model::MemberInfo> out;
  if (!members) return out;
  for (const auto& m : *members) out.push_back({m.Id, m.Name, m.Group, m.Power, m.Wu});
  return out;
}

std::vector<model::WuStatsByGroup> generateWuStats(sql::DB& db) {
  auto members = orm::Find<model::TeamUser>(db);
  if (!members) return {};
  ByGroup<model::WuStatsByGroup> groups;
  for (const auto& m : *members) {
    const std::string group = GroupOr(m.Group);
    auto& g = groups.At(group);
    ++g.MemberCount;
    g.TotalWu += m.Wu;
    if (m.Wu == 0) ++g.ZeroWuCount;
    g.Players.push_back({m.Name, group, m.Wu});
  }
  auto out = groups.Take();
  for (auto& g : out) g.AverageWu = g.TotalWu / g.MemberCount;
  return out;
}

int64_t getDayStartTimestamp(const std::string& dateStr) {
  int64_t t = 0;
  return common::ParseDate(dateStr, &t) ? t : 0;
}

int64_t getDayEndTimestamp(const std::string& dateStr) {
  int64_t t = 0;
  if (!common::ParseDate(dateStr, &t)) return 0;
  std::tm end = common::LocalTime(t);
  end.tm_hour = 23;
  end.tm_min = 59;
  end.tm_sec = 59;
  end.tm_isdst = -1;
  return common::FromLocalTime(end);
}

DailyReportService::DailyReportService(std::shared_ptr<common::ServiceClock> clock)
    : clock_(std::move(clock)), stopChan(std::make_shared<common::StopSignal>()) {}

std::string DailyReportService::GetTodayDate() const {
  return common::FormatDate(common::ToUnixSeconds(clock_->Now()));
}

common::Status DailyReportService::GenerateDailyReport(const sql::DBPtr& db, const std::string& dbName,
                                                       const std::string& dateStr) {
  if (!db) return common::Fail("database is not open");
  const int64_t start = getDayStartTimestamp(dateStr), end = getDayEndTimestamp(dateStr);
  const auto land = generateLandStats(*db, start, end);
  const auto changes = generateMemberChanges(*db, start, end);
  const auto attendance = generateTaskAttendance(*db, start, end);
  const auto members = generateMemberList(*db);
  const auto wu = generateWuStats(*db);

  model::DailyReport r;
  r.Date = dateStr;
  r.DBName = dbName;
  const ordered_json content =
      buildReportContent(land, changes, attendance, members, wu, common::ToUnixSeconds(clock_->Now()));
  r.Content = content.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  r.LandStats = content["land_stats"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  r.MemberChanges = content["member_changes"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  r.TaskAttendance = content["task_attendance"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  r.MemberList = content["member_list"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  r.WuStats = content["wu_stats"].dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  if (auto st = orm::Insert(*db, r); !st) {
    LOGF("[DailyReportService] 创建报告失败: {}", st.error().message());
    return st;
  }
  LOGF("[DailyReportService] 报告已保存: {} - {}", dbName, dateStr);
  UpsertWuSnapshotsFromDB(db);
  return common::Ok();
}

void DailyReportService::Pass(bool midnight) {
  const std::string today = GetTodayDate();
  if (midnight) LOGF("[DailyReportService] 开始生成所有数据库的每日报告...");
  sql::DBPtr sys = database::SystemDB();
  // While a live switch of the system database runs there is none for a moment: the pass is skipped.
  auto records = sys ? orm::Find<model::GameDatabase>(*sys, orm::Query().Where("status = ?", {1}))
                     : common::Result<std::vector<model::GameDatabase>>(common::Fail("system database is not open"));
  if (!records) {
    LOGF("[DailyReportService] 获取数据库列表失败: {}", records.error().message());
    return;
  }
  for (const auto& rec : *records) {
    auto db = database::GetGameDB(rec.Name);
    if (!db) {
      LOGF("[DailyReportService] 连接数据库 {} 失败: {}", rec.Name, db.error().message());
      continue;
    }
    if (orm::First<model::DailyReport>(**db, orm::Query().Where("date = ?", {today}))) {
      if (midnight) LOGF("[DailyReportService] 数据库 {} 今日报告已存在，跳过", rec.Name);
      continue;
    }
    LOGF("[DailyReportService] 为数据库 {} 生成 {} 的每日报告", rec.Name, today);
    if (auto st = GenerateDailyReport(*db, rec.Name, today); !st) {
      LOGF("[DailyReportService] 数据库 {} 的每日报告未生成: {}", rec.Name, st.error().message());
    }
  }
  if (midnight) LOGF("[DailyReportService] 所有每日报告生成完成");
}

void DailyReportService::checkAndGenerateReport() { Pass(false); }
void DailyReportService::generateAllDailyReports() { Pass(true); }

void DailyReportService::Start() {
  LOGF("[DailyReportService] 启动每日报告服务");
  auto self = std::make_shared<DailyReportService>(*this);  // the tasks share the clock and the stop signal
  self->tasks_.reset();
  tasks_->Run([self] {
    while (true) {
      const auto wait = untilNextLocalMidnight(self->clock_->Now());
      LOGF("[DailyReportService] 距离下次报告生成: {}", common::FormatDuration(wait));
      if (self->clock_->Wait(*self->stopChan, wait)) break;
      self->RunGuarded(true);
    }
    LOGF("[DailyReportService] 停止每日报告服务");
  });
  tasks_->Run([self] {
    while (!self->clock_->Wait(*self->stopChan, kReportCheckInterval)) self->RunGuarded(false);
    LOGF("[DailyReportService] 停止定时检查");
  });
}

void DailyReportService::RunGuarded(bool midnight) {
  // No failure ends a task: a pass that throws is logged and the task waits for the next one.
  try {
    Pass(midnight);
  } catch (const std::exception& e) {
    LOGF("[DailyReportService] pass failed: {}", e.what());
  }
}

void DailyReportService::Stop() {
  stopChan->Raise();
  if (tasks_) tasks_->JoinAll();
}

DailyReportService::~DailyReportService() {
  if (tasks_) Stop();
}

std::unique_ptr<DailyReportService> NewDailyReportService(std::shared_ptr<common::ServiceClock> clock) {
  return std::make_unique<DailyReportService>(std::move(clock));
}

}  // namespace service
