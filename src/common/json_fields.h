#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/json.h"

namespace common {

// Writes an object's fields as JSON text, each `"key":value` after a separator: sep before the first field, a comma
// before the rest. For rows whose fields are listed once and written both as a JSON value and as text; the keys,
// literals of plain ASCII, are written as they are, the values as AppendJSON writes them.
struct JSONFieldText {
  std::string& out;
  char sep = '{';

  template <size_t N>
  void Key(const char (&key)[N]) {
    out += sep;
    sep = ',';
    out += '"';
    out.append(key, N - 1);
    out.append("\":", 2);
  }
  template <size_t N>
  void operator()(const char (&key)[N], int64_t v) {
    Key(key);
    AppendJSONInteger(out, v);
  }
  template <size_t N>
  void operator()(const char (&key)[N], uint64_t v) {
    Key(key);
    AppendJSONInteger(out, v);
  }
  template <size_t N>
  void operator()(const char (&key)[N], const std::string& v) {
    Key(key);
    AppendJSONString(out, v);
  }
  template <size_t N>
  void operator()(const char (&key)[N], bool v) {
    Key(key);
    out += v ? "true" : "false";
  }
};

}  // namespace common
