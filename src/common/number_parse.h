#pragma once
#include <cstdint>
#include <string_view>

#include "common/error.h"

// The readers of numbers and truth values in text, for every layer: strict (no blanks, base 10 unless a form says
// otherwise). Their errors are part of the system's messages: `"x" 不是有效的整数` for text that is no number,
// `"99…" 超出整数的范围` for one that does not fit.
namespace common {

enum class OutOfRange {
  kError,
  kNearestBound,  // a number that does not fit reads as INT64_MIN or INT64_MAX
};
// An optional "+" or "-", then decimal digits only.
Result<int64_t> ParseInt64(std::string_view text, OutOfRange out_of_range = OutOfRange::kError);
// Decimal digits only.
Result<uint64_t> ParseUint64(std::string_view text);

// What a decimal number may be written as, after one optional sign. Overflow is an error in every form; underflow
// rounds to zero or a subnormal.
enum class FloatForm {
  kAny,            // decimal or "0x" hexadecimal floating point, infinities and NaN
  kDecimal,        // decimal, infinities and NaN; no hexadecimal
  kFiniteDecimal,  // decimal only ("1", "-0.5", ".5", "2e3"): digits or a point after the sign
};
Result<double> ParseFloat64(std::string_view text, FloatForm form = FloatForm::kAny);

// "1", "t", "T", "TRUE", "true", "True" and their "0", "f", "F", "FALSE", "false", "False" counterparts.
Result<bool> ParseBool(std::string_view text);

}  // namespace common
