// The record layer's writes and reads: multi-row inserts and upserts, saves, updates, selects, counts, deletes.
#include "sql/orm/orm.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include "common/timeutil.h"
#include "sql/db_impl.h"
#include "sql/orm/select.h"
#include "sql/orm/select_rows.h"
#include "sql/soci_bind.h"
#include "sql/sqlite_statement.h"
#include "sql/statement_cache.h"

namespace sql::orm {

namespace {

using sql::detail::PreparedStatement;
using sql::detail::Slot;
using sql::detail::Slots;
using sql::detail::SlotType;

// Parameters per statement: every SQLite build takes 999; MySQL's protocol limit is 65535.
constexpr size_t kSQLiteMaxParams = 999;
constexpr size_t kMySQLMaxParams = 65535;
constexpr size_t kMaxRowsPerStatement = 1000;
// MySQL statements travel as text; stay well under the server's default packet limit.
constexpr size_t kMySQLMaxStatementBytes = size_t{4} * 1024 * 1024;

bool IsTimeType(ColumnType t) { return t == ColumnType::kDateTime || t == ColumnType::kOptDateTime; }

SlotType SlotTypeFor(const Column& c) {
  switch (c.type) {
    case ColumnType::kInt:
    case ColumnType::kUInt:
    case ColumnType::kBool:
      return SlotType::kInt;
    case ColumnType::kReal:
      return SlotType::kReal;
    default:
      return SlotType::kText;
  }
}

int64_t NowMicros() { return orm::detail::ToMicros(std::chrono::system_clock::now()); }

}  // namespace

bool IsNotFound(const common::Error& e) { return e.Is(common::ErrorKind::kNotFound); }

namespace {

// The value a column binds for a record: date-times as the dialect's text.
Value DbValue(Dialect d, const Column& c, const void* rec) {
  Value v = c.get(rec);
  if (IsTimeType(c.type) && !v.IsNull()) return Value(DateTimeText(d, orm::detail::FromMicros(v.AsInt())));
  return v;
}

// A value as read back, turned into what the column's setter takes.
Value FromDb(const Column& c, Value v) {
  if (IsTimeType(c.type)) {
    if (v.IsNull()) return v;
    if (v.IsInt()) return Value(v.int_value() * 1'000'000);  // Unix seconds written by hand
    auto t = ParseDateTimeText(v.AsText());
    return t ? Value(orm::detail::ToMicros(*t)) : Value();
  }
  return v;
}

// Assignments name columns: take a date-time as a DateTime micro count or as ready text.
Value AssignValue(Dialect d, const Column& c, const Value& v) {
  if (IsTimeType(c.type) && v.IsInt()) return Value(DateTimeText(d, orm::detail::FromMicros(v.int_value())));
  return v;
}

Value NowFor(const Column& c) {
  if (IsTimeType(c.type)) return Value(NowMicros());
  return Value(common::NowUnix());
}

// Fills automatic times and column defaults of a record about to be inserted.
void PrepareInsert(const Table& t, void* rec, int64_t now_us, int64_t now_s) {
  for (const auto& c : t.columns()) {
    if (c.auto_time != AutoTime::kNone && c.is_zero(rec)) {
      c.set(rec, IsTimeType(c.type) ? Value(now_us) : Value(now_s));
    }
    if (c.default_value && c.is_zero(rec)) c.set(rec, *c.default_value);
  }
}

struct RowsStatement {
  std::string head;  // INSERT INTO ... VALUES
  std::string tail;  // conflict clause
  std::vector<const Column*> cols;
  std::string one_row;  // the text for one row, when known
  uint64_t kind = 0;    // the kept statements' key for head and tail
};

uint64_t KindOf(const RowsStatement& rs) { return sql::detail::StatementKind(rs.head + '\0' + rs.tail); }

std::string RowsSQL(const RowsStatement& rs, size_t rows) {
  std::string one = "(" + Placeholders(rs.cols.size()) + ")";
  std::string sql = rs.head;
  sql.reserve(rs.head.size() + rows * (one.size() + 2) + rs.tail.size());
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += one;
  }
  return sql + rs.tail;
}

size_t RowsPerStatement(Dialect d, size_t ncols, const std::vector<void*>& recs,
                        const std::vector<const Column*>& cols) {
  size_t limit = d == Dialect::kSQLite ? kSQLiteMaxParams : kMySQLMaxParams;
  size_t rows = std::max<size_t>(1, std::min(kMaxRowsPerStatement, limit / std::max<size_t>(1, ncols)));
  if (d == Dialect::kMySQL) {
    size_t widest = 1;
    for (void* r : recs) {
      size_t bytes = 0;
      for (const Column* c : cols) {
        size_t text = 0;
        if (c->text_view) {
          text = c->text_view(r).size();
        } else if (Value v = c->get(r); v.IsText()) {
          text = v.text_value().size();
        }
        bytes += 24 + text * 2;  // escaping may double text
      }
      widest = std::max(widest, bytes);
    }
    rows = std::max<size_t>(1, std::min(rows, kMySQLMaxStatementBytes / widest));
  }
  return rows;
}

std::string ChunkSQL(const RowsStatement& rs, size_t rows) {
  return rows == 1 && !rs.one_row.empty() ? rs.one_row : RowsSQL(rs, rows);
}

// One column of a record bound as its slot type would take it; plain text straight from the member, which
// outlives the step.
int BindSQLiteColumn(sqlite3_stmt* st, int idx, Dialect d, const Column& c, const void* rec) {
  if (c.text_view) {
    const std::string_view v = c.text_view(rec);
    return sqlite3_bind_text64(st, idx, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8);
  }
  Value v = DbValue(d, c, rec);
  if (v.IsNull()) return sqlite3_bind_null(st, idx);
  switch (SlotTypeFor(c)) {
    case SlotType::kInt:
      return sqlite3_bind_int64(st, idx, v.AsInt());
    case SlotType::kReal:
      return sqlite3_bind_double(st, idx, v.AsDouble());
    case SlotType::kText:
      break;
  }
  const std::string text = std::move(v).TakeText();
  return sqlite3_bind_text64(st, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// One chunk through sqlite3 itself: the kept statement, the records' values bound in place, one step.
common::Status RunSQLiteChunk(sqlite3* db, sql::detail::StatementCache& cache, const RowsStatement& rs,
                              const void* const* recs, size_t n) {
  const sql::detail::StatementKey key{rs.kind, n};
  PreparedStatement* found = cache.Find(key);
  if (!found) {
    const std::string text = ChunkSQL(rs, n);
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v3(db, text.data(), static_cast<int>(text.size()), SQLITE_PREPARE_PERSISTENT,
                                      &raw, nullptr);
    if (rc != SQLITE_OK) return common::Fail(sql::detail::SQLiteError(db, rc));
    PreparedStatement p;
    p.native.reset(raw);
    found = &cache.Keep(key, std::move(p));
  }
  sqlite3_stmt* st = found->native.get();
  int idx = 0;
  for (size_t r = 0; r < n; ++r) {
    for (const Column* c : rs.cols) {
      const int rc = BindSQLiteColumn(st, ++idx, Dialect::kSQLite, *c, recs[r]);
      if (rc != SQLITE_OK) {
        sqlite3_reset(st);
        return common::Fail(sql::detail::SQLiteError(db, rc));
      }
    }
  }
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) return common::Fail(sql::detail::SQLiteError(db, rc));
  return common::Ok();
}

// One value of a record as MySQL text, as its slot type would have bound it.
void AppendMySQLValue(::MYSQL* conn, std::string& out, const Column& c, const void* rec) {
  if (c.text_view) return sql::detail::AppendMySQLQuoted(conn, out, c.text_view(rec));
  Value v = DbValue(Dialect::kMySQL, c, rec);
  if (v.IsNull()) {
    out += "NULL";
    return;
  }
  switch (SlotTypeFor(c)) {
    case SlotType::kInt: {
      char digits[24];
      const auto end = std::to_chars(digits, digits + sizeof digits, v.AsInt()).ptr;
      out.append(digits, end);
      return;
    }
    case SlotType::kReal:
      fmt::format_to(std::back_inserter(out), "{}", v.AsDouble());  // the shortest text that reads back the same
      return;
    case SlotType::kText:
      break;
  }
  sql::detail::AppendMySQLQuoted(conn, out, v.IsText() ? v.text_value() : v.AsText());
}

// One chunk on MySQL: the statement's text with the values escaped in, as the connector's text protocol takes
// them anyway, without a SOCI statement of one bound parameter per value.
void RunMySQLChunk(::MYSQL* conn, const RowsStatement& rs, const void* const* recs, size_t n) {
  std::string sql = rs.head;
  sql.reserve(rs.head.size() + n * rs.cols.size() * 16 + rs.tail.size());
  for (size_t r = 0; r < n; ++r) {
    sql += r ? ", (" : "(";
    bool first = true;
    for (const Column* c : rs.cols) {
      if (!first) sql += ", ";
      first = false;
      AppendMySQLValue(conn, sql, *c, recs[r]);
    }
    sql += ')';
  }
  sql += rs.tail;
  sql::detail::RunMySQLStatement(conn, sql);
}

// Runs the statement over all records in chunks; after_chunk sees each chunk's first index and size.
common::Status RunChunks(Executor& ex, const RowsStatement& rs, const std::vector<void*>& recs,
                         const std::function<void(soci::session&, size_t, size_t)>& after_chunk) {
  const Dialect d = ex.dialect();
  const size_t ncols = rs.cols.size();
  const size_t per = RowsPerStatement(d, ncols, recs, rs.cols);
  auto body = [&](soci::session& s) -> common::Status {
    sql::detail::StatementCache local;
    sql::detail::StatementCache* cache = sql::detail::CachedStatements(s);
    if (!cache) cache = &local;
    ::sqlite3* native = sql::detail::NativeSQLiteHandle(s);
    ::MYSQL* mysql = native ? nullptr : sql::detail::NativeMySQLHandle(s);
    if (!native && !mysql) return common::Fail("database session is not open");
    for (size_t start = 0; start < recs.size(); start += per) {
      const size_t n = std::min(per, recs.size() - start);
      if (native) {
        if (auto st = RunSQLiteChunk(native, *cache, rs, recs.data() + start, n); !st) return st;
      } else {
        RunMySQLChunk(mysql, rs, recs.data() + start, n);
      }
      if (after_chunk) after_chunk(s, start, n);
    }
    return common::Ok();
  };
  if (recs.size() > per && !ex.InTransaction()) {
    return ex.Transaction([&](Executor& tx) { return tx.WithSession(body); });
  }
  return ex.WithWriteSession(body);
}

// A plain insert of a table's columns, with or without the key: its text names every column, so it is built
// once per descriptor. A descriptor lives as long as the program; its columns' address tells a new one made
// where an old one was.
std::shared_ptr<const RowsStatement> InsertStatement(const Table& t, bool include_pk) {
  struct Kept {
    const Column* columns = nullptr;
    size_t count = 0;
    std::shared_ptr<const RowsStatement> rs;
  };
  static std::mutex mu;
  static auto* kept = new std::map<std::pair<const Table*, bool>, Kept>;  // never freed: used during exit
  std::lock_guard lock(mu);
  Kept& k = (*kept)[{&t, include_pk}];
  if (k.rs && k.columns == t.columns().data() && k.count == t.columns().size()) return k.rs;
  auto rs = std::make_shared<RowsStatement>();
  std::string names;
  for (const auto& c : t.columns()) {
    if (c.primary && t.AutoIncrement() && !include_pk) continue;
    rs->cols.push_back(&c);
    names += (names.empty() ? "" : ", ") + QuoteIdent(c.name);
  }
  rs->head = "INSERT INTO " + QuoteIdent(t.name()) + " (" + names + ") VALUES ";
  rs->one_row = RowsSQL(*rs, 1);
  rs->kind = KindOf(*rs);
  k = Kept{t.columns().data(), t.columns().size(), rs};
  return rs;
}

// The conflict clause of an upsert.
common::Result<std::string> ConflictTail(Dialect d, const Table& t, const std::vector<std::string>* conflict,
                                         const std::vector<std::string>* update) {
  std::string tail;
  if (conflict->empty()) return common::Fail("upsert needs conflict columns");
  for (const auto& c : *conflict) {
    if (!t.Find(c)) return common::Fail("upsert on unknown column " + c + " of " + t.name());
  }
  std::vector<std::string> set;
  if (update && !update->empty()) {
    for (const auto& c : *update) {
      if (!t.Find(c)) return common::Fail("upsert updates unknown column " + c + " of " + t.name());
      set.push_back(c);
    }
  } else {
    for (const auto& c : t.columns()) {
      bool in_conflict = std::find(conflict->begin(), conflict->end(), c.name) != conflict->end();
      if (in_conflict || c.primary || c.auto_time == AutoTime::kCreate) continue;
      set.push_back(c.name);
    }
  }
  if (d == Dialect::kSQLite) {
    tail = " ON CONFLICT (";
    for (size_t i = 0; i < conflict->size(); ++i) tail += (i ? ", " : "") + QuoteIdent((*conflict)[i]);
    tail += ")";
    if (set.empty()) {
      tail += " DO NOTHING";
    } else {
      tail += " DO UPDATE SET ";
      for (size_t i = 0; i < set.size(); ++i) {
        tail += (i ? ", " : "") + QuoteIdent(set[i]) + " = excluded." + QuoteIdent(set[i]);
      }
    }
  } else {
    tail = " ON DUPLICATE KEY UPDATE ";
    if (set.empty()) set.push_back((*conflict)[0]);
    for (size_t i = 0; i < set.size(); ++i) {
      tail += (i ? ", " : "") + QuoteIdent(set[i]) + " = VALUES(" + QuoteIdent(set[i]) + ")";
    }
  }
  return tail;
}

// The plain insert, or an upsert with its conflict clause.
std::shared_ptr<const RowsStatement> WriteStatement(const Table& t, bool include_pk, const std::string* tail) {
  auto plain = InsertStatement(t, include_pk);
  if (!tail) return plain;
  auto upsert = std::make_shared<RowsStatement>(*plain);
  upsert->one_row.clear();
  upsert->tail = *tail;
  upsert->kind = KindOf(*upsert);
  return upsert;
}

common::Status WriteRecords(Executor& ex, const Table& t, const std::vector<void*>& recs,
                            const std::vector<std::string>* conflict, const std::vector<std::string>* update) {
  if (recs.empty()) return common::Ok();
  const Dialect d = ex.dialect();
  const int64_t now_us = NowMicros();
  const int64_t now_s = now_us / 1'000'000;
  for (void* r : recs) {
    PrepareInsert(t, r, now_us, now_s);
    // An upsert may update: its updated_at is now.
    if (conflict) {
      for (const auto& c : t.columns()) {
        if (c.auto_time == AutoTime::kUpdate) c.set(r, IsTimeType(c.type) ? Value(now_us) : Value(now_s));
      }
    }
  }

  const Column* pk = t.primary();
  const bool auto_pk = t.AutoIncrement();
  // Rows whose auto-increment key is 0 leave it to the database; the others keep theirs.
  std::vector<void*> with_key, without_key;
  for (void* r : recs) (auto_pk && pk->is_zero(r) ? without_key : with_key).push_back(r);

  std::string tail;
  if (conflict) {
    auto clause = ConflictTail(d, t, conflict, update);
    if (!clause) return common::Fail(clause.error());
    tail = std::move(*clause);
  }

  auto run_group = [&](Executor& e, const std::vector<void*>& group, bool include_pk) -> common::Status {
    if (group.empty()) return common::Ok();
    const auto statement = WriteStatement(t, include_pk, conflict ? &tail : nullptr);
    const RowsStatement& rs = *statement;
    std::function<void(soci::session&, size_t, size_t)> ids;
    if (!include_pk && !conflict) {
      ids = [&](soci::session& s, size_t start, size_t n) {
        int64_t first = 0;
        if (d == Dialect::kSQLite) {
          ::sqlite3* h = sql::detail::NativeSQLiteHandle(s);
          first = h ? sqlite3_last_insert_rowid(h) - static_cast<int64_t>(n) + 1 : 0;
        } else {
          first = static_cast<int64_t>(sql::detail::MySQLInsertId(s));
        }
        if (first <= 0) return;
        for (size_t i = 0; i < n; ++i) pk->set(group[start + i], Value(first + static_cast<int64_t>(i)));
      };
    }
    return RunChunks(e, rs, group, ids);
  };

  auto both = [&](Executor& e) -> common::Status {
    auto st = run_group(e, with_key, true);
    if (!st) return st;
    return run_group(e, without_key, false);
  };
  // Both groups commit or fail together.
  if (!with_key.empty() && !without_key.empty() && !ex.InTransaction()) return ex.Transaction(both);
  return both(ex);
}

}  // namespace

common::Status InsertRecords(Executor& ex, const Table& t, const std::vector<void*>& recs) {
  return WriteRecords(ex, t, recs, nullptr, nullptr);
}

common::Status UpsertRecords(Executor& ex, const Table& t, const std::vector<void*>& recs,
                             const std::vector<std::string>& conflict, const std::vector<std::string>& update) {
  return WriteRecords(ex, t, recs, &conflict, &update);
}

namespace {

std::string WhereSQL(const Query& q) { return q.HasCondition() ? " WHERE " + q.where() : ""; }

std::string PagingSQL(Dialect d, const Query& q) {
  std::string out;
  if (!q.order().empty()) out += " ORDER BY " + q.order();
  if (q.limit() >= 0) {
    out += " LIMIT " + std::to_string(q.limit());
  } else if (q.offset() >= 0) {
    out += d == Dialect::kSQLite ? " LIMIT -1" : " LIMIT 18446744073709551615";
  }
  if (q.offset() >= 0) out += " OFFSET " + std::to_string(q.offset());
  return out;
}

}  // namespace

common::Status SaveRecord(Executor& ex, const Table& t, void* rec) {
  const Column* pk = t.primary();
  if (!pk) return common::Fail("table " + t.name() + " has no primary key");
  const Dialect d = ex.dialect();
  std::string sql = "UPDATE " + QuoteIdent(t.name()) + " SET ";
  std::vector<Value> args;
  for (const auto& c : t.columns()) {
    if (c.primary) continue;
    if (c.auto_time == AutoTime::kUpdate) c.set(rec, NowFor(c));
    sql += (args.empty() ? "" : ", ") + QuoteIdent(c.name) + " = ?";
    args.push_back(DbValue(d, c, rec));
  }
  if (args.empty()) return common::Ok();
  sql += " WHERE " + QuoteIdent(pk->name) + " = ?";
  args.push_back(DbValue(d, *pk, rec));
  auto changed = ex.Exec(sql, args);
  if (!changed) return common::Fail(changed.error());
  if (*changed > 0) return common::Ok();
  // MySQL counts only rows whose values changed; tell "unchanged" from "missing".
  auto n = ex.Raw("SELECT COUNT(*) FROM " + QuoteIdent(t.name()) + " WHERE " + QuoteIdent(pk->name) + " = ?",
                  {DbValue(d, *pk, rec)});
  if (!n) return common::Fail(n.error());
  if (n->rows.empty() || n->rows[0][0].AsInt() == 0) return common::Fail(kRecordNotFound, common::ErrorKind::kNotFound);
  return common::Ok();
}

common::Result<int64_t> UpdateWhere(Executor& ex, const Table& t, const Query& q, Assignments set) {
  if (!q.HasCondition()) return common::Fail("refusing to update " + t.name() + " without a condition");
  if (set.empty()) return common::Fail("update of " + t.name() + " sets no column");
  const Dialect d = ex.dialect();
  bool sets_updated_at = false;
  for (const auto& [name, v] : set) {
    const Column* c = t.Find(name);
    if (!c) return common::Fail("update of unknown column " + name + " of " + t.name());
    if (c->auto_time == AutoTime::kUpdate) sets_updated_at = true;
  }
  if (!sets_updated_at) {
    for (const auto& c : t.columns()) {
      if (c.auto_time == AutoTime::kUpdate) set.emplace_back(c.name, NowFor(c));
    }
  }
  std::string sql = "UPDATE " + QuoteIdent(t.name()) + " SET ";
  std::vector<Value> args;
  for (size_t i = 0; i < set.size(); ++i) {
    sql += (i ? ", " : "") + QuoteIdent(set[i].first) + " = ?";
    args.push_back(AssignValue(d, *t.Find(set[i].first), set[i].second));
  }
  sql += WhereSQL(q);
  for (const auto& a : q.args()) args.push_back(a);
  return ex.Exec(sql, args);
}

namespace {

// The columns a select reads: every column of the table but the omitted ones.
common::Result<std::vector<const Column*>> SelectedColumns(const Table& t, const std::vector<std::string>& omitted) {
  for (const auto& name : omitted) {
    if (!t.Find(name)) return common::Fail("select leaves out unknown column " + name + " of " + t.name());
  }
  std::vector<const Column*> out;
  for (const auto& c : t.columns()) {
    if (std::find(omitted.begin(), omitted.end(), c.name) == omitted.end()) out.push_back(&c);
  }
  return out;
}

// A cell as SOCI's sqlite3 backend reads it into a slot of this type: with sqlite3's own conversions, which
// never fail (text without digits is 0, a real past 64 bits saturates, a number becomes sqlite3's text of it).
common::Result<Value> SQLiteCell(sqlite3_stmt* st, int i, SlotType type) {
  if (sqlite3_column_type(st, i) == SQLITE_NULL) return Value();
  switch (type) {
    case SlotType::kInt:
      return Value(static_cast<int64_t>(sqlite3_column_int64(st, i)));
    case SlotType::kReal:
      return Value(sqlite3_column_double(st, i));
    case SlotType::kText:
      break;
  }
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
  if (!p) return common::Fail(sqlite3_errstr(SQLITE_NOMEM));
  return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(st, i))));
}

}  // namespace

