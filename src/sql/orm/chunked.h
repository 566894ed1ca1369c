#pragma once
#include <chrono>
#include <cstdint>
#include <functional>

#include "common/error.h"
#include "sql/db.h"
#include "sql/orm/query.h"
#include "sql/orm/table.h"

namespace sql::orm {

// How DeleteChunked walks a table: windows of at most `window` consecutive primary keys, and what runs
// between two windows, given how long the last one's statement took (none: the next follows at once).
struct ChunkedDelete {
  int64_t window = 1000;
  std::function<void(std::chrono::nanoseconds)> between{};
};

common::Result<int64_t> DeleteChunkedWhere(Executor& ex, const Table& t, const Query& q, const ChunkedDelete& how);

// Deletes the matching rows one window of primary keys at a time, each window one statement and so, outside a
// transaction, one short transaction of its own: other writers get the table between windows instead of
// waiting for one long delete. The condition is tested by each window's statement; rows inserted meanwhile
// are met by the later windows. Returns the rows deleted; refused without a condition or an integer key.
template <class R>
common::Result<int64_t> DeleteChunked(Executor& ex, const Query& q, const ChunkedDelete& how = {}) {
  return DeleteChunkedWhere(ex, R::Descriptor(), q, how);
}

}  // namespace sql::orm
