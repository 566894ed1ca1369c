#pragma once
#include <optional>
#include <string>

// The runtime-log page.
namespace http::handle::logs {

// The line count GET logs asks for, from the raw limit text: trimmed; 500 unless a positive integer; at most 2000.
int RuntimeLogLimit(const std::optional<std::string>& raw);

}  // namespace http::handle::logs
