#pragma once
#include <cstdint>
#include <string_view>

#include "common/error.h"

// Strict parsers of decimal numbers and truth values. Their errors are part of the system's messages:
// `"x" 不是有效的整数` for text that is no number, `"99…" 超出整数的范围` for one that does not fit.
namespace common {

// An optional "+" or "-", then decimal digits only.
Result<int64_t> ParseInt64(std::string_view text);
// Decimal digits only.
Result<uint64_t> ParseUint64(std::string_view text);
// Decimal or "0x" hexadecimal floating point, infinities and NaN, after one optional sign. Overflow is an error;
// underflow rounds to zero or a subnormal.
Result<double> ParseFloat64(std::string_view text);
// "1", "t", "T", "TRUE", "true", "True" and their "0", "f", "F", "FALSE", "false", "False" counterparts.
Result<bool> ParseBool(std::string_view text);

}  // namespace common
