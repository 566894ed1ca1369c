#pragma once
// Internal to the record layer: the two ways a select's rows become records. Include only from .cpp files.
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "sql/db.h"
#include "sql/orm/table.h"

namespace sql::orm::detail {

// Each row through SOCI, each cell into a slot of its column's type (integer, real or text), handed to the
// column's setter in a record from next().
common::Status SociSelectRows(soci::session& s, const std::string& sql, const std::vector<Value>& args,
                              const std::vector<const Column*>& columns, const std::function<void*()>& next);

// The same through sqlite3 itself, each cell converted as SOCI's sqlite3 backend converts it.
common::Status SQLiteSelectRows(soci::session& s, const std::string& sql, const std::vector<Value>& args,
                                const std::vector<const Column*>& columns, const std::function<void*()>& next);

}  // namespace sql::orm::detail
