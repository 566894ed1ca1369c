// The daily-report service of the real binary across local midnight: started under libfaketime a few seconds
// before midnight, it writes the new date's report into each enabled game database and none into a disabled one.
#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/process.h"
#include "fixtures/scoped_zone.h"
#include "fixtures/system_db_env.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/daily_report.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;
using testdb::Backend;

constexpr const char* kZone = "Asia/Shanghai";
// A fixed day, so the test reads the same whatever the machine's own date is.
constexpr const char* kOldDate = "2026-12-16";
constexpr const char* kNewDate = "2026-12-17";
// The faked clock starts here when the service starts and then runs at real speed.
constexpr const char* kFakeStart = "@2026-12-16 23:59:53";
constexpr int kStartWaitMs = 20000;
constexpr int kMidnightWaitMs = 20000;

// libfaketime of the Debian package (faketime), the thread-safe build first.
std::string FakeTimeLibrary() {
  std::vector<fs::path> dirs = {"/usr/lib/faketime", "/usr/local/lib/faketime"};
  std::error_code ec;
  for (auto it = fs::directory_iterator("/usr/lib", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (fs::is_directory(it->path() / "faketime")) dirs.push_back(it->path() / "faketime");
  }
  for (const char* name : {"libfaketimeMT.so.1", "libfaketime.so.1"}) {
    for (const auto& d : dirs) {
      if (fs::exists(d / name)) return (d / name).string();
    }
  }
  return "";
}

uint16_t FreePort() {
  Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
  return s.address().port();
}

int64_t At(const std::string& date, int hour = 0, int minute = 0, int second = 0) {
  int64_t t = 0;
  EXPECT_TRUE(common::ParseDate(date, &t)) << date;
  return t + hour * 3600 + minute * 60 + second;
}

struct LogLine {
  std::string stamp;  // "YYYY/MM/DD hh:mm:ss"
  std::string message;
};

std::vector<LogLine> Lines(const std::string& output) {
  std::vector<LogLine> out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    // "YYYY/MM/DD hh:mm:ss file.cpp:NN: message"
    const size_t pos = line.find(": ", 20);
    if (line.size() > 20 && line[4] == '/' && pos != std::string::npos) {
      out.push_back({line.substr(0, 19), line.substr(pos + 2)});
    }
  }
  return out;
}

// Index of the first line at or after `from` whose message starts with `prefix`.
size_t Find(const std::vector<LogLine>& lines, const std::string& prefix, size_t from = 0) {
  for (size_t i = from; i < lines.size(); ++i) {
    if (lines[i].message.rfind(prefix, 0) == 0) return i;
  }
  return std::string::npos;
}

class MidnightReportTest : public testdb::SystemDBTest {
 protected:
  // A registered game database holding the fixture's rows.
  model::GameDatabase Seeded(const std::string& name) {
    auto rec = database::CreateGameDatabase(U(name), "", "", "", "", "", 0);
    auto db = rec ? database::GetGameDB(rec->Name) : common::Result<sql::DBPtr>(common::Fail(rec.error()));
    EXPECT_TRUE(db) << db.error().message();
    if (db) Fill(**db);
    return rec ? *rec : model::GameDatabase{};
  }
  // Members, and land attacks and tasks on both days, the new day's at its first second.
  void Fill(sql::DB& db) {
    for (const auto& [id, name, group] :
         {std::tuple<int64_t, const char*, const char*>{1, "甲", "一组"}, {2, "乙", "一组"}, {3, "丙", ""}}) {
      model::TeamUser u;
      u.Id = id;
      u.Name = name;
      u.Group = group;
      u.Power = 1000 * id;
      u.Wu = 10 * id;
      ASSERT_TRUE(orm::Insert(db, u));
    }
    for (const auto& [player, name, time, ok] :
         {std::tuple<int64_t, const char*, int64_t, int64_t>{1, "甲", At(kOldDate, 23, 30), 1},
          {2, "乙", At(kOldDate, 23, 59, 50), 0},
          {1, "甲", At(kNewDate), 1}}) {
      model::LandRecord r;
      r.PlayerId = player;
      r.PlayerName = name;
      r.AttackTime = time;
      r.IsSuccess = ok;
      ASSERT_TRUE(orm::Insert(db, r));
    }
    for (const auto& [task_name, created] :
         {std::pair<const char*, int64_t>{"昨日", At(kOldDate, 23)}, {"攻城", At(kNewDate)}}) {
      model::Task task;
      task.Name = task_name;
      task.Pos = 1230045;
      task.Target = std::vector<std::string>{"一组"};
      task.CreatedAt = created;
      ASSERT_TRUE(orm::Insert(db, task));
    }
  }
  // Read from the file itself: a disabled database is refused by the usual way in.
  std::vector<model::DailyReport> Reports(const model::GameDatabase& rec) {
    auto db = database::connectGameDB(rec.DBName);
    EXPECT_TRUE(db) << db.error().message();
    if (!db) return {};
    auto rows = orm::Find<model::DailyReport>(**db);
    EXPECT_TRUE(rows) << rows.error().message();
    (*db)->Close();
    return rows ? *rows : std::vector<model::DailyReport>{};
  }
};

