// Statements through sqlite3 itself: preparing, binding and stepping, with the engine's errors.
#include "sql/sqlite_statement.h"

#include <fmt/format.h>

#include <cctype>

#include "sql/db_impl.h"

namespace sql::detail {

common::Error SQLiteError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return common::Error(msg ? msg : sqlite3_errstr(rc));
}

namespace {

int BindSQLite(sqlite3_stmt* st, int idx, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return sqlite3_bind_null(st, idx);
    case Value::Kind::kInt:
      return sqlite3_bind_int64(st, idx, v.int_value());
    case Value::Kind::kReal:
      return sqlite3_bind_double(st, idx, v.real_value());
    case Value::Kind::kText:
      return sqlite3_bind_text64(st, idx, v.text_value().data(), v.text_value().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  return SQLITE_MISUSE;
}

}  // namespace

common::Result<SQLiteStatement> PrepareOneSQLite(sqlite3* db, std::string_view sql, unsigned flags) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, &raw, &tail);
  if (rc != SQLITE_OK) return common::Fail(SQLiteError(db, rc));
  SQLiteStatement st(raw, sqlite3_finalize);
  for (const char* p = tail; p && p < sql.data() + sql.size(); ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return common::Fail("one statement per call");
  }
  return st;
}

common::Status BindSQLiteArgs(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st)) {
    return common::Fail(
        fmt::format("statement expects {} parameters, got {}", sqlite3_bind_parameter_count(st), args.size()));
  }
  for (size_t i = 0; i < args.size(); ++i) {
    const int rc = BindSQLite(st, static_cast<int>(i) + 1, args[i]);
    if (rc != SQLITE_OK) return common::Fail(SQLiteError(db, rc));
  }
  return common::Ok();
}

common::Result<SQLiteStatement> PrepareSQLite(sqlite3* db, std::string_view sql, const std::vector<Value>& args) {
  auto st = PrepareOneSQLite(db, sql);
  if (!st || !*st) return st;
  if (auto bound = BindSQLiteArgs(db, st->get(), args); !bound) return common::Fail(bound.error());
  return st;
}

common::Result<bool> StepSQLite(sqlite3* db, sqlite3_stmt* st) {
  int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return common::Fail(SQLiteError(db, rc));
}

}  // namespace sql::detail
