#pragma once
#include <algorithm>
#include <cstddef>
#include <functional>
#include <vector>

#include "common/error.h"
#include "sql/db.h"

namespace sql::orm {

// Records per batch of WriteBatched: one statement under either engine's parameter limit.
template <class R>
size_t BatchRows() {
  constexpr size_t kSQLiteParams = 999;
  constexpr size_t kMost = 200;
  return std::max<size_t>(1, std::min(kMost, kSQLiteParams / std::max<size_t>(1, R::Descriptor().columns().size())));
}

// Writes records a batch at a time with `many` (one statement each). A batch that fails is written again row by
// row with `one`, which logs its own failures, so only the faulty rows are missing. Lock contention ends it at
// once with that error: on MySQL the transaction around it is already rolled back, and a later statement would
// run on its own outside it.
template <class R>
common::Status WriteBatched(std::vector<R>& recs, const std::function<common::Status(std::vector<R>&)>& many,
                            const std::function<common::Status(R&)>& one) {
  const size_t per = BatchRows<R>();
  for (size_t start = 0; start < recs.size(); start += per) {
    std::vector<R> batch(recs.begin() + static_cast<std::ptrdiff_t>(start),
                         recs.begin() + static_cast<std::ptrdiff_t>(std::min(recs.size(), start + per)));
    auto st = many(batch);
    if (st) {
      std::copy(batch.begin(), batch.end(), recs.begin() + static_cast<std::ptrdiff_t>(start));
      continue;
    }
    if (IsLockContention(st.error())) return st;
    for (size_t i = 0; i < batch.size(); ++i) {
      R& rec = recs[start + i];
      if (auto row = one(rec); !row && IsLockContention(row.error())) return row;
    }
  }
  return common::Ok();
}

}  // namespace sql::orm
