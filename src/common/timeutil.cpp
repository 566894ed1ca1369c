#include "common/timeutil.h"

#include <fmt/format.h>

#include <cstdio>

namespace common {
namespace {
constexpr int64_t kNanosPerSecond = 1'000'000'000;

std::string DateText(const std::tm& tm) {
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string ClockText(const std::tm& tm) { return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec); }

std::string RFC3339Offset(const std::tm& tm) { return tm.tm_gmtoff == 0 ? "Z" : FormatUTCOffset(tm); }
}  // namespace

int64_t NowUnix() { return ToUnixSeconds(std::chrono::system_clock::now()); }

int64_t ToUnixSeconds(TimePoint tp) { return std::chrono::floor<std::chrono::seconds>(tp.time_since_epoch()).count(); }

TimePoint FromUnixSeconds(int64_t unix_seconds) { return TimePoint(std::chrono::seconds(unix_seconds)); }

std::tm LocalTime(int64_t unix_seconds) {
  const auto tt = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

int64_t FromLocalTime(std::tm fields) {
  fields.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&fields));
}

// Plain calendar arithmetic, normalising out-of-range fields as timegm does; timegm takes the C library's
// time-zone lock, which every thread reading a date column would queue on.
int64_t FromUTCTime(std::tm fields) {
  const int64_t months = (int64_t{fields.tm_year} + 1900) * 12 + fields.tm_mon;
  const int64_t year = months >= 0 ? months / 12 : (months - 11) / 12;
  const auto month = static_cast<unsigned>(months - year * 12 + 1);
  const std::chrono::sys_days first{std::chrono::year(static_cast<int>(year)) / std::chrono::month(month) / 1};
  const int64_t days = first.time_since_epoch().count() + fields.tm_mday - 1;
  return days * 86400 + int64_t{fields.tm_hour} * 3600 + int64_t{fields.tm_min} * 60 + fields.tm_sec;
}

std::string FormatDate(int64_t t) { return DateText(LocalTime(t)); }

std::string FormatDateTime(int64_t t) { return FormatDateTime(LocalTime(t)); }

std::string FormatDateTime(const std::tm& fields) { return DateText(fields) + " " + ClockText(fields); }

std::string FormatCompactDateTime(int64_t t) {
  const std::tm tm = LocalTime(t);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::string FormatUTCOffset(const std::tm& local) {
  long off = local.tm_gmtoff;
  const char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::string FormatRFC3339(int64_t t) {
  const std::tm tm = LocalTime(t);
  return DateText(tm) + "T" + ClockText(tm) + RFC3339Offset(tm);
}

std::string FormatRFC3339Nano(TimePoint tp) {
  const int64_t secs = ToUnixSeconds(tp);
  const int64_t frac = std::chrono::duration_cast<std::chrono::nanoseconds>(tp - FromUnixSeconds(secs)).count();
  const std::tm tm = LocalTime(secs);
  std::string fraction;
  if (frac != 0) {
    fraction = fmt::format(".{:09}", frac);
    while (fraction.back() == '0') fraction.pop_back();
  }
  return DateText(tm) + "T" + ClockText(tm) + fraction + RFC3339Offset(tm);
}

int64_t StartOfLocalDay(int64_t t, int days_after) {
  std::tm tm = LocalTime(t);
  tm.tm_hour = 0;
  tm.tm_min = 0;
  tm.tm_sec = 0;
  tm.tm_mday += days_after;
  return FromLocalTime(tm);
}

bool ParseDate(const std::string& text, int64_t* out) {
  int y = 0, m = 0, d = 0;
  char tail = 0;
  if (text.size() != 10 || std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &y, &m, &d, &tail) != 3) return false;
  const std::chrono::year_month_day day{std::chrono::year(y), std::chrono::month(static_cast<unsigned>(m)),
                                        std::chrono::day(static_cast<unsigned>(d))};
  if (!day.ok()) return false;  // 2024-02-31
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  *out = FromLocalTime(tm);
  return true;
}

}  // namespace common
