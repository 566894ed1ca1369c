#include <gtest/gtest.h>

#include <set>

#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/log_capture.h"
#include "fixtures/manual_clock.h"
#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/background.h"
#include "service/settings.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

int64_t Local(int month, int day, int hour) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_isdst = -1;
  return common::FromLocalTime(t);
}

// "Now" of the runs and its 7-day cutoff.
const int64_t kNow = Local(12, 16, 12);
const int64_t kCutoff = Local(12, 9, 12);
constexpr const char* kForm = "application/x-www-form-urlencoded";

class CleanupTest : public apitest::GameApiTest {
 protected:
  void AddTask(sql::DB& db, int64_t pos, int64_t created_at) {
    model::Task t;
    t.Name = "t" + std::to_string(pos);
    t.Pos = pos;
    t.CreatedAt = created_at;
    auto st = orm::Insert(db, t);
    ASSERT_TRUE(st) << st.error().message();
    // The layer stamps a zero creation time on insert: put the stored value back.
    auto n = orm::Update<model::Task>(db, orm::Query().Eq("id", t.Id), {{"created_at", created_at}});
    ASSERT_TRUE(n) << n.error().message();
  }
  void AddReport(sql::DB& db, int64_t wid, int64_t time) {
    model::Report r;
    r.Wid = wid;
    r.Time = time;
    auto st = orm::Insert(db, r);
    ASSERT_TRUE(st) << st.error().message();
  }
  void AddBattle(sql::DB& db, int64_t battle_id, const std::string& wid, int64_t time) {
    model::BattleReport b;
    b.BattleId = battle_id;
    b.Wid = wid;
    b.Time = time;
    auto st = orm::Insert(db, b);
    ASSERT_TRUE(st) << st.error().message();
  }
  template <typename R>
  static std::vector<R> All(sql::DB& db) {
    auto rows = orm::Find<R>(db);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<R>{};
  }
  std::multiset<std::pair<int64_t, int64_t>> Tasks(sql::DB& db) {
    std::multiset<std::pair<int64_t, int64_t>> out;
    for (const auto& t : All<model::Task>(db)) out.insert({t.Pos, t.CreatedAt});
    return out;
  }
  std::multiset<std::pair<int64_t, int64_t>> Reports(sql::DB& db) {
    std::multiset<std::pair<int64_t, int64_t>> out;
    for (const auto& r : All<model::Report>(db)) out.insert({r.Wid, r.Time});
    return out;
  }
  std::set<int64_t> Battles(sql::DB& db) {
    std::set<int64_t> out;
    for (const auto& b : All<model::BattleReport>(db)) out.insert(b.BattleId);
    return out;
  }
  service::CleanupService AtNow() {
    return service::CleanupService(
        std::make_shared<fixtures::ManualClock>(std::chrono::system_clock::from_time_t(kNow)));
  }
  static ordered_json Data(const testhttp::Reply& r) { return Envelope(r)["data"]; }
};

