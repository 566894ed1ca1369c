#include "sql/scan.h"

#include <soci/mysql/soci-mysql.h>
#include <sqlite3.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "sql/soci_bind.h"

namespace sql {
namespace {

// Rows per fetch from MySQL: large enough that the round trips don't count, small enough to stay in cache.
constexpr size_t kBlock = 4096;

common::Error SQLiteFailure(sqlite3* db, int rc) {
  const char* msg = sqlite3_errmsg(db);
  return common::Error(msg ? msg : sqlite3_errstr(rc));
}

int BindSQLite(sqlite3_stmt* st, int idx, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kInt:
      return sqlite3_bind_int64(st, idx, v.int_value());
    case Value::Kind::kReal:
      return sqlite3_bind_double(st, idx, v.real_value());
    case Value::Kind::kText:
      return sqlite3_bind_text64(st, idx, v.text_value().data(), v.text_value().size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    case Value::Kind::kNull:
      break;
  }
  return sqlite3_bind_null(st, idx);
}

// The cell as text; numbers are written into spare. The value is read through its sqlite3_value, which takes the
// connection's lock once instead of once per call (the connection is this thread's alone during the scan).
TextCell SQLiteCell(sqlite3_stmt* st, int c, std::string& spare) {
  sqlite3_value* v = sqlite3_column_value(st, c);
  switch (sqlite3_value_type(v)) {
    case SQLITE_NULL:
      return {.text = {}, .null = true};
    case SQLITE_INTEGER:
      spare = Value(static_cast<int64_t>(sqlite3_value_int64(v))).AsText();
      return {.text = spare};
    case SQLITE_FLOAT:
      spare = Value(sqlite3_value_double(v)).AsText();
      return {.text = spare};
    default: {
      const auto* p = static_cast<const char*>(sqlite3_value_blob(v));
      return {.text = std::string_view(p ? p : "", static_cast<size_t>(sqlite3_value_bytes(v)))};
    }
  }
}

common::Status SQLiteScanText(sqlite3* db, std::string_view sql, const std::vector<Value>& args, size_t columns,
                              const std::function<void(std::span<const TextCell>)>& on_row) {
  sqlite3_stmt* st = nullptr;
  const char* tail = sql.data();
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(SQLiteFailure(db, rc));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  const auto blank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) || ch == ';'; };
  if (!std::all_of(tail, sql.data() + sql.size(), blank)) return common::Fail("one statement per call");
  if (!st || static_cast<size_t>(sqlite3_column_count(st)) != columns) {
    return common::Fail("the statement does not read " + std::to_string(columns) + " columns");
  }
  if (static_cast<int>(args.size()) != sqlite3_bind_parameter_count(st)) return common::Fail("parameter count");
  for (size_t i = 0; i < args.size(); ++i) {
    rc = BindSQLite(st, static_cast<int>(i) + 1, args[i]);
    if (rc != SQLITE_OK) {
      return std::unexpected(SQLiteFailure(db, rc));
    }
  }
  std::vector<TextCell> cells(columns);
  std::vector<std::string> spare(columns);
  // The connection is this thread's alone during the scan: holding its lock throughout makes the engine's own
  // lock calls on every step and cell cheap re-entries instead of atomic operations.
  sqlite3_mutex* lock = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(lock);
  std::unique_ptr<sqlite3_mutex, void (*)(sqlite3_mutex*)> unlock(lock, sqlite3_mutex_leave);
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (size_t c = 0; c < columns; ++c) cells[c] = SQLiteCell(st, static_cast<int>(c), spare[c]);
    on_row(cells);
  }
  if (rc != SQLITE_DONE) return std::unexpected(SQLiteFailure(db, rc));
  return common::Ok();
}

common::Status SociScanText(soci::session& s, std::string_view sql, const std::vector<Value>& args, size_t columns,
                            const std::function<void(std::span<const TextCell>)>& on_row) {
  detail::Slots slots;
  soci::statement st(s);
  detail::BindArgs(st, slots, args);
  std::vector<std::vector<std::string>> texts(columns, std::vector<std::string>(kBlock));
  std::vector<std::vector<soci::indicator>> inds(columns, std::vector<soci::indicator>(kBlock));
  for (size_t c = 0; c < columns; ++c) st.exchange(soci::into(texts[c], inds[c]));
  st.alloc();
  st.prepare(detail::ToSociPlaceholders(sql));
  st.define_and_bind();
  st.execute(false);
  // The connector reads past the row where fewer columns come than are asked for.
  auto* backend = static_cast<soci::mysql_statement_backend*>(st.get_backend());
  if (!backend->result_ || mysql_num_fields(backend->result_) != columns) {
    return common::Fail("the statement does not read " + std::to_string(columns) + " columns");
  }
  std::vector<TextCell> cells(columns);
  while (st.fetch()) {
    const size_t n = columns == 0 ? 0 : texts[0].size();
    for (size_t r = 0; r < n; ++r) {
      for (size_t c = 0; c < columns; ++c) cells[c] = {.text = texts[c][r], .null = inds[c][r] == soci::i_null};
      on_row(cells);
    }
  }
  return common::Ok();
}

}  // namespace

common::Status ScanText(Executor& ex, std::string_view sql, const std::vector<Value>& args, size_t columns,
                        const std::function<void(std::span<const TextCell>)>& on_row) {
  return ex.WithSession([&](soci::session& s) -> common::Status {
    if (sqlite3* db = detail::NativeSQLiteHandle(s)) return SQLiteScanText(db, sql, args, columns, on_row);
    return SociScanText(s, sql, args, columns, on_row);  // its exceptions become errors in WithSession
  });
}

}  // namespace sql
