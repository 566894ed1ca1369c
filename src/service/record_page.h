#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "sql/db.h"
#include "sql/like.h"
#include "sql/orm/orm.h"

namespace service {

template <class R>
struct RecordPage {
  std::vector<R> list;
  int64_t total = 0;
};

// The matching rows newest first, one page of them, and how many match in all. The lists answer what they
// could read: a failed count or page read leaves 0 or an empty page.
template <class R>
RecordPage<R> PageNewestFirst(sql::Executor& db, sql::orm::Query q, int64_t offset, int64_t limit) {
  RecordPage<R> out;
  if (auto n = sql::orm::Count<R>(db, q)) out.total = *n;
  q.Order("`time` DESC").Limit(limit).Offset(offset);
  if (auto rows = sql::orm::Find<R>(db, q)) out.list = std::move(*rows);
  return out;
}

// "%" + value + "%"; the value is not escaped, so "%" and "_" typed by a user act as wildcards.
inline std::string ContainsPattern(const std::string& value) { return sql::LikeContains(value); }

}  // namespace service
