#pragma once
#include <chrono>
#include <cstdint>
#include <string>

// Every time the system shows is host-local.
namespace common {

int64_t NowUnix();
// "YYYY-MM-DD" of a Unix time, in local time.
std::string FormatDate(int64_t unix_seconds);
// "YYYY-MM-DD hh:mm:ss", local.
std::string FormatDateTime(int64_t unix_seconds);
// RFC 3339 with seconds and the local offset ("Z" when the offset is zero).
std::string FormatRFC3339(int64_t unix_seconds);
// RFC 3339 with only the fractional digits needed (nanoseconds at most).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point tp);
// Unix seconds of local midnight of the day holding unix_seconds.
int64_t StartOfLocalDay(int64_t unix_seconds);
// Parses "YYYY-MM-DD" as local midnight.
bool ParseDate(const std::string& text, int64_t* unix_seconds);

}  // namespace common
