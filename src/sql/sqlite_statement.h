#pragma once
// Internal to the database layer: statements run through sqlite3 itself. Include only from .cpp files.
#include <sqlite3.h>

#include <memory>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/value.h"

namespace sql::detail {

using SQLiteStatement = std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)>;

// Prepares the one statement of sql and binds args to its placeholders in order. Text that holds no statement
// (blanks, a comment) gives a null one.
common::Result<SQLiteStatement> PrepareSQLite(sqlite3* db, std::string_view sql, const std::vector<Value>& args);
// The same in two steps: the one statement of sql (flags as sqlite3_prepare_v3 takes them), then args bound to it.
common::Result<SQLiteStatement> PrepareOneSQLite(sqlite3* db, std::string_view sql, unsigned flags = 0);
common::Status BindSQLiteArgs(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args);

// Steps st: true with a row at hand, false once done.
common::Result<bool> StepSQLite(sqlite3* db, sqlite3_stmt* st);

}  // namespace sql::detail
