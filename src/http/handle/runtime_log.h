#pragma once
#include "http/router.h"

// Handlers of the runtime-log page.
namespace http::handle {

constexpr int kDefaultLogLimit = 500;
constexpr int kMaxLogLimit = 2000;

// GET logs: limit (trimmed; 500 unless a positive integer; at most 2000) and keyword q.
void GetRuntimeLogs(Context& c);
// DELETE logs: empties the in-memory lines.
void ClearRuntimeLogs(Context& c);

// The line count GET logs asks for, from the raw limit text.
int RuntimeLogLimit(const std::optional<std::string>& raw);

}  // namespace http::handle
