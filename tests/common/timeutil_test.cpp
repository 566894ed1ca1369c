#include "common/timeutil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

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

// Sets TZ for a test and puts the old value back however the test ends.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) : saved_(common::env::Get("TZ")) { Set(zone); }
  ~ScopedZone() { Set(saved_.c_str()); }
  static void Set(const char* zone) {
    common::env::Set("TZ", zone);
    tzset();
  }

 private:
  std::string saved_;
};

// Local fields give mktime's answer in zones whose clocks change: on the hour and not, by half an hour and by a
// day, in times the clocks skip or repeat, and with the calls in order or jumping about (mktime's pick in a
// repeated hour follows its previous answer).
TEST(TimeFormats, LocalFieldsMatchMktimeAcrossClockChanges) {
  // A fortnight of local time around a day the clocks change, every 293 seconds.
  struct Window {
    const char* zone;
    int64_t day;  // local midnight, counted as UTC fields count it
  } windows[] = {
      {"Asia/Shanghai", 684892800},  // 1991-09-15, its last change back
      {"Asia/Shanghai", 1717200000},  // 2024-06-01, no change near
      {"America/New_York", 1710028800},  // 2024-03-10, 02:00 skipped
      {"America/New_York", 1730592000},  // 2024-11-03, 01:00 repeated
      {"Australia/Lord_Howe", 1712448000},  // 2024-04-07, 01:30-02:00 repeated
      {"Australia/Lord_Howe", 1728172800},  // 2024-10-06, 02:00-02:30 skipped
      {"Asia/Kathmandu", 504921600},  // 1986-01-01, +05:30 to +05:45 at midnight
      {"Pacific/Apia", 1325203200},  // 2011-12-30, the day skipped
      {"America/St_Johns", 1710028800},  // 2024-03-10, -03:30 to -02:30
      {"America/Juneau", -3225312000},  // 1867-10-18, a day repeated: +15:02:19 to -08:57:41
      {"EST5EDT,M3.2.0,M11.1.0", 1730592000},  // 2024-11-03, a repeat from rules in TZ itself
  };
  ScopedZone scope(windows[0].zone);
  for (const auto& w : windows) {
    ScopedZone::Set(w.zone);
    std::vector<int64_t> locals;
    for (int64_t local = w.day - 7 * 86400; local <= w.day + 7 * 86400; local += 293) locals.push_back(local);
    std::vector<int64_t> shuffled = locals;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
    for (const auto* order : {&locals, &shuffled}) {
      auto fields_of = [](int64_t local) {
        const auto tt = static_cast<std::time_t>(local);
        std::tm fields{};
        gmtime_r(&tt, &fields);
        return fields;
      };
      // Both passes start from one plain time, so that mktime guesses alike.
      std::tm start = fields_of(w.day - 40 * 86400);
      start.tm_isdst = -1;
      std::vector<int64_t> want;
      std::mktime(&start);
      for (int64_t local : *order) {
        std::tm fields = fields_of(local);
        fields.tm_isdst = -1;
        want.push_back(static_cast<int64_t>(std::mktime(&fields)));
      }
      common::FromLocalTime(fields_of(w.day - 40 * 86400));
      for (size_t i = 0; i < order->size(); ++i) {
        const int64_t local = (*order)[i];
        ASSERT_EQ(common::FromLocalTime(fields_of(local)), want[i])
            << w.zone << " " << common::FormatDateTime(fields_of(local)) << (order == &locals ? "" : " (shuffled)");
      }
    }
  }
}

// Sequences where the kept answers could part from mktime's: its pick in New York's repeated hour follows its
// previous answer, whether that answer came from mktime or was kept; and an offset kept from a time one day
// before or after the repeated hour must not reach into it.
TEST(TimeFormats, LocalFieldsFollowMktimesPickInARepeatedHour) {
  auto at = [](int mon, int mday, int hour, int min) {
    std::tm fields{};
    fields.tm_year = 124;
    fields.tm_mon = mon - 1;
    fields.tm_mday = mday;
    fields.tm_hour = hour;
    fields.tm_min = min;
    fields.tm_isdst = -1;
    return fields;
  };
  const std::vector<std::vector<std::tm>> sequences = {
      {at(12, 15, 12, 0), at(7, 1, 12, 0), at(12, 16, 12, 0), at(11, 3, 1, 30)},
      {at(7, 1, 12, 0), at(12, 15, 12, 0), at(7, 2, 12, 0), at(11, 3, 1, 30)},
      {at(11, 2, 1, 15), at(12, 15, 12, 0), at(11, 3, 1, 10), at(11, 3, 0, 59)},
      {at(11, 4, 1, 20), at(7, 1, 12, 0), at(11, 3, 1, 50), at(11, 3, 2, 0)},
  };
  ScopedZone scope("America/New_York");
  for (size_t i = 0; i < sequences.size(); ++i) {
    std::vector<int64_t> want;
    for (std::tm fields : sequences[i]) want.push_back(static_cast<int64_t>(std::mktime(&fields)));
    // Start from another zone, so that nothing of the last sequence is kept.
    ScopedZone::Set("UTC");
    common::FromLocalTime(at(1, 1, 0, 0));
    ScopedZone::Set("America/New_York");
    std::vector<int64_t> got;
    for (const std::tm& fields : sequences[i]) got.push_back(common::FromLocalTime(fields));
    EXPECT_EQ(got, want) << "sequence " << i;
  }
}

// A change of TZ shows at once, though answers for the old zone were kept.
TEST(TimeFormats, LocalFieldsFollowAChangeOfZone) {
  std::tm fields{};
  fields.tm_year = 124;
  fields.tm_mon = 6;
  fields.tm_mday = 1;
  fields.tm_hour = 12;
  const int64_t shanghai = common::FromLocalTime(fields);
  int64_t kathmandu = 0;
  {
    ScopedZone scope("Asia/Kathmandu");
    kathmandu = common::FromLocalTime(fields);
  }
  EXPECT_EQ(shanghai, 1719806400);   // 2024-07-01 04:00 UTC
  EXPECT_EQ(kathmandu, 1719814500);  // 2024-07-01 06:15 UTC
  EXPECT_EQ(common::FromLocalTime(fields), shanghai);
}

}  // namespace