TEST_P(CleanupTest, RetentionRunDeletesExpiredTasksAndOrphansOnly) {
  sql::DB& db = *game_;
  AddTask(db, 1001, kCutoff - 1);  // expired
  AddTask(db, 2002, kCutoff);      // created at the cutoff second: kept
  AddTask(db, 3003, 0);            // no creation time: kept
  AddTask(db, 3004, -5);
  AddTask(db, 4004, kCutoff - 100);  // expired, but a newer task holds the same position
  AddTask(db, 4004, kNow - 10);

  AddReport(db, 1001, kNow);         // at the expired task's position: goes with it, not counted
  AddReport(db, 4004, kNow);         // still counted by the kept task at 4004
  AddReport(db, 4004, kCutoff - 5);  // old, but its position is held
  AddReport(db, 2002, kCutoff - 5);
  AddReport(db, 5005, kCutoff - 1);  // orphan
  AddReport(db, 5005, kCutoff);      // exactly at the cutoff: kept
  AddReport(db, 6006, kNow);

  AddBattle(db, 1, "1001", kNow);  // at the expired task's position
  AddBattle(db, 2, "4004", kNow);
  AddBattle(db, 3, "5005", kCutoff - 1);   // orphan on both engines
  AddBattle(db, 4, "12,34", kCutoff - 1);  // not numeric: only the all-reports run removes it
  AddBattle(db, 5, "02002", kCutoff - 1);  // text differs from the task's on SQLite, same number on MySQL
  AddBattle(db, 6, " 7007 ", kCutoff - 1);
  AddBattle(db, 7, "2002", kCutoff - 1);
  AddBattle(db, 8, "5005", kCutoff);
  AddBattle(db, 9, "-5", kCutoff - 1);
  AddBattle(db, 10, "1001", kCutoff - 1);  // old at the expired position: goes with the task

  fixtures::LogCapture log;
  auto r = AtNow().ExecuteCleanupByDays(15);  // 15 is no offered period: 7
  EXPECT_EQ(r.RetentionDays, 7);
  EXPECT_EQ(r.DeletedTasks, 2);
  EXPECT_EQ(r.DatabaseCount, 1);
  EXPECT_EQ(Tasks(db),
            (std::multiset<std::pair<int64_t, int64_t>>{{2002, kCutoff}, {3003, 0}, {3004, -5}, {4004, kNow - 10}}));
  EXPECT_EQ(Reports(db), (std::multiset<std::pair<int64_t, int64_t>>{
                             {4004, kNow}, {4004, kCutoff - 5}, {2002, kCutoff - 5}, {5005, kCutoff}, {6006, kNow}}));
  const std::string name = U("game");
  EXPECT_EQ(
      log.Count("[CleanupService] 数据库 " + name + " 删除过期任务: 2 个, 关联考勤战报: 1 条, 关联详细战报: 2 条"), 1u);
  EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name + " 删除孤立考勤战报: 1 条"), 1u);
  if (IsMySQL()) {
    EXPECT_EQ(r.DeletedReports, 2);
    EXPECT_EQ(Battles(db), (std::set<int64_t>{2, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name + " 删除孤立详细战报: 1 条"), 1u);
  } else {
    EXPECT_EQ(r.DeletedReports, 5);
    EXPECT_EQ(Battles(db), (std::set<int64_t>{2, 4, 7, 8}));
    EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name + " 删除孤立详细战报: 4 条"), 1u);
  }
  EXPECT_EQ(log.Count("[CleanupService] 开始执行数据清理 retention_days=7 ..."), 1u);
  EXPECT_EQ(log.Count("[CleanupService] 清理完成 - 保留天数:7 删除任务:2 删除战报:" + std::to_string(r.DeletedReports) +
                      " 库数:1"),
            1u);
  EXPECT_EQ(log.Count("[CleanupService] 已更新清理时间戳: " + std::to_string(kNow)), 1u);
  EXPECT_EQ(service::GetCleanupConfig().LastCleanupAt, kNow);
}

TEST_P(CleanupTest, NoExpiredTaskStillRemovesOrphansInChunks) {
  sql::DB& db = *game_;
  constexpr int64_t kOrphans = 40001;
  std::vector<model::BattleReport> old(kOrphans);
  for (int64_t i = 0; i < kOrphans; ++i) {
    old[i].BattleId = i + 1;
    old[i].Wid = std::to_string(100000 + i);
    old[i].Time = kCutoff - 1;
  }
  ASSERT_TRUE(orm::InsertMany(db, old));
  AddBattle(db, kOrphans + 1, "100000", kNow);
  AddReport(db, 7, kCutoff - 1);

  fixtures::LogCapture log;
  auto r = AtNow().ExecuteCleanupByDays(7);
  EXPECT_EQ(r.DeletedTasks, 0);
  EXPECT_EQ(r.DeletedReports, kOrphans + 1);
  EXPECT_EQ(Battles(db), std::set<int64_t>{kOrphans + 1});
  EXPECT_TRUE(Reports(db).empty());
  EXPECT_EQ(log.Count("删除过期任务:"), 0u);
}

