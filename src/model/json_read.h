#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "common/json_number.h"

namespace model {

// Reads one key of a stored JSON object leniently: a missing key, null or a value of another kind leaves
// out as it was; a fractional number is cut toward zero for an integer field.
template <class T>
void ReadField(const nlohmann::ordered_json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return;
  if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) out = it->template get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) out = it->template get<bool>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Beyond the 64-bit range the nearest bound, never a wrapped or undefined value.
    if (auto v = common::JsonInt64(*it)) out = *v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    if (it->is_number_integer()) {
      out = it->template get<T>();
    } else if (it->is_number()) {
      out = static_cast<T>(it->template get<double>());
    }
  } else {
    if (it->is_array()) out = it->template get<T>();
  }
}

}  // namespace model