namespace detail {

common::Status SociSelectRows(soci::session& s, const std::string& sql, const std::vector<Value>& args,
                              const std::vector<const Column*>& columns, const std::function<void*()>& next) {
  Slots into_slots, use_slots;
  soci::statement st(s);
  for (const Column* c : columns) {
    auto& slot = into_slots.emplace_back();
    slot.type = SlotTypeFor(*c);
    sql::detail::BindInto(st, slot);
  }
  sql::detail::BindArgs(st, use_slots, args);
  st.alloc();
  st.prepare(sql::detail::ToSociPlaceholders(sql));
  st.define_and_bind();
  bool got = st.execute(true);
  while (got) {
    void* rec = next();
    size_t i = 0;
    for (const Column* c : columns) c->set(rec, FromDb(*c, into_slots[i++].Get()));
    got = st.fetch();
  }
  return common::Ok();
}

common::Status SQLiteSelectRows(soci::session& s, const std::string& sql, const std::vector<Value>& args,
                                const std::vector<const Column*>& columns, const std::function<void*()>& next) {
  sqlite3* db = sql::detail::NativeSQLiteHandle(s);
  if (!db) return common::Fail("sqlite session is not open");
  // Kept prepared on a pooled session: preparing a wide select costs more than reading its row.
  sql::detail::SQLiteStatement own{nullptr, sqlite3_finalize};
  sqlite3_stmt* st = nullptr;
  if (sql::detail::StatementCache* cache = sql::detail::CachedStatements(s)) {
    auto kept = cache->Reading(db, sql);
    if (!kept) return common::Fail(kept.error());
    st = *kept;
  } else {
    auto prepared = sql::detail::PrepareOneSQLite(db, sql);
    if (!prepared) return common::Fail(prepared.error());
    if (!*prepared) return common::Fail("no statement in the text");
    own = std::move(*prepared);
    st = own.get();
  }
  // However the reading ends, the statement ends its read and lets its values go.
  struct Done {
    sqlite3_stmt* st;
    ~Done() {
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
    }
  } done{st};
  if (auto bound = sql::detail::BindSQLiteArgs(db, st, args); !bound) return bound;
  std::vector<SlotType> types;
  types.reserve(columns.size());
  for (const Column* c : columns) types.push_back(SlotTypeFor(*c));
  for (;;) {
    auto row = sql::detail::StepSQLite(db, st);
    if (!row) return common::Fail(row.error());
    if (!*row) return common::Ok();
    void* rec = next();
    for (size_t i = 0; i < columns.size(); ++i) {
      auto cell = SQLiteCell(st, static_cast<int>(i), types[i]);
      if (!cell) return common::Fail(cell.error());
      columns[i]->set(rec, FromDb(*columns[i], std::move(*cell)));
    }
  }
}

}  // namespace detail

