#pragma once
#include <functional>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/db.h"

namespace sql {

// Runs one query and hands each row to on_row as it is read, keeping none (for scans too large to hold at once);
// the cells are valid during the call only.
common::Status Scan(Executor& ex, std::string_view sql, const std::vector<Value>& args,
                    const std::function<void(const std::vector<Value>&)>& on_row);

}  // namespace sql
