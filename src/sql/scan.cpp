#include "sql/scan.h"

#include <soci/mysql/soci-mysql.h>
#include <sqlite3.h>

#include <memory>
#include <string>

#include "sql/db_impl.h"
#include "sql/soci_bind.h"
#include "sql/sqlite_statement.h"

namespace sql {
namespace {

// Rows per fetch from MySQL: large enough that the round trips don't count, small enough to stay in cache.
constexpr size_t kBlock = 4096;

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
  auto prepared = detail::PrepareSQLite(db, sql, args);
  if (!prepared) return common::Fail(prepared.error());
  sqlite3_stmt* st = prepared->get();
  if (!st || static_cast<size_t>(sqlite3_column_count(st)) != columns) {
    return common::Fail("the statement does not read " + std::to_string(columns) + " columns");
  }
  std::vector<TextCell> cells(columns);
  std::vector<std::string> spare(columns);
  // The connection is this thread's alone during the scan: holding its lock throughout makes the engine's own
  // lock calls on every step and cell cheap re-entries instead of atomic operations.
  sqlite3_mutex* lock = sqlite3_db_mutex(db);
  sqlite3_mutex_enter(lock);
  std::unique_ptr<sqlite3_mutex, void (*)(sqlite3_mutex*)> unlock(lock, sqlite3_mutex_leave);
  int rc = SQLITE_OK;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (size_t c = 0; c < columns; ++c) cells[c] = SQLiteCell(st, static_cast<int>(c), spare[c]);
    on_row(cells);
  }
  if (rc != SQLITE_DONE) return common::Fail(detail::SQLiteError(db, rc));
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
