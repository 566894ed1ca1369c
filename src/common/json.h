#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace common {

// JSON as the API writes it: invalid UTF-8 replaced, "<", ">", "&", U+2028 and U+2029 escaped for HTML
// safety. Compact for a negative indent, else pretty-printed with that many spaces a level.
// The writer of replies and exports; the backup file has its own (database/backup/json.cpp) that keeps "<>&".
std::string EncodeJSON(const nlohmann::ordered_json& value, int indent = -1);
// The compact form of EncodeJSON appended to out, whose room is reused.
void AppendJSON(std::string& out, const nlohmann::ordered_json& value);
// Adds a member at the end of an object (a null becomes one) without looking its key up among those before,
// for keys known to be new: a row's fields in order. An initializer list builds each pair as an array first.
// Returns the new member's value.
inline nlohmann::ordered_json& AppendMember(nlohmann::ordered_json& object, std::string key,
                                            nlohmann::ordered_json value) {
  if (object.is_null()) object = nlohmann::ordered_json::object();
  auto& fields = static_cast<nlohmann::ordered_json::object_t::Container&>(
      object.get_ref<nlohmann::ordered_json::object_t&>());
  return fields.emplace_back(std::move(key), std::move(value)).second;
}

// A whole number as AppendJSON writes it.
void AppendJSONInteger(std::string& out, int64_t n);
void AppendJSONInteger(std::string& out, uint64_t n);

// One string as AppendJSON writes it.
void AppendJSONString(std::string& out, std::string_view s);

}  // namespace common
