#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "sql/orm/table.h"

// Strict readers of the game's JSON objects: a field of the wrong kind makes the object unreadable,
// a missing or null field leaves its zero value.
namespace parse {

// Parses JSON text; invalid UTF-8 inside is replaced rather than refused, as the game's texts may carry it.
common::Result<nlohmann::json> ParseJSON(std::string_view text);

// A whole-valued number (1.0 counts as 1), saturating at the 64-bit range.
common::Status ReadInt(const nlohmann::json& obj, const char* key, int64_t& out);
common::Status ReadText(const nlohmann::json& obj, const char* key, std::string& out);
// Fills a record from an object by the descriptor's JSON keys (integer and text columns).
common::Status ReadRecord(const sql::orm::Table& t, const nlohmann::json& obj, void* rec);

// A JSON value's kind as the error texts name it.
const char* KindName(const nlohmann::json& v);

}  // namespace parse
