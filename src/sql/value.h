#pragma once
#include <chrono>
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sql {

// Date-time members of records; stored as local time.
using DateTime = std::chrono::system_clock::time_point;

// One bound parameter or one cell read back: NULL, a 64-bit integer, a double or text.
class Value {
 public:
  enum class Kind { kNull, kInt, kReal, kText };

  Value() = default;
  Value(std::nullptr_t) {}
  template <std::integral I>
  Value(I v) : kind_(Kind::kInt), int_(static_cast<int64_t>(v)) {}
  Value(double v) : kind_(Kind::kReal), real_(v) {}
  Value(std::string v) : kind_(Kind::kText), text_(std::move(v)) {}
  Value(std::string_view v) : kind_(Kind::kText), text_(v) {}
  Value(const char* v) : kind_(Kind::kText), text_(v) {}

  Kind kind() const { return kind_; }
  bool IsNull() const { return kind_ == Kind::kNull; }
  bool IsInt() const { return kind_ == Kind::kInt; }
  bool IsReal() const { return kind_ == Kind::kReal; }
  bool IsText() const { return kind_ == Kind::kText; }

  // Lenient readers: text of digits reads as a number, NULL as 0 or empty text.
  int64_t AsInt() const;
  double AsDouble() const;
  std::string AsText() const;
  // AsText that moves text out rather than copying it.
  std::string TakeText() &&;

  // Raw access for the kind in hand.
  int64_t int_value() const { return int_; }
  double real_value() const { return real_; }
  const std::string& text_value() const { return text_; }

  bool operator==(const Value&) const = default;

 private:
  Kind kind_ = Kind::kNull;
  int64_t int_ = 0;
  double real_ = 0;
  std::string text_;
};

// Result of a raw query: column names and rows of cells (SQLite cells keep their stored types).
struct Rows {
  std::vector<std::string> columns;
  std::vector<std::vector<Value>> rows;

  bool empty() const { return rows.empty(); }
  size_t size() const { return rows.size(); }
  // Index of a column by name, or -1.
  int ColumnIndex(std::string_view name) const;
};

}  // namespace sql
