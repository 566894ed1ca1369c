#pragma once
#include <cstdint>
#include <string>

#include "common/json.h"

namespace common {

// Writes an object's fields as JSON text, each `"key":value` after a separator: sep before the first field, a comma
// before the rest. For rows whose fields are listed once and written both as a JSON value and as text; the keys
// are plain ASCII and written as they are, the values as AppendJSON writes them.
struct JSONFieldText {
  std::string& out;
  char sep = '{';

  void Key(const char* key) {
    out += sep;
    sep = ',';
    out += '"';
    out += key;
    out += "\":";
  }
  void operator()(const char* key, int64_t v) {
    Key(key);
    AppendJSONInteger(out, v);
  }
  void operator()(const char* key, uint64_t v) {
    Key(key);
    AppendJSONInteger(out, v);
  }
  void operator()(const char* key, const std::string& v) {
    Key(key);
    AppendJSONString(out, v);
  }
  void operator()(const char* key, bool v) {
    Key(key);
    out += v ? "true" : "false";
  }
};

}  // namespace common
