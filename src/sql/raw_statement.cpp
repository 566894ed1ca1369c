// Raw statements: through sqlite3 itself on SQLite, through SOCI on MySQL, every row read or each handed on.
#include <soci/soci.h>
#include <sqlite3.h>

#include <ctime>
#include <functional>

#include "common/timeutil.h"
#include "sql/db.h"
#include "sql/db_impl.h"
#include "sql/scan.h"
#include "sql/soci_bind.h"
#include "sql/sqlite_statement.h"

namespace sql {

using detail::NativeSQLite;

namespace {

// Each row as it is read; with one, out holds only the row at hand.
using RowFn = std::function<void(const std::vector<Value>&)>;

// Hands the row just read to each, if any, and lets it go.
void Deliver(Rows& out, const RowFn* each) {
  if (!each) return;
  (*each)(out.rows.back());
  out.rows.pop_back();
}

// Raw statements on SQLite go through sqlite3 itself, so cells keep their stored types.
common::Status SQLiteRun(soci::session& s, std::string_view sql, const std::vector<Value>& args, Rows* out,
                         int64_t* changed, const RowFn* each) {
  sqlite3* db = NativeSQLite(s);
  if (!db) return common::Fail("sqlite session is not open");
  auto prepared = detail::PrepareSQLite(db, sql, args);
  if (!prepared) return common::Fail(prepared.error());
  sqlite3_stmt* st = prepared->get();
  if (!st) {
    if (changed) *changed = 0;
    return common::Ok();
  }
  int ncol = sqlite3_column_count(st);
  if (out) {
    out->columns.clear();
    for (int c = 0; c < ncol; ++c) out->columns.emplace_back(sqlite3_column_name(st, c));
  }
  for (;;) {
    auto more = detail::StepSQLite(db, st);
    if (!more) return common::Fail(more.error());
    if (!*more) break;
    if (!out) continue;
    auto& row = out->rows.emplace_back();
    row.reserve(static_cast<size_t>(ncol));
    for (int c = 0; c < ncol; ++c) {
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(st, c));
          break;
        case SQLITE_TEXT:
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
          int n = sqlite3_column_bytes(st, c);
          row.emplace_back(std::string(p ? p : "", static_cast<size_t>(n)));
          break;
        }
        default:
          row.emplace_back();
          break;
      }
    }
    Deliver(*out, each);
  }
  if (changed) *changed = sqlite3_changes64(db);
  return common::Ok();
}

common::Status SociRun(soci::session& s, std::string_view sql, const std::vector<Value>& args, Rows* out,
                       int64_t* changed, const RowFn* each) {
  detail::Slots slots;
  soci::row row;
  soci::statement st(s);
  detail::BindArgs(st, slots, args);
  if (out) st.exchange(soci::into(row));
  st.alloc();
  st.prepare(detail::ToSociPlaceholders(sql));
  st.define_and_bind();
  bool got = st.execute(out != nullptr);
  if (changed) *changed = st.get_affected_rows();
  if (!out) return common::Ok();
  bool first = true;
  while (got) {
    if (first) {
      out->columns.clear();
      for (size_t c = 0; c < row.size(); ++c) out->columns.push_back(row.get_properties(c).get_name());
      first = false;
    }
    auto& r = out->rows.emplace_back();
    r.reserve(row.size());
    for (size_t c = 0; c < row.size(); ++c) {
      if (row.get_indicator(c) == soci::i_null) {
        r.emplace_back();
        continue;
      }
      switch (row.get_properties(c).get_data_type()) {
        case soci::dt_string:
        case soci::dt_blob:
        case soci::dt_xml:
          r.emplace_back(row.get<std::string>(c));
          break;
        case soci::dt_double:
          r.emplace_back(row.get<double>(c));
          break;
        case soci::dt_integer:
          r.emplace_back(static_cast<int64_t>(row.get<int>(c)));
          break;
        case soci::dt_long_long:
          r.emplace_back(static_cast<int64_t>(row.get<long long>(c)));
          break;
        case soci::dt_unsigned_long_long:
          r.emplace_back(static_cast<int64_t>(row.get<unsigned long long>(c)));
          break;
        case soci::dt_date:
          r.emplace_back(common::FormatDateTime(row.get<std::tm>(c)));
          break;
      }
    }
    Deliver(*out, each);
    got = st.fetch();
  }
  return common::Ok();
}

common::Status RunRaw(Executor& ex, std::string_view sql, const std::vector<Value>& args, Rows* out, int64_t* changed,
                      const RowFn* each = nullptr) {
  bool sqlite = ex.IsSQLite();
  auto run = [&](soci::session& s) {
    return sqlite ? SQLiteRun(s, sql, args, out, changed, each) : SociRun(s, sql, args, out, changed, each);
  };
  return out ? ex.WithSession(run) : ex.WithWriteSession(run);
}

}  // namespace

common::Result<int64_t> Executor::Exec(std::string_view sql, const std::vector<Value>& args) {
  int64_t changed = 0;
  auto st = RunRaw(*this, sql, args, nullptr, &changed);
  if (!st) return common::Fail(st.error());
  return changed;
}

common::Result<Rows> Executor::Raw(std::string_view sql, const std::vector<Value>& args) {
  Rows rows;
  auto st = RunRaw(*this, sql, args, &rows, nullptr);
  if (!st) return common::Fail(st.error());
  return rows;
}

common::Status Executor::WriteLater(LaterRows later) {
  std::vector<void*> rows;
  rows.reserve(later.rows.size());
  for (const auto& r : later.rows) rows.push_back(r.get());
  return later.write(*this, rows);
}

common::Status Scan(Executor& ex, std::string_view sql, const std::vector<Value>& args, const RowFn& on_row) {
  Rows one;
  return RunRaw(ex, sql, args, &one, nullptr, &on_row);
}

}  // namespace sql
