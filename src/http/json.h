#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace http {

// Compact JSON as the API writes it: invalid UTF-8 replaced, "<", ">" and "&" escaped for HTML safety.
std::string EncodeJSON(const nlohmann::ordered_json& value);

}  // namespace http
