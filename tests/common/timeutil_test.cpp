#include "common/timeutil.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/env.h"

namespace {
using namespace std::chrono_literals;

// Tests run with TZ=Asia/Shanghai (UTC+8, no daylight saving).
TEST(TimeFormats, LocalDatesAndOffsets) {
  EXPECT_EQ(common::FormatDate(0), "1970-01-01");
  EXPECT_EQ(common::FormatDate(16 * 3600), "1970-01-02");
  EXPECT_EQ(common::FormatRFC3339(0), "1970-01-01T08:00:00+08:00");
  EXPECT_EQ(common::FormatRFC3339Nano(common::TimePoint(1500ms)), "1970-01-01T08:00:01.5+08:00");
  EXPECT_EQ(common::FormatRFC3339Nano(common::TimePoint(-1ns)), "1970-01-01T07:59:59.999999999+08:00");
  EXPECT_EQ(common::FormatDateTime(0), "1970-01-01 08:00:00");
  EXPECT_EQ(common::FormatCompactDateTime(1700000000), "20231115-061320");
  EXPECT_EQ(common::FormatUTCOffset(common::LocalTime(0)), "+08:00");
  std::tm fields{};
  fields.tm_year = 99;
  fields.tm_mon = 11;
  fields.tm_mday = 31;
  fields.tm_hour = 23;
  fields.tm_min = 5;
  fields.tm_sec = 9;
  EXPECT_EQ(common::FormatDateTime(fields), "1999-12-31 23:05:09");  // fields as they are, no zone
}

TEST(TimeFormats, LocalAndUTCFieldsBackToUnixTime) {
  const int64_t t = 1700000000;  // 2023-11-14 22:13:20 UTC
  std::tm local = common::LocalTime(t);
  EXPECT_EQ(local.tm_hour, 6);
  EXPECT_EQ(common::FromLocalTime(local), t);
  EXPECT_EQ(common::FromUTCTime(local), t + 8 * 3600);
  local.tm_mday += 30;  // rolls into December
  EXPECT_EQ(common::FromLocalTime(local), t + 30 * 86400);
  EXPECT_EQ(common::ToUnixSeconds(common::FromUnixSeconds(t) + 999ms), t);
  EXPECT_EQ(common::ToUnixSeconds(common::TimePoint(-1ms)), -1);
}

// Fields out of their range roll over as the C library's timegm rolls them.
TEST(TimeFormats, UTCFieldsMatchTheCLibrary) {
  struct Case {
    int year, mon, mday, hour, min, sec;
  } cases[] = {
      {70, 0, 1, 0, 0, 0},      {124, 1, 29, 23, 59, 59}, {100, 1, 29, 12, 0, 0}, {0, 1, 28, 0, 0, 0},
      {69, 11, 31, 23, 59, 59}, {-1800, 0, 1, 0, 0, 0},   {125, 12, 1, 0, 0, 0},  {125, -1, 1, 0, 0, 0},
      {125, -13, 1, 0, 0, 0},   {125, 1, 0, 0, 0, 0},     {125, 1, 30, 0, 0, 0},  {125, 0, -400, 0, 0, 0},
      {125, 5, 15, 25, 61, 61}, {125, 5, 15, -1, -1, -1}, {125, 5, 15, 0, 0, 60}, {8099, 11, 31, 23, 59, 59},
  };
  for (const auto& c : cases) {
    std::tm fields{};
    fields.tm_year = c.year;
    fields.tm_mon = c.mon;
    fields.tm_mday = c.mday;
    fields.tm_hour = c.hour;
    fields.tm_min = c.min;
    fields.tm_sec = c.sec;
    std::tm copy = fields;
    EXPECT_EQ(common::FromUTCTime(fields), static_cast<int64_t>(timegm(&copy)))
        << c.year << "-" << c.mon << "-" << c.mday << " " << c.hour << ":" << c.min << ":" << c.sec;
  }
}

TEST(TimeFormats, DaysAndMidnights) {
  int64_t t = 0;
  ASSERT_TRUE(common::ParseDate("2025-03-01", &t));
  EXPECT_EQ(common::FormatDateTime(t), "2025-03-01 00:00:00");
  EXPECT_EQ(common::StartOfLocalDay(t + 5000), t);
  EXPECT_EQ(common::StartOfLocalDay(t), t);
  EXPECT_EQ(common::StartOfLocalDay(t + 86399, 1), t + 86400);
  EXPECT_EQ(common::StartOfLocalDay(t, -1), t - 86400);
  int64_t leap = 0;
  EXPECT_TRUE(common::ParseDate("2024-02-29", &leap));
  for (const char* bad : {"2025-02-29", "2025-02-30", "2025-13-01", "2025-00-10", "2025-3-1", "2025-03-01x", ""}) {
    EXPECT_FALSE(common::ParseDate(bad, &t)) << bad;
  }
}

// Midnights follow the zone's rules on the days its clocks change.
TEST(TimeFormats, MidnightsAcrossDaylightSaving) {
  const std::string saved = common::env::Get("TZ");
  ASSERT_TRUE(common::env::Set("TZ", "America/New_York"));
  tzset();
  const int64_t spring_day = 1710046800;  // 2024-03-10 00:00 EST; the day has 23 hours
  const int64_t autumn_day = 1730606400;  // 2024-11-03 00:00 EDT; the day has 25 hours
  const int64_t spring_next = common::StartOfLocalDay(spring_day + 3600, 1);
  const int64_t autumn_next = common::StartOfLocalDay(autumn_day + 3600, 1);
  const std::string spring_text = common::FormatDateTime(spring_next);
  const std::string offset = common::FormatUTCOffset(common::LocalTime(spring_next));
  common::env::Set("TZ", saved);
  tzset();
  EXPECT_EQ(spring_next - spring_day, 23 * 3600);
  EXPECT_EQ(autumn_next - autumn_day, 25 * 3600);
  EXPECT_EQ(spring_text, "2024-03-11 00:00:00");
  EXPECT_EQ(offset, "-04:00");
}

}  // namespace
