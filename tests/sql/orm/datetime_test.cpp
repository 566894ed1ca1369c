#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;
using namespace std::string_view_literals;

// "YYYY-MM-DD hh:mm:ss.ffffffZ" of a parsed time, or "refused".
std::string UTCText(std::optional<sql::DateTime> t) {
  if (!t) return "refused";
  const auto us = std::chrono::floor<std::chrono::microseconds>(t->time_since_epoch());
  const auto secs = std::chrono::floor<std::chrono::seconds>(us);
  const auto days = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{std::chrono::sys_days{days}};
  const std::chrono::hh_mm_ss clock{secs - days};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u %02d:%02d:%02d.%06dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                static_cast<int>(clock.seconds().count()), static_cast<int>((us - secs).count()));
  return buf;
}

std::string Escaped(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\0') out += "\\0";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// Stored date-times come from this system, MySQL's DATETIME and hand-written SQLite rows; the reader takes
// what it always took, lenient corners included (short fields, signs and blanks inside fields, runs of blanks
// or 'T' between date and clock, out-of-range fields rolling over, anything after a zone's hour), and a text
// without an offset is local time (UTC+8 here).
TEST(OrmDateTime, StoredTextForms) {
  struct Case {
    std::string_view text;
    const char* utc;  // nullptr: refused
  } cases[] = {
      {"2023-11-15 06:13:20"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15T06:13:20"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20.25"sv, "2023-11-14 22:13:20.250000Z"},
      {"2023-11-15 06:13:20.123456789"sv, "2023-11-14 22:13:20.123456Z"},
      {"2023-11-15 06:13:20."sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20.5Z"sv, "2023-11-15 06:13:20.500000Z"},
      {"2023-11-14T22:13:20Z"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-14 22:13:20 UTC"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-14 22:13:20UTC"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+08:00"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20 +08:00"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20  +0800"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+08"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-14 17:13:20-05:00"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-14 17:13:20-0500"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 03:43:20+05:30"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 03:43:20+0530"sv, "2023-11-14 22:13:20.000000Z"},  // the minutes of +hhmm count
      {"2023-11-15 06:13:20+8"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+08:00xyz"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+08:00 +01:00"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+08:5"sv, "2023-11-14 22:08:20.000000Z"},
      {"2023-11-15 06:13:20+08:"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+ 8"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+-5:30"sv, "2023-11-15 10:43:20.000000Z"},
      {"2023-11-15 06:13:20+99:99"sv, "2023-11-11 01:34:20.000000Z"},
      {"2023-11-15 06:13:20+123"sv, "2023-11-14 18:13:20.000000Z"},
      {"2023-11-15 06:13:20+08-30"sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20+"sv, nullptr},
      {"2023-11-15 06:13:20+ "sv, nullptr},
      {"2023-11-15 06:13:20+x"sv, nullptr},
      {"2023-11-15 06:13:20\t+08:00"sv, nullptr},
      {"2023-11-15 06:13:20Zulu"sv, nullptr},
      {"2023-11-15 06:13:20Z "sv, nullptr},
      {"2023-11-15 06:13:20 Z"sv, "2023-11-15 06:13:20.000000Z"},
      {"2023-11-15 06:13:20 utc"sv, nullptr},
      {"2023-11-15 06:13:20 "sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20   "sv, "2023-11-14 22:13:20.000000Z"},
      {"2023-11-15 06:13:20abc"sv, nullptr},
      {"2023-11-15 06:13:20 .5"sv, nullptr},
      {"2023-11-15 06:13:20.5 +08:00"sv, "2023-11-14 22:13:20.500000Z"},
      {"2023-11-15 06:13:20.-5"sv, "2023-11-15 11:13:20.000000Z"},
      {"2024-1-5 3:4:5"sv, "2024-01-04 19:04:05.000000Z"},
      {"  2024-01-05 03:04:05"sv, "2024-01-04 19:04:05.000000Z"},
      {"\t2024-01-05 03:04:05"sv, "2024-01-04 19:04:05.000000Z"},
      {"2024- 1- 5  3: 4: 5"sv, "2024-01-04 19:04:05.000000Z"},
      {"2024-+1-05 03:04:05"sv, "2024-01-04 19:04:05.000000Z"},
      {"2024--1-05 03:04:05"sv, "2023-11-04 19:04:05.000000Z"},
      {"+2024-01-05 03:04:05"sv, nullptr},
      {"20245-01-05 03:04:05"sv, nullptr},
      {"2024-01-05 T 03:04:05"sv, "2024-01-04 19:04:05.000000Z"},
      {"2024-01-05TT03:04:05"sv, "2024-01-04 19:04:05.000000Z"},
      {"2024-01-0503:04:05"sv, nullptr},
      {"2024-01-05t03:04:05"sv, nullptr},
      {"2024-01-05 03:04"sv, nullptr},
      {"2024-01-05"sv, nullptr},
      {"2024-13-45 99:99:99"sv, "2025-02-17 20:40:39.000000Z"},
      {"2024-02-30 00:00:00"sv, "2024-02-29 16:00:00.000000Z"},
      {"2024-01-05 03:04:-5"sv, "2024-01-04 19:03:55.000000Z"},
      {"2024-01-05 24:00:00"sv, "2024-01-05 16:00:00.000000Z"},
      {"2024-01-05 23:59:60"sv, "2024-01-05 16:00:00.000000Z"},
      {"2024-01-05 03:04:055"sv, nullptr},
      {"2024-01-05 03:04:5.5"sv, "2024-01-04 19:04:05.500000Z"},
      {"2024-001-05 03:04:05"sv, nullptr},
      {""sv, nullptr},
      {"yesterday"sv, nullptr},
      {"2024-01-05 03:04:05\0+08:00"sv, nullptr},
      {"2024-01-05 03:04:05.12\0"sv, nullptr},
      {"2024-01\0-05 03:04:05"sv, nullptr},
      {"1969-12-31 23:59:59Z"sv, "1969-12-31 23:59:59.000000Z"},
      {"1970-01-01 07:59:59"sv, "1969-12-31 23:59:59.000000Z"},
      {"2024-01-05 03:04:05.000001"sv, "2024-01-04 19:04:05.000001Z"},
      {"2024-01-05 03:04:05.0000009"sv, "2024-01-04 19:04:05.000000Z"},
      {"2200-12-31 23:59:59.999999Z"sv, "2200-12-31 23:59:59.999999Z"},
      {"2024-01-05 03:04:05-00:30"sv, "2024-01-05 03:34:05.000000Z"},
      {"2024-01-05 03:04:05-"sv, nullptr},
      {"2024-01-05 3 :04:05"sv, nullptr},
      {"2024-01-05 03:04:05 \n"sv, nullptr},
      {"2024-01-05\n03:04:05"sv, nullptr},
      {"2024-01-05 \n03:04:05"sv, "2024-01-04 19:04:05.000000Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UTCText(orm::ParseDateTimeText(c.text)), c.utc ? c.utc : "refused") << Escaped(c.text);
  }
}

}  // namespace
