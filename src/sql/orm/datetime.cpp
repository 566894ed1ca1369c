// The stored text of date-times: written in local time per dialect, read with or without an offset.
#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <ctime>

#include "common/timeutil.h"
#include "sql/orm/orm.h"

namespace sql::orm {

namespace {

std::string FracText(int64_t micros_part) {
  if (micros_part == 0) return "";
  std::string f = fmt::format(".{:06d}", micros_part);
  while (f.back() == '0') f.pop_back();
  return f;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// What sscanf's "%Nd" takes: blanks skipped, then an optional sign and digits, in at most `width` characters
// after the blanks.
bool ScanInt(std::string_view s, size_t& pos, size_t width, int& out) {
  size_t p = pos;
  while (p < s.size() && (s[p] == ' ' || (s[p] >= '\t' && s[p] <= '\r'))) ++p;
  const size_t end = std::min(s.size(), p + width);
  const bool negative = p < end && s[p] == '-';
  if (p < end && (s[p] == '+' || s[p] == '-')) ++p;
  const size_t digits = p;
  int v = 0;
  while (p < end && IsDigit(s[p])) v = v * 10 + (s[p++] - '0');
  if (p == digits) return false;
  out = negative ? -v : v;
  pos = p;
  return true;
}

bool Literal(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// The minutes of a zone's "hh:mm", "hhmm" or "hh"; anything after them is ignored, as it always was.
int ZoneMinutes(std::string_view z, size_t pos) {
  int minutes = 0;
  if (z.size() >= 4 && IsDigit(z[0]) && IsDigit(z[1]) && IsDigit(z[2]) && IsDigit(z[3]) &&
      (z.size() == 4 || !IsDigit(z[4]))) {
    return (z[2] - '0') * 10 + (z[3] - '0');
  }
  if (Literal(z, pos, ':')) ScanInt(z, pos, 2, minutes);
  return minutes;
}

}  // namespace

std::string DateTimeText(Dialect d, DateTime t) {
  int64_t us = orm::detail::ToMicros(t);
  int64_t secs = us / 1'000'000;
  int64_t frac = us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  // Rows of one batch share their times: keep the last second's local text.
  thread_local int64_t cached_secs = INT64_MIN;
  thread_local std::string cached_base, cached_offset;
  if (secs != cached_secs) {
    const std::tm tm = common::LocalTime(secs);
    cached_base = common::FormatDateTime(tm);
    cached_offset = common::FormatUTCOffset(tm);
    cached_secs = secs;
  }
  if (d == Dialect::kMySQL) return cached_base + FracText(frac);
  return cached_base + FracText(frac) + cached_offset;
}

std::optional<DateTime> ParseDateTimeText(std::string_view s) {
  // "YYYY-MM-DD hh:mm:ss" as sscanf's "%4d-%2d-%2d%*[ T]%2d:%2d:%2d" read it, short and signed fields included.
  int y, mo, da, h, mi, se;
  size_t pos = 0;
  if (!ScanInt(s, pos, 4, y) || !Literal(s, pos, '-') || !ScanInt(s, pos, 2, mo) || !Literal(s, pos, '-') ||
      !ScanInt(s, pos, 2, da)) {
    return std::nullopt;
  }
  const size_t gap = pos;
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == 'T')) ++pos;
  if (pos == gap || !ScanInt(s, pos, 2, h) || !Literal(s, pos, ':') || !ScanInt(s, pos, 2, mi) ||
      !Literal(s, pos, ':') || !ScanInt(s, pos, 2, se)) {
    return std::nullopt;
  }
  int64_t frac_us = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < s.size() && IsDigit(s[pos])) {
      if (digits < 6) {
        frac_us = frac_us * 10 + (s[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    while (digits++ < 6) frac_us *= 10;
  }
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = da;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  int64_t secs;
  std::string_view zone = s.substr(pos);
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  if (zone.empty()) {
    secs = common::FromLocalTime(tm);
  } else {
    secs = common::FromUTCTime(tm);
    if (zone != "Z" && zone != "UTC") {
      const char sign = zone.front();
      const std::string_view z = zone.substr(1);
      size_t zpos = 0;
      int oh = 0;
      if ((sign != '+' && sign != '-') || !ScanInt(z, zpos, 2, oh)) return std::nullopt;
      const int64_t off = int64_t{oh} * 3600 + int64_t{ZoneMinutes(z, zpos)} * 60;
      secs -= sign == '-' ? -off : off;
    }
  }
  return orm::detail::FromMicros(secs * 1'000'000 + frac_us);
}

}  // namespace sql::orm
