// The schema of records: table and index statements from descriptors, migration, and looking tables up.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "sql/orm/orm.h"

namespace sql::orm {

namespace {

std::string Literal(Dialect d, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      return "NULL";
    case Value::Kind::kInt:
      return std::to_string(v.int_value());
    case Value::Kind::kReal:
      return fmt::format("{}", v.real_value());
    case Value::Kind::kText: {
      std::string out = "'";
      for (char ch : v.text_value()) {
        if (ch == '\'') out += '\'';
        if (ch == '\\' && d == Dialect::kMySQL) out += '\\';
        out += ch;
      }
      return out + "'";
    }
  }
  return "NULL";
}

Value ZeroOf(const Column& c) {
  switch (c.type) {
    case ColumnType::kInt:
    case ColumnType::kUInt:
    case ColumnType::kBool:
      return Value(0);
    case ColumnType::kReal:
      return Value(0.0);
    case ColumnType::kDateTime:
      return Value("1970-01-01 00:00:00");
    default:
      return Value("");
  }
}

std::string SQLType(Dialect d, const Table& t, const Column& c) {
  if (d == Dialect::kSQLite) {
    switch (c.type) {
      case ColumnType::kInt:
      case ColumnType::kUInt:
        return "integer";
      case ColumnType::kBool:
        return "numeric";
      case ColumnType::kReal:
        return "real";
      case ColumnType::kDateTime:
      case ColumnType::kOptDateTime:
        return "datetime";
      default:
        return "text";
    }
  }
  switch (c.type) {
    case ColumnType::kInt:
      return "bigint";
    case ColumnType::kUInt:
      return "bigint unsigned";
    case ColumnType::kBool:
      return "boolean";
    case ColumnType::kReal:
      return "double";
    case ColumnType::kDateTime:
    case ColumnType::kOptDateTime:
      return "datetime(3)";
    case ColumnType::kJSONText:
      return "longtext";
    case ColumnType::kText: {
      int size = c.size;
      // MySQL can't key or default a TEXT column: such unbounded texts get a bounded varchar.
      if (size == 0 && (c.primary || c.default_value || t.IsIndexed(c.name))) size = 191;
      if (size == 0) return "longtext";
      if (size >= 65536) return "mediumtext";
      return fmt::format("varchar({})", size);
    }
  }
  return "longtext";
}

std::string ColumnDef(Dialect d, const Table& t, const Column& c, bool for_add) {
  std::string def = QuoteIdent(c.name) + " ";
  bool auto_pk = c.primary && t.AutoIncrement();
  if (auto_pk && d == Dialect::kSQLite) return def + "integer PRIMARY KEY AUTOINCREMENT";
  def += SQLType(d, t, c);
  if (auto_pk) return def + " NOT NULL AUTO_INCREMENT";
  if (c.primary || c.not_null) def += " NOT NULL";
  if (c.default_value) {
    def += " DEFAULT " + Literal(d, *c.default_value);
  } else if (for_add && c.not_null) {
    def += " DEFAULT " + Literal(d, ZeroOf(c));
  }
  return def;
}

std::string CreateTableSQL(Dialect d, const Table& t) {
  std::vector<std::string> parts;
  for (const auto& c : t.columns()) parts.push_back(ColumnDef(d, t, c, false));
  const Column* pk = t.primary();
  if (pk && !(d == Dialect::kSQLite && t.AutoIncrement()))
    parts.push_back("PRIMARY KEY (" + QuoteIdent(pk->name) + ")");
  if (d == Dialect::kMySQL) {
    // One statement per new table: MySQL's DDL is slow, each ALTER costs a round of disk syncs.
    for (const auto& idx : t.indexes()) {
      std::string cols;
      for (size_t i = 0; i < idx.columns.size(); ++i) cols += (i ? ", " : "") + QuoteIdent(idx.columns[i]);
      parts.push_back(std::string(idx.unique ? "UNIQUE INDEX " : "INDEX ") + QuoteIdent(idx.name) + " (" + cols + ")");
    }
  }
  std::string sql = "CREATE TABLE " + QuoteIdent(t.name()) + " (";
  for (size_t i = 0; i < parts.size(); ++i) sql += (i ? ", " : "") + parts[i];
  sql += ")";
  if (d == Dialect::kMySQL) sql += " DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_unicode_ci";
  return sql;
}

std::string CreateIndexSQL(const Table& t, const Index& idx) {
  std::string cols;
  for (size_t i = 0; i < idx.columns.size(); ++i) cols += (i ? ", " : "") + QuoteIdent(idx.columns[i]);
  return std::string(idx.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") + QuoteIdent(idx.name) + " ON " +
         QuoteIdent(t.name()) + " (" + cols + ")";
}

common::Result<std::set<std::string>> NamesOf(Executor& ex, std::string_view sql, const std::vector<Value>& args,
                                              bool lower) {
  auto rows = ex.Raw(sql, args);
  if (!rows) return common::Fail(rows.error());
  std::set<std::string> out;
  for (const auto& r : rows->rows) {
    if (r.empty()) continue;
    std::string n = r[0].AsText();
    if (lower) std::transform(n.begin(), n.end(), n.begin(), [](unsigned char ch) { return std::tolower(ch); });
    out.insert(n);
  }
  return out;
}

common::Result<std::set<std::string>> ColumnNames(Executor& ex, std::string_view table) {
  if (ex.IsSQLite()) return NamesOf(ex, "SELECT name FROM pragma_table_info(?)", {Value(table)}, false);
  return NamesOf(ex,
                 "SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = ?",
                 {Value(table)}, true);
}

common::Result<std::set<std::string>> IndexNames(Executor& ex, std::string_view table) {
  if (ex.IsSQLite()) {
    return NamesOf(ex, "SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ?", {Value(table)}, false);
  }
  return NamesOf(ex,
                 "SELECT DISTINCT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() AND "
                 "TABLE_NAME = ?",
                 {Value(table)}, true);
}

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char ch) { return std::tolower(ch); });
  return s;
}

}  // namespace

