#include "service/background.h"
#include "service/daily_report.h"

#include <thread>

#include <gtest/gtest.h>

#include "fixtures/log.h"

namespace {
using namespace std::chrono;

TEST(DailyReportService, TimeToNextLocalMidnight) {
  // Tests run in UTC+8: 1970-01-01 23:59:59 local is 15:59:59 UTC.
  auto t = system_clock::from_time_t(15 * 3600 + 59 * 60 + 59) + milliseconds(500);
  EXPECT_EQ(service::untilNextLocalMidnight(t), milliseconds(500));
  auto midnight = system_clock::from_time_t(16 * 3600);
  EXPECT_EQ(service::untilNextLocalMidnight(midnight), hours(24));
}

TEST(BackgroundServices, StartAndStopLogTheirLines) {
  fixtures::InitTestLog();
  auto cleanup = service::NewCleanupService();
  auto daily = service::NewDailyReportService();
  cleanup->Start();
  daily->Start();
  daily->Stop();
  cleanup->Stop();
  auto found = [](const char* text) {
    for (int i = 0; i < 100; ++i) {
      if (fixtures::LogHas(text)) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  };
  EXPECT_TRUE(found("[CleanupService] 启动定时清理服务"));
  EXPECT_TRUE(found("[DailyReportService] 停止每日报告服务"));
  EXPECT_TRUE(found("[DailyReportService] 停止定时检查"));
  EXPECT_TRUE(found("[CleanupService] 停止定时清理服务"));
}

}  // namespace