// Deletes that take many statements (more tasks, positions and rows than one statement takes) count and log
// what single deletes would.
TEST_P(CleanupTest, LargeRunsCountAcrossManyStatements) {
  sql::DB& db = *game_;
  constexpr int64_t kExpired = 1500, kKept = 20;
  std::vector<model::Task> tasks;
  for (int64_t i = 1; i <= kExpired + kKept; ++i) {
    model::Task& t = tasks.emplace_back();
    t.Name = "t" + std::to_string(i);
    t.Pos = i;
    t.CreatedAt = i <= kExpired ? kCutoff - i : kNow - i;
  }
  ASSERT_TRUE(orm::InsertMany(db, tasks));
  // Per table: rows at expired positions, at kept ones, and old orphans, interleaved.
  struct Mix {
    int64_t expired, kept, orphans;
  };
  const Mix reports{2500, 300, 1200}, battles{2600, 200, 1100};
  auto position = [&](const Mix& m, int64_t i) {
    const int64_t slot = i * 7919 % (m.expired + m.kept + m.orphans);  // a prime: every slot once, spread out
    if (slot < m.expired) return 1 + i % kExpired;
    if (slot < m.expired + m.kept) return kExpired + 1 + i % kKept;
    return 900000 + i;
  };
  std::vector<model::Report> rs;
  for (int64_t i = 0; i < reports.expired + reports.kept + reports.orphans; ++i) {
    model::Report& r = rs.emplace_back();
    r.Wid = position(reports, i);
    r.Time = kCutoff - 1 - i % 50;
  }
  std::vector<model::BattleReport> bs;
  for (int64_t i = 0; i < battles.expired + battles.kept + battles.orphans; ++i) {
    model::BattleReport& b = bs.emplace_back();
    b.BattleId = i + 1;
    b.Wid = std::to_string(position(battles, i));
    b.Time = kCutoff - 1 - i % 50;
  }
  ASSERT_TRUE(orm::InsertMany(db, rs));
  ASSERT_TRUE(orm::InsertMany(db, bs));

  fixtures::LogCapture log;
  auto r = AtNow().ExecuteCleanupByDays(7);
  EXPECT_EQ(r.DeletedTasks, kExpired);
  EXPECT_EQ(r.DeletedReports, reports.orphans + battles.orphans);
  const std::string name = U("game");
  EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name +
                      " 删除过期任务: 1500 个, 关联考勤战报: 2500 条, 关联详细战报: 2600 条"),
            1u);
  EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name + " 删除孤立考勤战报: 1200 条"), 1u);
  EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name + " 删除孤立详细战报: 1100 条"), 1u);
  EXPECT_EQ(Tasks(db).size(), static_cast<size_t>(kKept));
  EXPECT_EQ(Reports(db).size(), static_cast<size_t>(reports.kept));
  EXPECT_EQ(Battles(db).size(), static_cast<size_t>(battles.kept));

  r = AtNow().ExecuteCleanupAllReports();
  EXPECT_EQ(r.DeletedReports, reports.kept + battles.kept);
  EXPECT_EQ(log.Count("[CleanupService] 数据库 " + name + " 成功删除战报相关 500 条"), 1u);
  EXPECT_TRUE(Reports(db).empty());
  EXPECT_TRUE(Battles(db).empty());
  EXPECT_EQ(Tasks(db).size(), static_cast<size_t>(kKept));
}

TEST_P(CleanupTest, DatabasesThatFailToOpenAreCountedAndSkipped) {
  AddTask(*game_, 1, kCutoff - 1);
  Record(U("gone"));  // registered, never created
  fixtures::LogCapture log;
  auto r = AtNow().ExecuteCleanupByDays(7);
  EXPECT_EQ(r.DatabaseCount, 2);
  EXPECT_EQ(r.DeletedTasks, 1);
  EXPECT_EQ(service::GetCleanupConfig().LastCleanupAt, kNow);
}

TEST_P(CleanupTest, AllReportsRunEmptiesReportTablesWhereSiegeReportsExist) {
  auto other_rec = database::CreateGameDatabase(U("other"), "", "", "", "", "", 2);
  ASSERT_TRUE(other_rec) << other_rec.error().message();
  sql::DBPtr other = *database::GetGameDB(other_rec->Name);
  AddTask(*game_, 1, kCutoff - 1);
  AddReport(*game_, 1, kNow);
  AddReport(*game_, 2, kCutoff - 1);
  AddBattle(*game_, 1, "12,34", kNow);
  AddBattle(*other, 2, "1", kCutoff - 1);  // no siege report there: kept

  fixtures::LogCapture log;
  auto r = AtNow().ExecuteCleanupAllReports();
  EXPECT_EQ(r.ToJSON().dump(), R"({"retention_days":0,"deleted_tasks":0,"deleted_reports":3,"database_count":2})");
  EXPECT_EQ(Tasks(*game_).size(), 1u);
  EXPECT_TRUE(Reports(*game_).empty());
  EXPECT_TRUE(Battles(*game_).empty());
  EXPECT_EQ(Battles(*other), std::set<int64_t>{2});
  EXPECT_EQ(log.Count("[CleanupService] 数据库 " + other_rec->Name + " 没有战报，跳过清理"), 1u);
  EXPECT_EQ(log.Count("[CleanupService] 所有战报清理完成 - 删除战报总数: 3"), 1u);
  EXPECT_EQ(service::GetCleanupConfig().LastCleanupAt, kNow);
}

