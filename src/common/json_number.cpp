#include "common/json_number.h"

#include <cmath>
#include <limits>

#include "common/number.h"
#include "common/strings.h"

namespace common {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kTwoTo63 = 9223372036854775808.0;

template <typename Json>
std::optional<int64_t> ToInt64(const Json& v, JsonIntRule rule) {
  // is_number_integer holds for unsigned values too, so they are looked at first.
  if (v.is_number_unsigned()) {
    const auto u = v.template get<uint64_t>();
    return u > static_cast<uint64_t>(kMax) ? kMax : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.template get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    if (std::isnan(d)) return std::nullopt;
    const double whole = std::trunc(d);
    if (rule == JsonIntRule::kWholeOnly && (whole != d || std::isinf(d))) return std::nullopt;
    if (whole >= kTwoTo63) return kMax;
    if (whole <= -kTwoTo63) return kMin;
    return static_cast<int64_t>(whole);
  }
  if (rule == JsonIntRule::kCutOrText && v.is_string())
    return ReadInt64(TrimSpace(v.template get_ref<const std::string&>()));
  return std::nullopt;
}

}  // namespace

std::optional<int64_t> JsonInt64(const nlohmann::json& v, JsonIntRule rule) { return ToInt64(v, rule); }
std::optional<int64_t> JsonInt64(const nlohmann::ordered_json& v, JsonIntRule rule) { return ToInt64(v, rule); }

}  // namespace common