// Two openers may migrate one database at once: a step that fails because the other one just did
// it is no failure, so each failure is checked against the schema once more.
common::Status MigrateTable(Executor& ex, const Table& t) {
  const Dialect d = ex.dialect();
  auto exists = HasTable(ex, t.name());
  if (!exists) return common::Fail(exists.error());
  if (!*exists) {
    auto st = ex.Exec(CreateTableSQL(d, t));
    if (st && d == Dialect::kMySQL) return common::Ok();  // indexes came with the table
    if (!st) {
      auto now = HasTable(ex, t.name());
      if (!now || !*now) return common::Fail(st.error().Wrap("create table " + t.name() + ": "));
    }
  }
  auto cols = ColumnNames(ex, t.name());
  if (!cols) return common::Fail(cols.error());
  for (const auto& c : t.columns()) {
    std::string key = d == Dialect::kMySQL ? Lower(c.name) : c.name;
    if (cols->contains(key)) continue;
    if (c.primary) return common::Fail("table " + t.name() + " lacks its primary key column " + c.name);
    auto st = ex.Exec("ALTER TABLE " + QuoteIdent(t.name()) + " ADD COLUMN " + ColumnDef(d, t, c, true));
    if (!st) {
      auto now = HasColumn(ex, t.name(), c.name);
      if (!now || !*now) return common::Fail(st.error().Wrap("add column " + t.name() + "." + c.name + ": "));
    }
  }
  auto idx = IndexNames(ex, t.name());
  if (!idx) return common::Fail(idx.error());
  for (const auto& i : t.indexes()) {
    std::string key = d == Dialect::kMySQL ? Lower(i.name) : i.name;
    if (idx->contains(key)) continue;
    auto st = ex.Exec(CreateIndexSQL(t, i));
    if (!st) {
      auto now = HasIndex(ex, t.name(), i.name);
      if (!now || !*now) return common::Fail(st.error().Wrap("create index " + i.name + ": "));
    }
  }
  return common::Ok();
}

common::Result<bool> HasTable(Executor& ex, std::string_view table) {
  auto rows = ex.IsSQLite()
                  ? ex.Raw("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?", {Value(table)})
                  : ex.Raw(
                        "SELECT count(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND "
                        "TABLE_NAME = ? AND TABLE_TYPE = 'BASE TABLE'",
                        {Value(table)});
  if (!rows) return common::Fail(rows.error());
  return !rows->rows.empty() && rows->rows[0][0].AsInt() > 0;
}

common::Result<bool> HasColumn(Executor& ex, std::string_view table, std::string_view column) {
  auto cols = ColumnNames(ex, table);
  if (!cols) return common::Fail(cols.error());
  return cols->contains(ex.IsMySQL() ? Lower(std::string(column)) : std::string(column));
}

common::Result<bool> HasIndex(Executor& ex, std::string_view table, std::string_view index) {
  auto idx = IndexNames(ex, table);
  if (!idx) return common::Fail(idx.error());
  return idx->contains(ex.IsMySQL() ? Lower(std::string(index)) : std::string(index));
}

common::Status DropTable(Executor& ex, std::string_view table) {
  auto st = ex.Exec("DROP TABLE IF EXISTS " + QuoteIdent(table));
  if (!st) return common::Fail(st.error());
  return common::Ok();
}

}  // namespace sql::orm
