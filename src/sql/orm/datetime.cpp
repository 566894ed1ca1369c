// The stored text of date-times: written in local time per dialect, read with or without an offset.
#include <fmt/format.h>

#include <cctype>
#include <climits>
#include <cstdio>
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
  int y, mo, da, h, mi, se;
  int n = 0;
  std::string str(s);
  if (std::sscanf(str.c_str(), "%4d-%2d-%2d%*[ T]%2d:%2d:%2d%n", &y, &mo, &da, &h, &mi, &se, &n) != 6) {
    return std::nullopt;
  }
  size_t pos = static_cast<size_t>(n);
  int64_t frac_us = 0;
  if (pos < str.size() && str[pos] == '.') {
    ++pos;
    int digits = 0;
    while (pos < str.size() && std::isdigit(static_cast<unsigned char>(str[pos]))) {
      if (digits < 6) {
        frac_us = frac_us * 10 + (str[pos] - '0');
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
  std::string_view zone = std::string_view(str).substr(std::min(pos, str.size()));
  while (!zone.empty() && zone.front() == ' ') zone.remove_prefix(1);
  if (zone.empty()) {
    secs = common::FromLocalTime(tm);
  } else {
    secs = common::FromUTCTime(tm);
    if (zone != "Z" && zone != "UTC") {
      int oh = 0, om = 0;
      char sign = zone.front();
      std::string z(zone.substr(1));
      if ((sign != '+' && sign != '-') ||
          (std::sscanf(z.c_str(), "%2d:%2d", &oh, &om) < 1 && std::sscanf(z.c_str(), "%2d%2d", &oh, &om) < 1)) {
        return std::nullopt;
      }
      int64_t off = oh * 3600 + om * 60;
      secs -= sign == '-' ? -off : off;
    }
  }
  return orm::detail::FromMicros(secs * 1'000'000 + frac_us);
}

}  // namespace sql::orm
