#include "model/cells.h"

#include "common/json_number.h"
#include "common/text_format.h"

namespace model {
namespace {
constexpr size_t kTypeNamesShown = 11;

const char* Label(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "number";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "other";
  }
}
}  // namespace

int64_t toInt64(const nlohmann::json& v) { return common::JsonInt64(v).value_or(0); }

std::string toString(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : std::string(); }

bool isNumber(const nlohmann::json& v) { return v.is_number(); }

std::vector<std::string> typeNames(const nlohmann::json& arr) {
  std::vector<std::string> out;
  if (!arr.is_array()) return out;
  for (size_t i = 0; i < arr.size() && i < kTypeNamesShown; ++i) out.emplace_back(Label(arr[i]));
  if (arr.size() > kTypeNamesShown) out.emplace_back("...");
  return out;
}

std::string typeNamesText(const nlohmann::json& arr) { return common::FormatList(typeNames(arr)); }

}  // namespace model
