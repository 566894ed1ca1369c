#pragma once
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

// Every time the system shows is host-local.
namespace common {

using TimePoint = std::chrono::system_clock::time_point;

int64_t NowUnix();
// Whole seconds, rounded down.
int64_t ToUnixSeconds(TimePoint tp);
TimePoint FromUnixSeconds(int64_t unix_seconds);

// The local calendar fields of a Unix time.
std::tm LocalTime(int64_t unix_seconds);
// The Unix time of local calendar fields; fields out of range roll over (day 32 is the next month's first) and
// daylight saving follows the zone's rules.
int64_t FromLocalTime(std::tm fields);
// The Unix time of calendar fields in UTC.
int64_t FromUTCTime(std::tm fields);

// "YYYY-MM-DD" of a Unix time, in local time.
std::string FormatDate(int64_t unix_seconds);
// "YYYY-MM-DD hh:mm:ss", local.
std::string FormatDateTime(int64_t unix_seconds);
// "YYYY-MM-DD hh:mm:ss" of calendar fields as they are.
std::string FormatDateTime(const std::tm& fields);
// "YYYYMMDD-hhmmss", local.
std::string FormatCompactDateTime(int64_t unix_seconds);
// The offset from UTC of local calendar fields, "+hh:mm" or "-hh:mm".
std::string FormatUTCOffset(const std::tm& local);
// RFC 3339 with seconds and the local offset ("Z" when the offset is zero).
std::string FormatRFC3339(int64_t unix_seconds);
// RFC 3339 with only the fractional digits needed (nanoseconds at most).
std::string FormatRFC3339Nano(TimePoint tp);

// Unix seconds of the local midnight that starts the day holding unix_seconds, or the day days_after it.
int64_t StartOfLocalDay(int64_t unix_seconds, int days_after = 0);
// Parses "YYYY-MM-DD" as local midnight; false for text that names no real day.
bool ParseDate(const std::string& text, int64_t* unix_seconds);

}  // namespace common
