#include "common/json.h"

namespace common {

std::string EncodeJSON(const nlohmann::ordered_json& value, int indent) {
  std::string raw = value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  // These bytes occur only inside strings, so escaping them never changes the JSON's meaning.
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace common
