#pragma once
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "sql/db.h"
#include "sql/orm/query.h"
#include "sql/orm/table.h"

// Reads that leave columns out: for wide columns a reply does not carry, so the database neither sends them nor
// the record layer decodes them.
namespace sql::orm {

// Selects like SelectRecords without the omitted columns; a name the table does not have is refused.
common::Status SelectRecordsWithout(Executor& ex, const Table& t, const Query& q,
                                    const std::vector<std::string>& omitted, const std::function<void*()>& next);

// The matching rows with the omitted members as a fresh record has them.
template <class R>
common::Result<std::vector<R>> FindWithout(Executor& ex, const Query& q, const std::vector<std::string>& omitted) {
  std::vector<R> out;
  auto st = SelectRecordsWithout(ex, R::Descriptor(), q, omitted, [&out]() -> void* { return &out.emplace_back(); });
  if (!st) return common::Fail(st.error());
  return out;
}

}  // namespace sql::orm
