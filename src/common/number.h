#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/number_parse.h"

// The strict readers where the error text is not needed: no value instead.
namespace common {

// A signed 64-bit integer (ParseInt64); no value when the text holds anything else or overflows.
inline std::optional<int64_t> ReadInt64(std::string_view text) {
  const auto v = ParseInt64(text);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

// A finite decimal number (ParseFloat64, FloatForm::kFiniteDecimal); no value for hex, infinities, NaN or an
// overflow.
inline std::optional<double> ReadFloat64(std::string_view text) {
  const auto v = ParseFloat64(text, FloatForm::kFiniteDecimal);
  return v ? std::optional<double>(*v) : std::nullopt;
}

}  // namespace common