common::Status SelectRecords(Executor& ex, const Table& t, const Query& q, const std::function<void*()>& next) {
  return SelectRecordsWithout(ex, t, q, {}, next);
}

common::Status SelectRecordsWithout(Executor& ex, const Table& t, const Query& q,
                                    const std::vector<std::string>& omitted, const std::function<void*()>& next) {
  auto selected = SelectedColumns(t, omitted);
  if (!selected) return common::Fail(selected.error());
  const std::vector<const Column*>& columns = *selected;
  std::string cols;
  for (const Column* c : columns) cols += (cols.empty() ? "" : ", ") + QuoteIdent(c->name);
  std::string sql = "SELECT " + cols + " FROM " + QuoteIdent(t.name()) + WhereSQL(q) + PagingSQL(ex.dialect(), q);
  const bool sqlite = ex.IsSQLite();
  return ex.WithSession([&](soci::session& s) {
    return sqlite ? detail::SQLiteSelectRows(s, sql, q.args(), columns, next)
                  : detail::SociSelectRows(s, sql, q.args(), columns, next);
  });
}

common::Result<int64_t> CountWhere(Executor& ex, const Table& t, const Query& q) {
  auto rows = ex.Raw("SELECT COUNT(*) FROM " + QuoteIdent(t.name()) + WhereSQL(q), q.args());
  if (!rows) return common::Fail(rows.error());
  return rows->rows.empty() ? 0 : rows->rows[0][0].AsInt();
}

common::Result<int64_t> DeleteWhere(Executor& ex, const Table& t, const Query& q) {
  if (!q.HasCondition()) return common::Fail("refusing to delete from " + t.name() + " without a condition");
  return ex.Exec("DELETE FROM " + QuoteIdent(t.name()) + WhereSQL(q), q.args());
}

}  // namespace sql::orm
