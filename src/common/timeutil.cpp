#include "common/timeutil.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>

namespace common {
namespace {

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

namespace {
// mktime re-reads the zone (a stat of /etc/localtime when TZ is unset) on every call, so answers are kept per
// thread for spans of local time with one offset. What makes a span safe rests on two facts of the zone
// database: two changes of a zone's offset are days apart (the closest pair, Freetown's in 1939, 95 hours) and
// no change moves the clock by more than a day (Kwajalein's in 1993 and Juneau's in 1867 are a day).
constexpr int64_t kProbeStep = 86400;        // under the closest pair: two equal probes have no change between
constexpr int64_t kOffsetReach = 26 * 3600;  // over the largest change: a time this far inside fits one offset
constexpr int kProbesEachSide = 8;             // a span then covers about a fortnight of local time
constexpr auto kZoneRecheck = std::chrono::seconds(60);  // a change of the host's zone shows within this
constexpr int kFirstCachedYear = 1, kLastCachedYear = 9999;

struct OffsetSpan {
  int64_t first = 1, last = 0;  // local seconds, as FromUTCTime counts them; empty by default
  int64_t offset = 0;           // Unix time = local - offset
  bool near_change = false;     // no offset holds here: mktime answers, without probing again
};

struct LocalOffsets {
  std::string tz;
  bool tz_set = false;
  std::chrono::steady_clock::time_point since;
  std::array<OffsetSpan, 8> spans;
  size_t next = 0;
  // mktime starts from its previous answer's offset, which picks the side of a repeated hour: after answers
  // from spans, the last of them goes through mktime before a time that needs it.
  int64_t last_local = 0;
  bool primed = true;
};

int64_t PlainMktime(std::tm fields) {
  fields.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&fields));
}

// The offset from UTC at a Unix time, or INT64_MIN where the C library has none.
int64_t OffsetAt(int64_t t) {
  const auto tt = static_cast<std::time_t>(t);
  std::tm tm{};
  if (localtime_r(&tt, &tm) == nullptr) return INT64_MIN;
  return tm.tm_gmtoff;
}

std::tm FieldsOf(int64_t local) {
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::seconds(local));
  const std::chrono::year_month_day ymd{std::chrono::sys_days(days)};
  const int64_t secs = local - std::chrono::seconds(days).count();
  std::tm tm{};
  tm.tm_year = static_cast<int>(ymd.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
  tm.tm_hour = static_cast<int>(secs / 3600);
  tm.tm_min = static_cast<int>(secs / 60 % 60);
  tm.tm_sec = static_cast<int>(secs % 60);
  return tm;
}

LocalOffsets& Offsets() {
  thread_local LocalOffsets c;
  const char* tz = std::getenv("TZ");
  const auto now = std::chrono::steady_clock::now();
  if (now - c.since >= kZoneRecheck || (tz != nullptr) != c.tz_set || (tz != nullptr && c.tz != tz)) {
    c.tz_set = tz != nullptr;
    c.tz = tz != nullptr ? tz : "";
    c.since = now;
    c.spans = {};
  }
  return c;
}

void Remember(LocalOffsets& c, const OffsetSpan& span) {
  c.spans[c.next] = span;
  c.next = (c.next + 1) % c.spans.size();
}

// mktime's answer, and the span around it where the same offset is the only one that fits.
int64_t MktimeAndLearn(LocalOffsets& c, const std::tm& fields, int64_t local) {
  if (!c.primed) PlainMktime(FieldsOf(c.last_local));
  const int64_t t = PlainMktime(fields);
  const int64_t offset = local - t;
  c.primed = true;
  if (t == -1 || OffsetAt(t) != offset) return t;  // an error, or a time the clocks skipped
  int64_t lo = t, hi = t;
  bool changes_below = false, changes_above = false;
  for (int k = 0; k < kProbesEachSide && !changes_below; ++k) {
    if (OffsetAt(lo - kProbeStep) == offset) lo -= kProbeStep;
    else changes_below = true;
  }
  for (int k = 0; k < kProbesEachSide && !changes_above; ++k) {
    if (OffsetAt(hi + kProbeStep) == offset) hi += kProbeStep;
    else changes_above = true;
  }
  const OffsetSpan span{lo + offset + kOffsetReach, hi + offset - kOffsetReach, offset, false};
  if (span.first <= span.last) Remember(c, span);
  if (local >= span.first && local <= span.last) return t;
  // Close to a change: times around it go straight to mktime.
  if (changes_below && local < span.first) {
    Remember(c, {lo + offset - kProbeStep - kOffsetReach, lo + offset + kOffsetReach, 0, true});
  }
  if (changes_above && local > span.last) {
    Remember(c, {hi + offset - kOffsetReach, hi + offset + kProbeStep + kOffsetReach, 0, true});
  }
  return t;
}
}  // namespace

int64_t FromLocalTime(std::tm fields) {
  // The C library takes seconds outside 0..59 aside before its search, and years far off are its business.
  if (fields.tm_sec < 0 || fields.tm_sec > 59 || fields.tm_mon < 0 || fields.tm_mon > 11 ||
      fields.tm_year < kFirstCachedYear - 1900 || fields.tm_year > kLastCachedYear - 1900) {
    return PlainMktime(fields);
  }
  const int64_t local = FromUTCTime(fields);
  LocalOffsets& c = Offsets();
  for (const OffsetSpan& s : c.spans) {
    if (local < s.first || local > s.last) continue;
    if (s.near_change) break;
    c.last_local = local;
    c.primed = false;
    return local - s.offset;
  }
  return MktimeAndLearn(c, fields, local);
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
