#include "sql/value.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace sql {

int64_t Value::AsInt() const {
  switch (kind_) {
    case Kind::kInt:
      return int_;
    case Kind::kReal:
      return std::isfinite(real_) ? static_cast<int64_t>(real_) : 0;
    case Kind::kText: {
      int64_t v = 0;
      const char* b = text_.data();
      const char* e = b + text_.size();
      auto [p, ec] = std::from_chars(b, e, v);
      if (ec == std::errc() && p == e) return v;
      // "12.0" and the like, as MySQL sends sums.
      char* end = nullptr;
      double d = std::strtod(text_.c_str(), &end);
      if (end && *end == '\0' && end != text_.c_str() && std::isfinite(d)) return static_cast<int64_t>(d);
      return 0;
    }
    case Kind::kNull:
      break;
  }
  return 0;
}

double Value::AsDouble() const {
  switch (kind_) {
    case Kind::kInt:
      return static_cast<double>(int_);
    case Kind::kReal:
      return real_;
    case Kind::kText: {
      char* end = nullptr;
      double d = std::strtod(text_.c_str(), &end);
      return (end && *end == '\0' && end != text_.c_str()) ? d : 0;
    }
    case Kind::kNull:
      break;
  }
  return 0;
}

std::string Value::AsText() const {
  switch (kind_) {
    case Kind::kInt:
      return std::to_string(int_);
    case Kind::kReal:
      return fmt::format("{}", real_);
    case Kind::kText:
      return text_;
    case Kind::kNull:
      break;
  }
  return {};
}

std::string Value::TakeText() && {
  if (kind_ == Kind::kText) return std::move(text_);
  return AsText();
}

int Rows::ColumnIndex(std::string_view name) const {
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i] == name) return static_cast<int>(i);
  }
  return -1;
}

}  // namespace sql
