#include "parse/json_fields.h"

#include "common/json_number.h"
#include "common/utf8.h"

namespace parse {
namespace {

common::Status WrongKind(const char* key, const nlohmann::json& v, const char* want) {
  return common::Fail(std::string("field ") + key + ": cannot read " + KindName(v) + " as " + want);
}

common::Status ReadIntValue(const char* key, const nlohmann::json& v, int64_t& out) {
  if (v.is_null()) return common::Ok();
  const auto n = common::JsonInt64(v, common::JsonIntRule::kWholeOnly);
  if (!n) return WrongKind(key, v, "an integer");
  out = *n;
  return common::Ok();
}

common::Status ReadTextValue(const char* key, const nlohmann::json& v, std::string& out) {
  if (v.is_null()) return common::Ok();
  if (!v.is_string()) return WrongKind(key, v, "text");
  out = v.get<std::string>();
  return common::Ok();
}

}  // namespace

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

common::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    if (common::IsValidUTF8(text)) return nlohmann::json::parse(text);
    return nlohmann::json::parse(common::RepairUTF8(text));
  } catch (const nlohmann::json::exception& e) {
    return common::Fail(e.what());
  }
}

common::Status ReadInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return common::Ok();
  return ReadIntValue(key, *it, out);
}

common::Status ReadText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return common::Ok();
  return ReadTextValue(key, *it, out);
}

common::Status ReadRecord(const sql::orm::Table& t, const nlohmann::json& obj, void* rec) {
  if (!obj.is_object()) return common::Fail(std::string("cannot read ") + KindName(obj) + " as an object");
  for (const auto& c : t.columns()) {
    const std::string& key = c.json_key.empty() ? c.name : c.json_key;
    auto it = obj.find(key);
    if (it == obj.end()) continue;
    switch (c.type) {
      case sql::orm::ColumnType::kInt:
      case sql::orm::ColumnType::kUInt: {
        int64_t v = 0;
        if (auto st = ReadIntValue(key.c_str(), *it, v); !st) return st;
        c.set(rec, sql::Value(v));
        break;
      }
      case sql::orm::ColumnType::kText: {
        std::string v;
        if (auto st = ReadTextValue(key.c_str(), *it, v); !st) return st;
        c.set(rec, sql::Value(std::move(v)));
        break;
      }
      default:
        break;  // the game's records hold only integers and texts
    }
  }
  return common::Ok();
}

}  // namespace parse