TEST_P(CleanupTest, SaveReadsFormBeforeQueryAndNormalises) {
  struct Case {
    std::string query, body;
    int64_t days;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"", "", 7, true},
      {"?days=30", "retention_days=+", 30, true},
      {"?retention_days=60", "days=30", 30, true},
      {"", "retention_days=45&auto_enabled=No", 7, false},
      {"?auto_enabled=0", "days=abc", 7, false},
      {"?auto_enabled=0", "days=60&auto_enabled=", 60, true},
      {"", "auto_enabled=true", 7, true},
      {"?auto_enabled=off", "retention_days=60", 60, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query + " | " + tc.body);
    ASSERT_TRUE(service::SaveCleanupConfig(60, false));  // the opposite of most cases
    auto r = Call("POST", "/v1/admin/cleanup/config" + tc.query, admin_, tc.body, kForm);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Envelope(r)["message"], "清理配置已保存");
    EXPECT_EQ(Data(r)["retention_days"], tc.days);
    EXPECT_EQ(Data(r)["auto_enabled"], tc.enabled);
    auto cfg = service::GetCleanupConfig();
    EXPECT_EQ(cfg.RetentionDays, tc.days);
    EXPECT_EQ(cfg.AutoEnabled, tc.enabled);
  }
  auto got = Data(Call("GET", "/v1/admin/cleanup/config", admin_));
  EXPECT_EQ(got.dump(), R"({"retention_days":60,"auto_enabled":false,"last_cleanup_at":0})");
}

TEST_P(CleanupTest, ExecuteChoosesTheRunByType) {
  ASSERT_TRUE(service::SaveCleanupConfig(30, true));
  struct Case {
    std::string query, body;
    std::string message;
    int64_t days;  // -1: the all-reports run
  };
  const std::vector<Case> cases = {
      {"?type=all", "", "按当前配置清理完成", 30},  // the query counts only for a blank form field
      {"?type=all", "type=+", "所有战报清理完成", -1}, {"", "type=All_Reports", "所有战报清理完成", -1},
      {"", "type=+30+", "按保留天数清理完成", 30},     {"", "type=15", "按保留天数清理完成", 7},
      {"", "type=60", "按保留天数清理完成", 60},       {"?type=7", "type=AUTO", "按当前配置清理完成", 30},
      {"", "type=+&x=1", "按当前配置清理完成", 30},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query + " | " + tc.body);
    AddReport(*game_, 1, common::NowUnix());
    auto r = Call("POST", "/v1/admin/cleanup/execute" + tc.query, admin_, tc.body, kForm);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Envelope(r)["message"], tc.message);
    const auto data = Data(r);
    EXPECT_EQ(data["result"]["retention_days"], tc.days < 0 ? 0 : tc.days);
    EXPECT_EQ(data["result"]["database_count"], 1);
    EXPECT_EQ(Reports(*game_).empty(), tc.days < 0);  // a new report survives a retention run
    EXPECT_EQ(data["config"]["retention_days"], 30);
    EXPECT_GT(data["config"]["last_cleanup_at"].get<int64_t>(), 0);
  }
}

TEST_P(CleanupTest, RefusalsAndTheOpenLastRun) {
  AddReport(*game_, 1, kCutoff - 1);
  auto bad = Call("POST", "/v1/admin/cleanup/execute", admin_, "type=weekly", kForm);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Envelope(bad)["message"], "不支持的清理类型，请使用 7/30/60/auto/all_reports");
  EXPECT_EQ(Reports(*game_).size(), 1u);

  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/v1/admin/cleanup/config"},
                                                        {"POST", "/v1/admin/cleanup/config"},
                                                        {"POST", "/v1/admin/cleanup/execute"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(Call(method, path, user_, "type=all", kForm).status, 403);
    EXPECT_EQ(Call(method, path, "", "type=all", kForm).status, 401);
  }
  EXPECT_EQ(Reports(*game_).size(), 1u);
  EXPECT_EQ(service::GetSystemConfigValue(service::kCleanupRetentionDaysKey)->found, false);

  auto open = Data(Call("GET", "/v1/cleanup/timestamp", ""));
  EXPECT_EQ(open.dump(), R"({"timestamp":0,"retention_days":7,"auto_enabled":true,"last_cleanup_at":0})");
  ASSERT_TRUE(service::SetSystemConfigValue(service::kLastCleanupTimestampKey, "1700000000"));
  open = Data(Call("GET", "/v1/cleanup/timestamp", ""));
  EXPECT_EQ(open["timestamp"], 1700000000);
  EXPECT_EQ(open["last_cleanup_at"], 1700000000);
}

INSTANTIATE_TEST_SUITE_P(Backends, CleanupTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
