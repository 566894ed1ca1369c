#pragma once
#include <string>

#include <nlohmann/json.hpp>

namespace http {

// Compact JSON as the API writes it: invalid UTF-8 replaced, "<", ">" and "&" escaped for HTML safety.
std::string EncodeJSON(const nlohmann::ordered_json& value);

}  // namespace http
