#include "common/number.h"

#include <charconv>
#include <cmath>

#include "common/number_parse.h"

namespace common {
namespace {

// Leaves the sign to the caller, since from_chars takes "-" but not "+".
struct Signed {
  std::string_view digits;
  bool negative = false;
};

Signed SplitSign(std::string_view text) {
  Signed s{text, false};
  if (!s.digits.empty() && (s.digits.front() == '+' || s.digits.front() == '-')) {
    s.negative = s.digits.front() == '-';
    s.digits.remove_prefix(1);
  }
  return s;
}

bool StartsWithDigitOrDot(std::string_view s) {
  return !s.empty() && ((s.front() >= '0' && s.front() <= '9') || s.front() == '.');
}

}  // namespace

std::optional<int64_t> ReadInt64(std::string_view text) {
  auto v = ParseInt64(text);
  return v ? std::optional<int64_t>(*v) : std::nullopt;
}

std::optional<double> ReadFloat64(std::string_view text) {
  const Signed s = SplitSign(text);
  if (!StartsWithDigitOrDot(s.digits)) return std::nullopt;  // refuses "inf", "nan" and a second sign
  double v = 0;
  const char* end = s.digits.data() + s.digits.size();
  auto [ptr, ec] = std::from_chars(s.digits.data(), end, v, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !std::isfinite(v)) return std::nullopt;
  return s.negative ? -v : v;
}

}  // namespace common
