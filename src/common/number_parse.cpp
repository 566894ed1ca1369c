#include "common/number_parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <set>
#include <string>

#include "common/text_format.h"

namespace common {
namespace {

// What each parser reads, as its messages name it.
constexpr const char* kUint = "非负整数";
constexpr const char* kInt = "整数";
constexpr const char* kFloat = "数值";
constexpr const char* kBool = "布尔值";

Error SyntaxError(const char* kind, std::string_view text) {
  return Error(fmt::format("{} 不是有效的{}", Quote(text), kind));
}
Error RangeError(const char* kind, std::string_view text) {
  return Error(fmt::format("{} 超出{}的范围", Quote(text), kind));
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

Result<uint64_t> ParseUint64(std::string_view text) {
  if (!AllDigits(text)) return Fail(SyntaxError(kUint, text));
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || ptr != text.data() + text.size()) return Fail(RangeError(kUint, text));
  return v;
}

Result<int64_t> ParseInt64(std::string_view text, OutOfRange out_of_range) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return Fail(SyntaxError(kInt, text));
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    if (out_of_range == OutOfRange::kNearestBound) return negative ? INT64_MIN : INT64_MAX;
    return Fail(RangeError(kInt, text));
  }
  return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

Result<double> ParseFloat64(std::string_view text, FloatForm form) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign is refused here: from_chars would take a "-" after the first sign.
  if (s.empty() || s.front() == '+' || s.front() == '-') return Fail(SyntaxError(kFloat, text));
  // from_chars reads "inf" and "nan" in every format.
  const bool digit_or_point = (s.front() >= '0' && s.front() <= '9') || s.front() == '.';
  if (form == FloatForm::kFiniteDecimal && !digit_or_point) return Fail(SyntaxError(kFloat, text));
  double v = 0;
  std::from_chars_result r{};
  if (form == FloatForm::kAny && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    r = std::from_chars(s.data() + 2, s.data() + s.size(), v, std::chars_format::hex);
  } else {
    r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  }
  if (r.ptr != s.data() + s.size()) return Fail(SyntaxError(kFloat, text));
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars gives no value on underflow either; strtod's rounding tells the two apart.
    std::string copy(s);
    double approx = std::strtod(copy.c_str(), nullptr);
    if (std::isinf(approx) || std::fabs(approx) >= 1.0) return Fail(RangeError(kFloat, text));
    v = approx;
  } else if (r.ec != std::errc()) {
    return Fail(SyntaxError(kFloat, text));
  }
  return negative ? -v : v;
}

Result<bool> ParseBool(std::string_view text) {
  static const std::set<std::string_view> kTrue = {"1", "t", "T", "TRUE", "true", "True"};
  static const std::set<std::string_view> kFalse = {"0", "f", "F", "FALSE", "false", "False"};
  if (kTrue.contains(text)) return true;
  if (kFalse.contains(text)) return false;
  return Fail(SyntaxError(kBool, text));
}

}  // namespace common