TEST_P(MidnightReportTest, ServiceWritesTheNewDatesReportAtMidnight) {
  const std::string faketime = FakeTimeLibrary();
  if (faketime.empty()) {
    constexpr const char* kMissing = "libfaketime is not installed (Debian package faketime; scripts/setup adds it)";
    if (std::getenv("CI")) FAIL() << kMissing;
    GTEST_SKIP() << kMissing;
  }
  fixtures::ScopedZone zone(kZone);
  const model::GameDatabase enabled = Seeded("enabled");
  const model::GameDatabase disabled = Seeded("disabled");
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", disabled.ID), {{"status", 0}}));
  database::ResetGameDBPool();  // the service has the files to itself

  std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
  fixtures::Process svc(fixtures::ServiceBinary(), dir_.str(),
                        {{"DB_PATH", dir_.File("system.db")},
                         {"SERVER_PORT", std::to_string(FreePort())},
                         {"TZ", kZone},
                         {"LD_PRELOAD", faketime},
                         {"FAKETIME", kFakeStart},
                         // Waits measure real time: a faked monotonic clock would make them never end.
                         {"FAKETIME_DONT_FAKE_MONOTONIC", "1"},
                         // A sanitized build wants its runtime first; the preloaded library comes before it.
                         {"ASAN_OPTIONS", asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"}},
                        {"VELK_LOG_PATH", "VELK_DATA_DIR", "VELK_DESKTOP", "DB_DRIVER"});
  ASSERT_TRUE(svc.WaitFor("[DailyReportService] 距离下次报告生成: ", kStartWaitMs)) << svc.Output();
  auto lines = Lines(svc.Output());
  ASSERT_FALSE(lines.empty());
  ASSERT_EQ(lines.front().stamp.substr(0, 17), "2026/12/16 23:59:") << "the faked clock did not take\n" << svc.Output();
  // Started before midnight, the task waits out the seconds left, then writes the new date's report.
  const size_t first_wait = Find(lines, "[DailyReportService] 距离下次报告生成: ");
  ASSERT_NE(first_wait, std::string::npos);
  EXPECT_GT(first_wait, Find(lines, "[DailyReportService] 启动每日报告服务"));
  ASSERT_TRUE(std::regex_match(lines[first_wait].message,
                               std::regex(R"(\[DailyReportService\] 距离下次报告生成: (\d(\.\d+)?s|\d+(\.\d+)?ms))")))
      << "the service was not ready before the faked midnight: " << lines[first_wait].message;

  ASSERT_TRUE(svc.WaitFor("[DailyReportService] 距离下次报告生成: 23h", kMidnightWaitMs)) << svc.Output();
  svc.Kill();
  const std::string output = svc.Output();
  lines = Lines(output);
  const std::string name = enabled.Name;
  size_t at = first_wait;
  for (const std::string& want : {std::string("[DailyReportService] 开始生成所有数据库的每日报告..."),
                                  "[DailyReportService] 为数据库 " + name + " 生成 " + kNewDate + " 的每日报告",
                                  "[DailyReportService] 报告已保存: " + name + " - " + kNewDate,
                                  std::string("[DailyReportService] 所有每日报告生成完成"),
                                  std::string("[DailyReportService] 距离下次报告生成: 23h59m")}) {
    const size_t next = Find(lines, want, at + 1);
    ASSERT_NE(next, std::string::npos) << want << "\n" << output;
    EXPECT_EQ(lines[next].stamp.substr(0, 18), "2026/12/17 00:00:0") << want;
    at = next;
  }
  for (const auto& line : lines) {
    if (line.message.rfind("[DailyReportService]", 0) != 0) continue;
    EXPECT_EQ(line.message.find(disabled.Name), std::string::npos) << "the disabled database takes no part";
  }

  const auto reports = Reports(enabled);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].Date, kNewDate);
  EXPECT_EQ(reports[0].DBName, name);
  auto content = service::ParseReportContent(reports[0].Content);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(content->GeneratedAt.substr(0, 18), std::string(kNewDate) + " 00:00:0");
  // The new day's window: only the attack of its first second, only the task made then.
  ASSERT_TRUE(content->LandStats);
  EXPECT_EQ(*content->LandStats, (std::vector<model::LandStatsByGroup>{{"一组", 1, 1, 0, {{"甲", "一组", 1, 1}}}}));
  ASSERT_TRUE(content->TaskAttendance);
  ASSERT_EQ(content->TaskAttendance->size(), 1u);
  EXPECT_EQ((*content->TaskAttendance)[0].TaskName, "攻城");
  EXPECT_EQ((*content->TaskAttendance)[0].GroupStats, (std::vector<model::GroupAttendanceStats>{{"一组", 2, 0, 0, 0}}));
  ASSERT_TRUE(content->MemberList);
  EXPECT_EQ(content->MemberList->size(), 3u);
  EXPECT_EQ(Reports(disabled).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(SQLite, MidnightReportTest, ::testing::Values(Backend::kSQLite), testdb::BackendName);

}  // namespace
