#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

// Strict readers of plain-text numbers: no blanks, an optional leading "+" or "-", base 10 only.
namespace common {

// A signed 64-bit integer; no value when the text holds anything else or overflows.
std::optional<int64_t> ReadInt64(std::string_view text);

// A finite decimal number ("1", "-0.5", "2e3"); no value for hex, infinities, NaN or an overflow.
std::optional<double> ReadFloat64(std::string_view text);

}  // namespace common
