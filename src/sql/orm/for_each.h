#pragma once
#include "sql/orm/orm.h"

namespace sql::orm {

// Calls fn for each matching record as the database hands it over, so no list of every row is held; only the
// columns of `columns` (R's descriptor, or a part of it) are read.
template <class R, class Fn>
common::Status ForEach(Executor& ex, const Table& columns, const Query& q, Fn&& fn) {
  R rec;
  bool filled = false;
  // A record is filled after next() hands it out, so each call passes on the one before.
  auto st = SelectRecords(ex, columns, q, [&]() -> void* {
    if (filled) fn(static_cast<const R&>(rec));
    filled = true;
    return &rec;
  });
  if (st && filled) fn(static_cast<const R&>(rec));
  return st;
}

}  // namespace sql::orm
