#include "sql/orm/query.h"

#include "sql/db.h"

namespace sql::orm {

Query& Query::Where(const std::string& condition, std::vector<Value> args) {
  if (where_.empty()) {
    where_ = "(" + condition + ")";
  } else {
    where_ += " AND (" + condition + ")";
  }
  for (auto& a : args) args_.push_back(std::move(a));
  return *this;
}

Query& Query::Eq(std::string_view column, Value v) { return Where(QuoteIdent(column) + " = ?", {std::move(v)}); }

Query& Query::In(std::string_view column, const std::vector<Value>& values) {
  if (values.empty()) return Where("1 = 0");
  return Where(QuoteIdent(column) + " IN (" + Placeholders(values.size()) + ")", values);
}

Query& Query::Order(std::string order_by) {
  order_ = std::move(order_by);
  return *this;
}

Query& Query::Limit(int64_t n) {
  limit_ = n;
  return *this;
}

Query& Query::Offset(int64_t n) {
  offset_ = n;
  return *this;
}

}  // namespace sql::orm
