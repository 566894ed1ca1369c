#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/value.h"

namespace sql::orm {

// Conditions, order and paging of a select, count, update or delete. Condition texts come from
// our code and carry '?' for every outside value; identifiers in them are quoted by the caller
// ("`key` = ?"). Conditions added one after the other are joined with AND. A date-time column is
// compared with orm::DateTimeText(dialect, t) as its bound value.
class Query {
 public:
  Query() = default;

  Query& Where(const std::string& condition, std::vector<Value> args = {});
  // `column` = ?
  Query& Eq(std::string_view column, Value v);
  // `column` IN (?, ?, ...); an empty list matches nothing (never "IN ()").
  Query& In(std::string_view column, const std::vector<Value>& values);
  // ORDER BY text from our code, e.g. "`id` DESC".
  Query& Order(std::string order_by);
  Query& Limit(int64_t n);
  Query& Offset(int64_t n);

  bool HasCondition() const { return !where_.empty(); }
  const std::string& where() const { return where_; }
  const std::vector<Value>& args() const { return args_; }
  const std::string& order() const { return order_; }
  int64_t limit() const { return limit_; }
  int64_t offset() const { return offset_; }

 private:
  std::string where_;
  std::vector<Value> args_;
  std::string order_;
  int64_t limit_ = -1;
  int64_t offset_ = -1;
};

// Column assignments of an update: column name (quoted by the layer) and its new value.
using Assignments = std::vector<std::pair<std::string, Value>>;

}  // namespace sql::orm
