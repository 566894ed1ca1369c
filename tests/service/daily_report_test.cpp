#include "service/daily_report.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/log_capture.h"
#include "fixtures/manual_clock.h"
#include "fixtures/scoped_zone.h"
#include "http/handle/api_fixture.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/team_user_row.h"
#include "service/background.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;
using namespace std::chrono;
using nlohmann::ordered_json;
using testdb::Backend;

// Unix seconds of a local date and time of day.
int64_t At(const std::string& date, int hour = 0, int minute = 0, int second = 0) {
  int64_t t = 0;
  EXPECT_TRUE(common::ParseDate(date, &t)) << date;
  return t + hour * 3600 + minute * 60 + second;
}

using fixtures::ScopedZone;

TEST(DailyReportDays, NextMidnightAndTheDayWindowFollowTheZone) {
  ScopedZone zone("America/New_York");
  // 2026-03-08 has 23 hours there, 2026-11-01 has 25.
  struct Case {
    std::string date;
    hours day;
  };
  for (const auto& tc :
       std::vector<Case>{{"2026-03-08", hours(23)}, {"2026-11-01", hours(25)}, {"2026-06-01", hours(24)}}) {
    SCOPED_TRACE(tc.date);
    const auto midnight = system_clock::from_time_t(At(tc.date));
    EXPECT_EQ(service::untilNextLocalMidnight(midnight), tc.day);
    EXPECT_EQ(service::getDayEndTimestamp(tc.date) - service::getDayStartTimestamp(tc.date),
              duration_cast<seconds>(tc.day).count() - 1);
  }
  EXPECT_EQ(service::getDayStartTimestamp("2024-13-45"), 0);
  EXPECT_EQ(service::getDayEndTimestamp("today"), 0);
}

// The attendance section as it was counted before: three queries per member of each target group. The grouped
// pass must give the same section, names compared as the engine compares them.
std::vector<model::TaskAttendanceInfo> PerMemberAttendance(sql::DB& db, int64_t start, int64_t end) {
  auto count = [&db](const std::string& sql, std::vector<sql::Value> args) -> int64_t {
    auto r = db.Raw(sql, std::move(args));
    return r && !r->rows.empty() ? r->rows[0][0].AsInt() : 0;
  };
  auto heroes = [&](int64_t pos, const std::string& name, int garrison) {
    return count(
        "SELECT COUNT(*) FROM (SELECT attack_base_heroid FROM reports WHERE wid = ? AND attack_name = ? AND "
        "garrison = ? GROUP BY attack_base_heroid) AS heroes",
        {pos, name, garrison});
  };
  auto tasks = orm::Find<model::Task>(db, orm::Query().Where("created_at >= ? AND created_at <= ?", {start, end}));
  EXPECT_TRUE(tasks);
  std::vector<model::TaskAttendanceInfo> out;
  for (const auto& t : tasks.value_or(std::vector<model::Task>{})) {
    model::TaskAttendanceInfo info{t.Id, t.Name, t.Pos, {}};
    std::set<std::string> visited;
    for (const auto& target : t.Target.value_or(std::vector<std::string>{})) {
      if (!visited.insert(target).second) continue;
      auto members = orm::Find<model::TeamUser>(db, orm::Query().Eq("group", target));
      EXPECT_TRUE(members);
      for (const auto& m : members.value_or(std::vector<model::TeamUser>{})) {
        const std::string group = m.Group.empty() ? model::kUngrouped : m.Group;
        auto g = std::find_if(info.GroupStats.begin(), info.GroupStats.end(),
                              [&](const auto& e) { return e.GroupName == group; });
        if (g == info.GroupStats.end()) g = info.GroupStats.insert(g, model::GroupAttendanceStats{group});
        ++g->TotalMembers;
        if (count("SELECT COUNT(*) FROM reports WHERE wid = ? AND attack_name = ?", {t.Pos, m.Name}) > 0) {
          ++g->AttendedMembers;
        }
        g->AtkNum += heroes(t.Pos, m.Name, 0);
        g->DisNum += heroes(t.Pos, m.Name, 1);
      }
    }
    out.push_back(std::move(info));
  }
  return out;
}

class DailyReportTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    rec_ = NewDatabase("daily");
    game_ = Open(rec_);
    bound_user_ = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec_.ID}});
    bound_admin_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec_.ID}});
  }
  model::GameDatabase NewDatabase(const std::string& name) {
    auto rec = database::CreateGameDatabase(U(name), "", "", "", "", "", 1);
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? *rec : model::GameDatabase{};
  }
  sql::DBPtr Open(const model::GameDatabase& rec) {
    auto db = database::GetGameDB(rec.Name);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }
  void Member(int64_t id, const std::string& name, const std::string& group, int64_t power, int64_t wu) {
    model::TeamUser u;
    u.Id = id;
    u.Name = name;
    u.Group = group;
    u.Power = power;
    u.Wu = wu;
    ASSERT_TRUE(orm::Insert(*game_, u));
  }
  void Land(int64_t player, const std::string& name, int64_t time, int64_t success) {
    model::LandRecord r;
    r.PlayerId = player;
    r.PlayerName = name;
    r.AttackTime = time;
    r.IsSuccess = success;
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  void History(const std::string& name, const std::string& action, int64_t time, const std::string& group) {
    model::MemberHistory h;
    h.Name = name;
    h.Action = action;
    h.ActionTime = time;
    h.GroupName = group;
    h.Power = 7;
    ASSERT_TRUE(orm::Insert(*game_, h));
  }
  void Siege(int64_t pos, const std::string& attacker, int64_t hero, int64_t garrison) {
    model::Report r;
    r.Wid = pos;
    r.AttackName = attacker;
    r.AttackBaseHeroid = hero;
    r.Garrison = garrison;
    r.Time = At("2026-12-01");
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  int64_t Reports(sql::DB& db) {
    auto n = orm::Count<model::DailyReport>(db);
    EXPECT_TRUE(n);
    return n ? *n : -1;
  }

  model::GameDatabase rec_;
  sql::DBPtr game_;
  std::string bound_user_, bound_admin_;
};

TEST_P(DailyReportTest, SectionsAndTextOfADay) {
  const std::string day = "2026-12-16";
  Member(1, "甲", "一组", 1200, 10);
  Member(2, "乙", "一组", 900, 10);
  Member(3, "丙", "一组", 800, 11);
  Member(4, "丁", "", 100, 0);
  Land(1, "甲", At(day), 1);                          // first second of the day
  Land(1, "甲", At(day, 23, 59, 59), 2);              // last second; 2 is a failure
  Land(9, "路人", At(day, 12), 0);                    // not a member: ungrouped
  Land(1, "甲", At(day) - 1, 1);                      // the day before
  History("新人", "join", At(day), "一组");           // first second of the day
  History("旧人", "leave", At(day, 23, 59, 59), "");  // last second
  History("某人", "kick", At(day, 10), "二组");       // an entry of its own, both lists empty
  History("昨人", "join", At(day) - 5, "一组");

  model::Task task;
  task.Name = "攻城";
  task.Pos = 1230045;
  task.Target = std::vector<std::string>{"一组", "一组", "空组"};
  task.CreatedAt = At(day, 7);
  ASSERT_TRUE(orm::Insert(*game_, task));
  model::Task old_task;
  old_task.Name = "旧";
  old_task.CreatedAt = At(day) - 60;
  ASSERT_TRUE(orm::Insert(*game_, old_task));
  Siege(1230045, "甲", 100, 0);
  Siege(1230045, "甲", 100, 0);  // same main hero: one team
  Siege(1230045, "甲", 101, 0);
  Siege(1230045, "甲", 100, 1);
  Siege(1230045, "乙", 5, 1);
  Siege(1230045, "乙", 6, 0);  // main teams and demolition teams differ in count
  Siege(999, "丙", 5, 0);      // elsewhere

  fixtures::LogCapture log;
  fixtures::ManualClock clock(system_clock::from_time_t(At(day, 23, 0, 3)));
  service::DailyReportService svc(std::shared_ptr<common::ServiceClock>(&clock, [](auto*) {}));
  ASSERT_TRUE(svc.GenerateDailyReport(game_, "named", day));
  EXPECT_TRUE(log.Has("[DailyReportService] 报告已保存: named - " + day));

  auto row = orm::First<model::DailyReport>(*game_, orm::Query().Where("date = ?", {day}));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->DBName, "named");
  EXPECT_EQ(ordered_json::parse(row->LandStats), ordered_json::parse(R"([
      {"group_name":"一组","total_count":2,"success_count":1,"fail_count":1,
       "players":[{"player_name":"甲","group_name":"一组","count":2,"success_count":1}]},
      {"group_name":"未分组","total_count":1,"success_count":0,"fail_count":1,
       "players":[{"player_name":"路人","group_name":"未分组","count":1,"success_count":0}]}])"));
  EXPECT_EQ(ordered_json::parse(row->MemberChanges), ordered_json::parse(R"([
      {"group_name":"一组","join_list":[{"name":"新人","action_time":)" + std::to_string(At(day)) +
                                                                         R"(,"power":7}],"leave_list":[]},
      {"group_name":"未分组","join_list":[],"leave_list":[{"name":"旧人","action_time":)" +
                                                                         std::to_string(At(day, 23, 59, 59)) +
                                                                         R"(,"power":7}]},
      {"group_name":"二组","join_list":[],"leave_list":[]}])"));
  // The group named twice is counted once; the group without members adds nothing.
  EXPECT_EQ(ordered_json::parse(row->TaskAttendance), ordered_json::parse(R"([
      {"task_id":1,"task_name":"攻城","task_pos":1230045,"group_stats":[
        {"group_name":"一组","total_members":3,"attended_members":2,"atk_num":3,"dis_num":2}]}])"));
  EXPECT_EQ(ordered_json::parse(row->WuStats)[0], ordered_json::parse(R"(
      {"group_name":"一组","member_count":3,"total_wu":31,"average_wu":10,"zero_wu_count":0,
       "players":[{"player_name":"甲","group_name":"一组","wu":10},{"player_name":"乙","group_name":"一组","wu":10},
                  {"player_name":"丙","group_name":"一组","wu":11}]})"));
  EXPECT_EQ(ordered_json::parse(row->MemberList)[3],
            (ordered_json{{"id", 4}, {"name", "丁"}, {"group", ""}, {"power", 100}, {"wu", 0}}));
  auto content = ordered_json::parse(row->Content);
  EXPECT_EQ(content["generated_at"], day + " 23:00:03");
  EXPECT_EQ(content["task_attendance"], ordered_json::parse(row->TaskAttendance));

  auto text = service::GenerateTextReport(*row);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text,
            "📊 每日报告 - 2026-12-16\n"
            "===================================================\n"
            "\n"
            "【同盟成员】\n"
            "  一组 (3人):\n"
            "    - 甲 (势力:1200 武勋:10)\n"
            "    - 乙 (势力:900 武勋:10)\n"
            "    - 丙 (势力:800 武勋:11)\n"
            "  未分组 (1人):\n"
            "    - 丁 (势力:100 武勋:0)\n"
            "\n"
            "【翻地统计】\n"
            "  一组: 总计 2 (成功 1 / 失败 1)\n"
            "    - 甲: 2次 (成功 1)\n"
            "  未分组: 总计 1 (成功 0 / 失败 1)\n"
            "    - 路人: 1次 (成功 0)\n"
            "\n"
            "【成员变动】\n"
            "  一组:\n"
            "    入盟: 新人\n"
            "  未分组:\n"
            "    退盟: 旧人\n"
            "  二组:\n"
            "\n"
            "【攻城出勤】\n"
            "  任务: 攻城 (坐标: 1230045)\n"
            "    一组: 出勤 2/3 (主力 3次 / 拆迁 2队)\n"
            "\n"
            "【武勋统计】\n"
            "  一组: 总武勋 31 (平均 10, 0人未获得武勋)\n"
            "    - 甲: 10\n"
            "    - 乙: 10\n"
            "    - 丙: 11\n"
            "  未分组: 总武勋 0 (平均 0, 1人未获得武勋)\n"
            "    - 丁: 0\n"
            "\n"
            "\n"
            "报告生成时间: 2026-12-16 23:00:03\n");

  auto snapshots = orm::Count<model::WuSnapshot>(*game_);
  ASSERT_TRUE(snapshots);
  EXPECT_EQ(*snapshots, 4) << "the stored report refreshes the day's snapshots";

  // The same date again: refused by the unique date and logged; the stored report stays.
  auto again = svc.GenerateDailyReport(game_, "named", day);
  EXPECT_FALSE(again);
  EXPECT_EQ(log.Count("[DailyReportService] 创建报告失败: "), 1u);
  EXPECT_EQ(Reports(*game_), 1);
}

// The attendance of the day's tasks equals the per-member count of before: members without reports, reports at
// other positions and outside a task's window, repeated and missing heroes, other garrison values, a name held
// twice, names that differ only in case or a trailing blank, an empty target group and one without members.
TEST_P(DailyReportTest, AttendanceEqualsThePerMemberCount) {
  const std::string day = "2026-12-16";
  Member(1, "甲", "一组", 0, 0);
  Member(2, "乙", "一组", 0, 0);
  Member(8, "戊", "一组", 0, 0);  // no report anywhere
  Member(3, "丙", "二组", 0, 0);  // reports only elsewhere
  Member(5, "Bob", "二组", 0, 0);
  Member(6, "bob ", "三组", 0, 0);
  Member(7, "甲", "三组", 0, 0);  // a second member of the same name
  Member(4, "丁", "", 0, 0);
  auto task = [&](const std::string& name, int64_t pos, std::vector<std::string> targets, int64_t created) {
    model::Task t;
    t.Name = name;
    t.Pos = pos;
    t.Time = 100;  // the window plays no part here
    t.EndTime = 200;
    t.Target = std::move(targets);
    t.CreatedAt = created;
    ASSERT_TRUE(orm::Insert(*game_, t));
  };
  task("主城", 1230045, {"一组", "二组", "一组"}, At(day));  // the first second of the day
  task("分城", 50006, {"", "三组", "无人组"}, At(day, 12));
  task("空", 7, {"无人组"}, At(day, 23, 59, 59));
  task("昨日", 1230045, {"一组"}, At(day) - 1);
  Siege(1230045, "甲", 1, 0);
  Siege(1230045, "甲", 1, 0);  // the same main hero again
  Siege(1230045, "甲", 2, 0);
  Siege(1230045, "甲", 1, 1);
  Siege(1230045, "乙", 3, 2);  // neither attack nor garrison, yet attended
  Siege(1230045, "Bob", 4, 0);
  Siege(1230045, "BOB", 5, 0);
  Siege(999, "丙", 5, 0);
  Siege(50006, "甲", 0, 1);
  Siege(50006, "甲", 0, 1);
  Siege(50006, "丁", 9, 0);
  Siege(50006, "bob", 1, 0);
  Siege(50006, "bob ", 2, 1);
  ASSERT_TRUE(game_->Exec("UPDATE reports SET attack_base_heroid = NULL WHERE wid = 50006 AND attack_name = ?",
                          {std::string("甲")}));
  ASSERT_TRUE(game_->Exec("UPDATE reports SET time = 5 WHERE attack_name = ?", {std::string("乙")}));

  const int64_t start = service::getDayStartTimestamp(day), end = service::getDayEndTimestamp(day);
  const auto got = service::generateTaskAttendance(*game_, start, end);
  EXPECT_EQ(ordered_json(got).dump(), ordered_json(PerMemberAttendance(*game_, start, end)).dump());
  ASSERT_EQ(got.size(), 3u);
  ASSERT_FALSE(got[0].GroupStats.empty());
  EXPECT_EQ(got[0].GroupStats[0], (model::GroupAttendanceStats{"一组", 3, 2, 2, 1}));
  EXPECT_TRUE(got[2].GroupStats.empty());
}

TEST_P(DailyReportTest, EmptyDayRendersTitleRuleAndClosing) {
  fixtures::ManualClock clock(system_clock::from_time_t(At("2026-12-16", 0, 0, 3)));
  service::DailyReportService svc(std::shared_ptr<common::ServiceClock>(&clock, [](auto*) {}));
  ASSERT_TRUE(svc.GenerateDailyReport(game_, "x", "2026-12-16"));
  auto row = orm::First<model::DailyReport>(*game_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->TaskAttendance, "null");
  EXPECT_EQ(row->LandStats, "[]");
  auto text = service::GenerateTextReport(*row);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "📊 每日报告 - 2026-12-16\n===================================================\n\n\n"
            "报告生成时间: 2026-12-16 00:00:03\n");
  model::DailyReport broken;
  broken.Content = "{not json";
  auto bad = service::GenerateTextReport(broken);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("解析报告内容失败: ")) << bad.error().message();
}

// Midnight, the hourly pass and a stop while waiting, on a clock the test moves.
TEST_P(DailyReportTest, MidnightAndHourlyPassesOverTheEnabledDatabases) {
  auto second = NewDatabase("second");
  auto disabled = NewDatabase("disabled");
  auto second_db = Open(second);
  auto disabled_db = Open(disabled);
  ASSERT_TRUE(second_db && disabled_db);
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", disabled.ID), {{"status", 0}}));

  fixtures::LogCapture log;
  fixtures::ManualClock clock(system_clock::from_time_t(At("2026-12-16", 23, 59, 0)));
  auto svc = service::NewDailyReportService(std::shared_ptr<common::ServiceClock>(&clock, [](auto*) {}));
  svc->Start();
  ASSERT_TRUE(clock.AwaitWaits(2));
  EXPECT_TRUE(log.Has("[DailyReportService] 启动每日报告服务"));
  EXPECT_TRUE(log.Has("[DailyReportService] 距离下次报告生成: 1m0s"));
  EXPECT_EQ(Reports(*game_), 0) << "no pass at start";

  clock.Advance(minutes(1));  // local midnight
  ASSERT_TRUE(clock.AwaitWaits(3));
  const std::string today = "2026-12-17";
  EXPECT_TRUE(log.Has("[DailyReportService] 开始生成所有数据库的每日报告..."));
  EXPECT_TRUE(log.Has("[DailyReportService] 为数据库 " + rec_.Name + " 生成 " + today + " 的每日报告"));
  EXPECT_TRUE(log.Has("[DailyReportService] 报告已保存: " + second.Name + " - " + today));
  EXPECT_TRUE(log.Has("[DailyReportService] 所有每日报告生成完成"));
  EXPECT_TRUE(log.Has("[DailyReportService] 距离下次报告生成: 24h0m0s"));
  EXPECT_EQ(Reports(*game_), 1);
  EXPECT_EQ(Reports(*second_db), 1);
  EXPECT_EQ(Reports(*disabled_db), 0) << "a disabled database gets none";
  auto row = orm::First<model::DailyReport>(*game_);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Date, today);
  EXPECT_EQ(row->DBName, rec_.Name);

  // The hourly pass writes what is missing and says nothing of what is there.
  ASSERT_TRUE(orm::Delete<model::DailyReport>(*second_db, orm::Query().Where("1 = 1")));
  const size_t generated = log.Count("的每日报告");
  clock.Advance(minutes(59));  // an hour after start
  ASSERT_TRUE(clock.AwaitWaits(4));
  EXPECT_EQ(Reports(*second_db), 1);
  EXPECT_EQ(log.Count("的每日报告"), generated + 1);
  EXPECT_EQ(log.Count("今日报告已存在"), 0u);

  svc->Stop();  // returns once both tasks have ended
  EXPECT_TRUE(log.Has("[DailyReportService] 停止每日报告服务"));
  EXPECT_TRUE(log.Has("[DailyReportService] 停止定时检查"));
}

TEST_P(DailyReportTest, RoutesListShowRenderGenerateAndDelete) {
  struct Step {
    std::string method, target, sid;
    int status;
    std::string message;
  };
  const std::string today = common::FormatDate(common::NowUnix());
  const std::vector<Step> steps = {
      {"GET", "/v1/daily-report/list", bound_user_, 200, "ok"},
      {"POST", "/v1/daily-report/generate", bound_user_, 403, "需要管理员权限"},
      {"POST", "/v1/daily-report/generate", bound_admin_, 200, "报告生成成功"},
      {"GET", "/v1/daily-report/" + today, bound_user_, 200, "ok"},
      {"GET", "/v1/daily-report/" + today + "/text", bound_user_, 200, "ok"},
      {"GET", "/v1/daily-report/2024-13-45", bound_user_, 404, "未找到该日期的报告"},
      {"GET", "/v1/daily-report/2024-13-45/text", bound_user_, 404, "未找到该日期的报告"},
      {"DELETE", "/v1/daily-report/2024-01-01", bound_admin_, 404, "未找到该日期的报告"},
      {"DELETE", "/v1/daily-report/" + today, bound_user_, 403, "需要管理员权限"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.method + " " + s.target);
    auto r = Call(s.method, s.target, s.sid);
    EXPECT_EQ(r.status, s.status) << r.body;
    EXPECT_EQ(Envelope(r)["message"], s.message);
  }

  auto again = Call("POST", "/v1/daily-report/generate", bound_admin_);
  EXPECT_EQ(again.status, 500);
  EXPECT_TRUE(Envelope(again)["message"].get<std::string>().starts_with("创建报告失败: ")) << again.body;
  EXPECT_EQ(Reports(*game_), 1);

  auto one = Envelope(Call("GET", "/v1/daily-report/" + today, bound_user_))["data"];
  EXPECT_EQ(one["report"]["date"], today);
  EXPECT_EQ(one["report"]["db_name"], "manual");
  EXPECT_TRUE(one["report"]["content"].is_string());
  EXPECT_EQ(one["content"]["task_attendance"], nullptr);
  EXPECT_EQ(one["content"]["land_stats"], ordered_json::array());
  auto text = Envelope(Call("GET", "/v1/daily-report/" + today + "/text", bound_user_))["data"];
  EXPECT_EQ(text["date"], today);
  EXPECT_TRUE(text["text"].get<std::string>().starts_with("📊 每日报告 - " + today + "\n"));

  for (const std::string date : {"2026-01-01", "2026-01-02", "2026-01-03"}) {
    model::DailyReport r;
    r.Date = date;
    r.Content = "{}";
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  struct Page {
    std::string query;
    int64_t page, size;
    std::vector<std::string> dates;
  };
  for (const auto& p :
       std::vector<Page>{{"", 1, 20, {today, "2026-01-03", "2026-01-02", "2026-01-01"}},
                         {"?page=2&page_size=3", 2, 3, {"2026-01-01"}},
                         {"?page=-1&page_size=500", 1, 20, {today, "2026-01-03", "2026-01-02", "2026-01-01"}},
                         {"?page=x&page_size=0", 1, 20, {today, "2026-01-03", "2026-01-02", "2026-01-01"}},
                         {"?page_size=100", 1, 100, {today, "2026-01-03", "2026-01-02", "2026-01-01"}},
                         {"?page_size=101", 1, 20, {today, "2026-01-03", "2026-01-02", "2026-01-01"}},
                         {"?page_size=1", 1, 1, {today}},
                         {"?page=9", 9, 20, {}}}) {
    SCOPED_TRACE(p.query);
    auto data = Envelope(Call("GET", "/v1/daily-report/list" + p.query, bound_user_))["data"];
    EXPECT_EQ(data["total"], 4);
    EXPECT_EQ(data["page"], p.page);
    EXPECT_EQ(data["page_size"], p.size);
    ASSERT_TRUE(data["list"].is_array());
    std::vector<std::string> dates;
    for (const auto& row : data["list"]) dates.push_back(row["date"]);
    EXPECT_EQ(dates, p.dates);
  }

  auto deleted = Call("DELETE", "/v1/daily-report/" + today, bound_admin_);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(Envelope(deleted)["message"], "删除成功");
  EXPECT_EQ(Envelope(deleted)["data"], 1);
  EXPECT_EQ(Call("DELETE", "/v1/daily-report/" + today, bound_admin_).status, 404);
  EXPECT_EQ(Call("POST", "/v1/daily-report/generate", bound_admin_).status, 200) << "written anew after deletion";
}

INSTANTIATE_TEST_SUITE_P(Backends, DailyReportTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
