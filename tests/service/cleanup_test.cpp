#include <gtest/gtest.h>

#include <thread>

#include "common/timeutil.h"
#include "fixtures/log_capture.h"
#include "fixtures/manual_clock.h"
#include "fixtures/scoped_zone.h"
#include "fixtures/system_db_env.h"
#include "service/background.h"
#include "service/settings.h"

namespace {
using namespace std::chrono;
using testdb::Backend;

int64_t Local(int year, int month, int day, int hour, int minute) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_isdst = -1;
  return common::FromLocalTime(t);
}

TEST(ShouldAutoCleanup, RunsAtTwoAndCatchesUpAtThreeAndFour) {
  const int64_t yesterday_eight = Local(2026, 12, 15, 8, 0);
  struct Case {
    int hour, minute;
    bool enabled;
    int64_t last;
    bool runs;
  };
  const std::vector<Case> cases = {
      {2, 0, true, 0, true},
      {2, 59, true, Local(2026, 12, 16, 2, 1), true},  // a restart within the hour runs again
      {2, 30, false, 0, false},
      {3, 30, true, yesterday_eight, false},                    // 19.5 hours
      {4, 30, true, yesterday_eight, true},                     // 20.5 hours
      {3, 20, true, Local(2026, 12, 16, 3, 20) - 72000, true},  // exactly 20 hours is old enough
      {4, 20, true, Local(2026, 12, 16, 4, 20) - 71999, false},
      {3, 0, true, 0, true},
      {4, 59, true, -5, true},
      {4, 30, false, 0, false},
      {1, 59, true, 0, false},
      {5, 0, true, 0, false},
      {0, 0, true, 0, false},
      {23, 0, true, yesterday_eight, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::Message() << tc.hour << ":" << tc.minute << " enabled=" << tc.enabled << " last=" << tc.last);
    service::CleanupConfig cfg{.RetentionDays = 7, .AutoEnabled = tc.enabled, .LastCleanupAt = tc.last};
    EXPECT_EQ(service::ShouldAutoCleanup(cfg, Local(2026, 12, 16, tc.hour, tc.minute)), tc.runs);
  }
}

TEST(ShouldAutoCleanup, CountsRealSecondsAcrossAShortDay) {
  // Clocks go from 02:00 to 03:00 on 2026-03-08 here: 03:30 is 20.5 hours after 07:00 the day before on the wall
  // but only 19.5 hours in fact.
  fixtures::ScopedZone zone("America/New_York");
  const service::CleanupConfig cfg{.LastCleanupAt = Local(2026, 3, 7, 7, 0)};
  EXPECT_FALSE(service::ShouldAutoCleanup(cfg, Local(2026, 3, 8, 3, 30)));
  EXPECT_TRUE(service::ShouldAutoCleanup(cfg, Local(2026, 3, 8, 4, 30)));
}

TEST(NormalizeCleanupDays, KeepsOnlyTheOfferedPeriods) {
  for (int64_t d : {7, 30, 60}) EXPECT_EQ(service::NormalizeCleanupDays(d), d);
  for (int64_t d : {0, -7, 1, 15, 31, 61, 365}) EXPECT_EQ(service::NormalizeCleanupDays(d), 7) << d;
}

class CleanupSettingsTest : public testdb::SystemDBTest {
 protected:
  void Store(const char* key, const std::string& value) {
    auto st = service::SetSystemConfigValue(key, value);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string Stored(const char* key) { return service::GetSystemConfigValue(key)->value; }
};

TEST_P(CleanupSettingsTest, StoredTextsReadLeniently) {
  auto defaults = service::GetCleanupConfig();
  EXPECT_EQ(defaults.RetentionDays, 7);
  EXPECT_TRUE(defaults.AutoEnabled);
  EXPECT_EQ(defaults.LastCleanupAt, 0);

  struct Case {
    std::string days, enabled, last;
    int64_t want_days;
    bool want_enabled;
    int64_t want_last;
  };
  const std::vector<Case> cases = {
      {" 30 ", " OfF ", "  1700000000", 30, false, 1700000000},
      {"15", "yes", "1700000000abc", 7, true, 1700000000},
      {"sixty", "2", "abc", 7, true, 0},
      {"60", "", "", 60, true, 0},
      {"-30", "FALSE", "-12", 7, false, -12},
      {"7", "no", "99999999999999999999", 7, false, 0},
      {"60", "0", " +5x", 60, false, 5},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.days + "|" + tc.enabled + "|" + tc.last);
    Store(service::kCleanupRetentionDaysKey, tc.days);
    Store(service::kCleanupAutoEnabledKey, tc.enabled);
    Store(service::kLastCleanupTimestampKey, tc.last);
    auto cfg = service::GetCleanupConfig();
    EXPECT_EQ(cfg.RetentionDays, tc.want_days);
    EXPECT_EQ(cfg.AutoEnabled, tc.want_enabled);
    EXPECT_EQ(cfg.LastCleanupAt, tc.want_last);
  }
}

