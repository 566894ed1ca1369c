#pragma once
#include <fmt/format.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

// The text forms of the system's messages: quoted text, lists of values, durations and numbers.
namespace common {

// Double-quoted with backslash escapes; printable UTF-8 stays as it is, invalid bytes become \x escapes.
std::string Quote(std::string_view s);

// A list as its items in square brackets separated by blanks.
template <typename T>
std::string FormatList(const std::vector<T>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{}", items[i]);
  }
  out += ']';
  return out;
}

// Durations such as "1h2m3s", "1.5s", "250ms", "0s".
std::string FormatDuration(std::chrono::nanoseconds d);

// The shortest decimal text that reads back to v, in exponent form ("1.2345675e+06") when the decimal
// exponent is below -4 or at least 6; "NaN", "+Inf" and "-Inf" for the values without digits.
std::string FormatFloatShortest(double v);

}  // namespace common
