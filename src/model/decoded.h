#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"

// Decoding of game payload text and its diagnostic forms.
namespace model {

// The text as one JSON array, invalid UTF-8 replaced by U+FFFD; broken text or another kind of value is an
// error.
common::Result<nlohmann::json> decodeArray(std::string_view text);
// The kind of a decoded value for diagnostic lines ("number", "string", "object", ...).
std::string kindName(const nlohmann::json& v);
// A decoded value as compact JSON; invalid UTF-8 is replaced, never thrown on.
std::string valueText(const nlohmann::json& v);
// At most the first n bytes of the text.
std::string_view headBytes(std::string_view text, size_t n);

}  // namespace model
