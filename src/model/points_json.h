#pragma once
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "common/error.h"

// Strict reading of one key of a stored settings object: a missing key or null keeps the value, a value of
// another kind is an error, so a damaged setting falls back to its defaults instead of half-applying.
namespace model::points_json {

template <class T>
common::Status ReadStrict(const nlohmann::json& obj, const char* key, T& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return common::Ok();
  const nlohmann::json& v = *it;
  bool ok = false;
  if constexpr (std::is_same_v<T, std::string>) {
    if ((ok = v.is_string())) out = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if ((ok = v.is_boolean())) out = v.get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // A fraction or a number past 64 bits is no whole number here.
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      ok = true;
      out = v.get<int64_t>();
    } else if (v.is_number_unsigned() && v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      ok = true;
      out = static_cast<int64_t>(v.get<uint64_t>());
    }
  } else {
    static_assert(std::is_same_v<T, double>);
    if ((ok = v.is_number())) out = v.get<double>();
  }
  if (ok) return common::Ok();
  return common::Fail(std::string("json: wrong kind of value for ") + key + ": " + v.type_name());
}

// Text parsed as JSON; invalid UTF-8 counts as unreadable.
inline common::Result<nlohmann::json> Parse(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return common::Fail("json: text is not valid JSON");
  return doc;
}

}  // namespace model::points_json