TEST_P(CleanupSettingsTest, SaveNormalisesAndLeavesTheLastRun) {
  Store(service::kLastCleanupTimestampKey, "1234");
  auto cfg = service::SaveCleanupConfig(15, false);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(Stored(service::kCleanupRetentionDaysKey), "7");
  EXPECT_EQ(Stored(service::kCleanupAutoEnabledKey), "0");
  EXPECT_EQ(cfg->LastCleanupAt, 1234);
  cfg = service::SaveCleanupConfig(60, true);
  ASSERT_TRUE(cfg);
  EXPECT_EQ(Stored(service::kCleanupRetentionDaysKey), "60");
  EXPECT_EQ(Stored(service::kCleanupAutoEnabledKey), "1");
  EXPECT_EQ(cfg->ToJSON().dump(), R"({"retention_days":60,"auto_enabled":true,"last_cleanup_at":1234})");
}

// The service on a manual clock; with no game database registered a run only records its time.
class CleanupScheduleTest : public testdb::SystemDBTest {
 protected:
  int64_t LastRun() { return service::GetCleanupConfig().LastCleanupAt; }
  // Polls for the last-run time the one-shot check writes on its own thread.
  bool AwaitLastRun(int64_t want) {
    for (int i = 0; i < 1000 && LastRun() != want; ++i) std::this_thread::sleep_for(milliseconds(10));
    return LastRun() == want;
  }
};

TEST_P(CleanupScheduleTest, StartUpCheckRunsInTheTwoOClockHour) {
  fixtures::LogCapture log;
  const int64_t start = Local(2026, 12, 16, 2, 10);
  auto clock = std::make_shared<fixtures::ManualClock>(system_clock::from_time_t(start));
  auto svc = service::NewCleanupService(clock);
  svc->Start();
  EXPECT_TRUE(AwaitLastRun(start));
  ASSERT_TRUE(clock->AwaitWaits(1));
  svc->Stop();
  // Stop returns once both tasks have ended: none is left to log while the process exits.
  EXPECT_EQ(log.Count("[CleanupService] 停止定时清理服务"), 1u);
  EXPECT_EQ(log.Count("[CleanupService] 已更新清理时间戳: " + std::to_string(start)), 1u);
}

TEST_P(CleanupScheduleTest, HourlyTicksDecideAndStopEndsTheWait) {
  fixtures::LogCapture log;
  const int64_t start = Local(2026, 12, 16, 1, 30);
  auto clock = std::make_shared<fixtures::ManualClock>(system_clock::from_time_t(start));
  auto svc = service::NewCleanupService(clock);
  svc->Start();
  ASSERT_TRUE(clock->AwaitWaits(1));
  std::this_thread::sleep_for(milliseconds(50));
  EXPECT_EQ(LastRun(), 0);  // 01:30: no run

  clock->Advance(hours(1));  // 02:30: runs
  ASSERT_TRUE(clock->AwaitWaits(2));
  EXPECT_EQ(LastRun(), start + 3600);
  clock->Advance(hours(1));  // 03:30: the run of an hour ago is recent
  ASSERT_TRUE(clock->AwaitWaits(3));
  EXPECT_EQ(LastRun(), start + 3600);
  EXPECT_EQ(clock->Waits(), std::vector<nanoseconds>(3, hours(1)));

  ASSERT_TRUE(service::SaveCleanupConfig(7, false));
  clock->Advance(hours(23));  // 02:30 the next day, switched off
  ASSERT_TRUE(clock->AwaitWaits(4));
  EXPECT_EQ(LastRun(), start + 3600);

  ASSERT_TRUE(service::SaveCleanupConfig(7, true));
  svc->Stop();  // the task is waiting: it ends without another check
  std::this_thread::sleep_for(milliseconds(100));
  clock->Advance(hours(24));
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(clock->Waits().size(), 4u);
  EXPECT_EQ(LastRun(), start + 3600);
  EXPECT_EQ(log.Count("[CleanupService] 启动定时清理服务"), 1u);
  // The start-up check runs on its own thread: on a busy host it may read the clock after the first advance.
  EXPECT_GE(log.Count("[CleanupService] auto cleanup triggered retention_days=7"), 1u);
  EXPECT_LE(log.Count("[CleanupService] auto cleanup triggered retention_days=7"), 2u);
  EXPECT_EQ(log.Count("[CleanupService] 停止定时清理服务"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CleanupSettingsTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);
INSTANTIATE_TEST_SUITE_P(Backends, CleanupScheduleTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
