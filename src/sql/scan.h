#pragma once
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/db.h"

namespace sql {

// Runs one query and hands each row to on_row as it is read, keeping none (for scans too large to hold at once);
// the cells are valid during the call only.
common::Status Scan(Executor& ex, std::string_view sql, const std::vector<Value>& args,
                    const std::function<void(const std::vector<Value>&)>& on_row);

// One cell read as text (numbers as Value::AsText writes them); null when the stored value is NULL.
struct TextCell {
  std::string_view text;
  bool null = false;
};

// Like Scan, for a query of `columns` columns whose cells are wanted as text: no cell object is built per value,
// SQLite's cells are read where the engine holds them and MySQL's come in blocks of rows. The views are valid during
// the call only.
common::Status ScanText(Executor& ex, std::string_view sql, const std::vector<Value>& args, size_t columns,
                        const std::function<void(std::span<const TextCell>)>& on_row);

}  // namespace sql
