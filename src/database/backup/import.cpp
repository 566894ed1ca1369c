// Import: the tables of a document written into a new game database in one transaction.
#include <fmt/format.h>
#include <soci/soci.h>
#include <sqlite3.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "common/base64.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "database/backup/backup.h"
#include "database/backup/codec.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "database/registry_rules.h"
#include "sql/orm/orm.h"
#include "sql/soci_bind.h"

namespace database {
namespace {

using backup_detail::IsDateTimeType;
using backup_detail::ListTables;
using backup_detail::ParseStoredTime;

constexpr const char* kNotABackup = "不是有效的Tarsil助手数据库备份，或备份版本不受支持";
constexpr const char* kImportInfix = "-导入-";
constexpr const char* kDefaultImportName = "数据库";
// Multi-row inserts on MySQL: rows per statement and a size well under the server's packet limit.
constexpr size_t kMySQLRowsPerInsert = 1000;
constexpr size_t kMySQLMaxParams = 65535;
constexpr size_t kMySQLInsertBytes = 4 << 20;
// The import connection's page cache (KiB), a bound on what it holds beside the file's chunk.
constexpr const char* kSQLiteImportCache = "PRAGMA cache_size = -65536";

struct TargetColumn {
  std::string name;
  bool time = false;
};

common::Result<std::vector<TargetColumn>> ReadColumns(sql::Executor& tx, const std::string& table) {
  std::vector<TargetColumn> out;
  if (tx.IsSQLite()) {
    auto rows = tx.Raw("PRAGMA table_info(" + quoteIdentifier(table) + ")");
    if (!rows) return common::Fail(rows.error());
    int name = rows->ColumnIndex("name"), type = rows->ColumnIndex("type");
    if (name < 0 || type < 0) return common::Fail("unexpected table_info columns");
    for (const auto& r : rows->rows) {
      out.push_back({r[static_cast<size_t>(name)].AsText(), IsDateTimeType(r[static_cast<size_t>(type)].AsText())});
    }
    return out;
  }
  auto rows = tx.Raw(
      "SELECT COLUMN_NAME, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
      {table});
  if (!rows) return common::Fail(rows.error());
  for (const auto& r : rows->rows) {
    if (r.size() >= 2) out.push_back({r[0].AsText(), IsDateTimeType(r[1].AsText())});
  }
  return out;
}

// One decoded row on its way into a table, its cells in the order of the insert's parameters.
struct PendingRow {
  size_t number = 0;  // 1-based
  std::vector<BackupCell> cells;
};

common::Error WriteError(const std::string& table, size_t row, const std::string& why) {
  return common::Error(fmt::format("写入表 {} 第 {} 行失败: {}", table, row, why));
}

// Writes the rows of one document table. param_of maps each document column to its insert parameter (-1 for a
// column named again later, whose last value is the one written).
class RowSink {
 public:
  RowSink(std::string table, std::vector<std::string> doc_columns, std::vector<int> param_of, size_t params)
      : table_(std::move(table)),
        doc_columns_(std::move(doc_columns)),
        param_of_(std::move(param_of)),
        params_(params) {}
  virtual ~RowSink() = default;

  // Decodes a row value by value, then writes it; a decoding failure comes before any write failure.
  virtual common::Status AddRow(const std::vector<GameBackupValue>& row, size_t number) {
    PendingRow pending;
    pending.number = number;
    pending.cells.resize(params_);
    for (size_t i = 0; i < row.size(); ++i) {
      auto cell = decodeBackupValue(row[i]);
      if (!cell) {
        if (auto st = Flush(); !st) return st;
        return common::Fail(DecodeError(i, number, cell.error()));
      }
      if (param_of_[i] >= 0) pending.cells[static_cast<size_t>(param_of_[i])] = std::move(*cell);
    }
    return Add(std::move(pending));
  }
  virtual common::Status Add(PendingRow row) = 0;
  virtual common::Status Flush() = 0;

 protected:
  common::Error DecodeError(size_t i, size_t number, const common::Error& e) const {
    return e.Wrap(fmt::format("表 {} 第 {} 行字段 {}: ", table_, number, doc_columns_[i]));
  }

  std::string table_;
  std::vector<std::string> doc_columns_;
  std::vector<int> param_of_;
  size_t params_;
};

// SQLite: one prepared statement per table, bound and stepped per row, inside the import's transaction. Texts
// are bound straight from the document, which outlives the statement's use of them.
class SQLiteSink : public RowSink {
 public:
  SQLiteSink(sqlite3* db, sqlite3_stmt* st, std::string table, std::vector<std::string> doc_columns,
             std::vector<int> param_of, std::vector<bool> time_columns)
      : RowSink(std::move(table), std::move(doc_columns), std::move(param_of), time_columns.size()),
        db_(db),
        st_(st),
        time_(std::move(time_columns)) {}
  ~SQLiteSink() override { sqlite3_finalize(st_); }

  common::Status AddRow(const std::vector<GameBackupValue>& row, size_t number) override {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);  // every parameter NULL
    std::optional<std::string> refused;
    for (size_t i = 0; i < row.size(); ++i) {
      const GameBackupValue& v = row[i];
      const int p = param_of_[i];
      int rc = SQLITE_OK;
      if (v.Type == BackupType::kString) {
        if (p >= 0) rc = sqlite3_bind_text64(st_, p + 1, v.Value.data(), v.Value.size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (v.Type != BackupType::kNull) {
        auto cell = decodeBackupValue(v);
        if (!cell) return common::Fail(DecodeError(i, number, cell.error()));
        if (p >= 0) rc = Bind(p, *cell, &refused);
      }
      if (rc != SQLITE_OK && !refused) refused = sqlite3_errmsg(db_);
    }
    if (refused) return common::Fail(WriteError(table_, number, *refused));
    return Step(number);
  }

  common::Status Add(PendingRow row) override {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    std::optional<std::string> refused;
    for (size_t i = 0; i < row.cells.size(); ++i) {
      int rc = Bind(static_cast<int>(i), row.cells[i], &refused);
      if (rc != SQLITE_OK && !refused) refused = sqlite3_errmsg(db_);
    }
    if (refused) return common::Fail(WriteError(table_, row.number, *refused));
    return Step(row.number);
  }
  common::Status Flush() override { return common::Ok(); }

 private:
  // Binds parameter p (0-based); a value SQLite can't hold is noted in refused.
  int Bind(int p, const BackupCell& c, std::optional<std::string>* refused) {
    const int idx = p + 1;
    switch (c.type) {
      case BackupType::kNull:
        return sqlite3_bind_null(st_, idx);
      case BackupType::kInt:
        return sqlite3_bind_int64(st_, idx, c.i);
      case BackupType::kUint:
        if (c.u > static_cast<uint64_t>(INT64_MAX)) {
          if (!*refused) *refused = "uint64 values with high bit set are not supported";
          return SQLITE_OK;
        }
        return sqlite3_bind_int64(st_, idx, static_cast<int64_t>(c.u));
      case BackupType::kFloat:
        return sqlite3_bind_double(st_, idx, c.f);
      case BackupType::kBool:
        return sqlite3_bind_int64(st_, idx, c.b ? 1 : 0);
      case BackupType::kBytes:
        return sqlite3_bind_blob64(st_, idx, c.s.data(), c.s.size(), SQLITE_TRANSIENT);
      case BackupType::kTime: {
        std::string text = c.s;
        if (time_[static_cast<size_t>(p)]) {
          if (auto t = ParseStoredTime(c.s)) text = sql::orm::DateTimeText(sql::Dialect::kSQLite, *t);
        }
        return sqlite3_bind_text64(st_, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      default:
        return sqlite3_bind_text64(st_, idx, c.s.data(), c.s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
  }

  common::Status Step(size_t number) {
    int rc = sqlite3_step(st_);
    if (rc != SQLITE_DONE) {
      std::string why = sqlite3_errmsg(db_);
      sqlite3_reset(st_);
      return common::Fail(WriteError(table_, number, why));
    }
    return common::Ok();
  }

  sqlite3* db_;
  sqlite3_stmt* st_;
  std::vector<bool> time_;
};

// MySQL: rows gathered into multi-row statements; a failed statement is replayed row by row so the message
// names the row that the server refused.
class MySQLSink : public RowSink {
 public:
  MySQLSink(sql::Executor& tx, std::string table, std::vector<std::string> doc_columns, std::vector<int> param_of,
            std::vector<std::string> columns, std::vector<bool> time_columns)
      : RowSink(std::move(table), std::move(doc_columns), std::move(param_of), columns.size()),
        tx_(tx),
        columns_(std::move(columns)),
        time_(std::move(time_columns)) {
    head_ = "INSERT INTO " + quoteIdentifier(table_) + " (";
    for (size_t i = 0; i < columns_.size(); ++i) head_ += (i ? ", " : "") + quoteIdentifier(columns_[i]);
    head_ += ") VALUES ";
    max_rows_ =
        columns_.empty() ? 1 : std::max<size_t>(1, std::min(kMySQLRowsPerInsert, kMySQLMaxParams / columns_.size()));
  }

  common::Status Add(PendingRow row) override {
    for (const auto& c : row.cells) bytes_ += c.s.size() + 8;
    pending_.push_back(std::move(row));
    if (pending_.size() >= max_rows_ || bytes_ >= kMySQLInsertBytes) return Flush();
    return common::Ok();
  }

  common::Status Flush() override {
    if (pending_.empty()) return common::Ok();
    std::vector<PendingRow> rows;
    rows.swap(pending_);
    bytes_ = 0;
    if (columns_.empty()) {
      for (const auto& r : rows) {
        auto res = tx_.Exec("INSERT INTO " + quoteIdentifier(table_) + " () VALUES ()");
        if (!res) return common::Fail(WriteError(table_, r.number, res.error().message()));
      }
      return common::Ok();
    }
    std::string sql = head_;
    std::vector<sql::Value> args;
    args.reserve(rows.size() * columns_.size());
    for (size_t r = 0; r < rows.size(); ++r) {
      auto st = AppendRow(rows[r], &sql, &args, r > 0);
      if (!st) return st;
    }
    if (tx_.Exec(sql, args)) return common::Ok();
    for (const auto& row : rows) {
      std::string one = head_;
      std::vector<sql::Value> one_args;
      if (auto st = AppendRow(row, &one, &one_args, false); !st) return st;
      auto res = tx_.Exec(one, one_args);
      if (!res) return common::Fail(WriteError(table_, row.number, res.error().message()));
    }
    return common::Ok();
  }

 private:
  common::Status AppendRow(const PendingRow& row, std::string* sql, std::vector<sql::Value>* args, bool comma) {
    *sql += comma ? ", (" : "(";
    for (size_t i = 0; i < row.cells.size(); ++i) {
      const BackupCell& c = row.cells[i];
      std::string_view ph = "?";
      switch (c.type) {
        case BackupType::kNull:
          args->emplace_back();
          break;
        case BackupType::kInt:
          args->emplace_back(c.i);
          break;
        case BackupType::kUint:
          // Above the signed range the server converts the decimal text itself.
          if (c.u > static_cast<uint64_t>(INT64_MAX)) {
            args->emplace_back(std::to_string(c.u));
          } else {
            args->emplace_back(static_cast<int64_t>(c.u));
          }
          break;
        case BackupType::kFloat:
          args->emplace_back(c.f);
          break;
        case BackupType::kBool:
          args->emplace_back(c.b ? 1 : 0);
          break;
        case BackupType::kBytes:
          // Bytes travel as Base64 text, so no character-set conversion can touch them.
          ph = "FROM_BASE64(?)";
          args->emplace_back(common::Base64Encode(c.s));
          break;
        case BackupType::kTime: {
          std::string text = c.s;
          if (time_[i]) {
            if (auto t = ParseStoredTime(c.s)) text = sql::orm::DateTimeText(sql::Dialect::kMySQL, *t);
          }
          args->emplace_back(std::move(text));
          break;
        }
        default:
          args->emplace_back(c.s);
      }
      if (i) *sql += ", ";
      *sql += ph;
    }
    *sql += ')';
    return common::Ok();
  }

  sql::Executor& tx_;
  std::vector<std::string> columns_;
  std::vector<bool> time_;
  std::string head_;
  size_t max_rows_ = 1;
  std::vector<PendingRow> pending_;
  size_t bytes_ = 0;
};

common::Result<std::unique_ptr<RowSink>> NewSink(sql::Executor& tx, const std::string& table,
                                                 const std::vector<std::string>& doc_columns,
                                                 const std::vector<int>& param_of,
                                                 const std::vector<std::string>& columns,
                                                 const std::vector<bool>& time_columns) {
  if (!tx.IsSQLite()) {
    return std::unique_ptr<RowSink>(new MySQLSink(tx, table, doc_columns, param_of, columns, time_columns));
  }
  std::string sql = "INSERT INTO " + quoteIdentifier(table);
  if (columns.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    sql += " (";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + quoteIdentifier(columns[i]);
    sql += ") VALUES (" + sql::Placeholders(columns.size()) + ")";
  }
  std::unique_ptr<RowSink> sink;
  auto st = tx.WithSession([&](soci::session& s) -> common::Status {
    // The transaction keeps this session for its whole life, so the statement stays valid until it ends.
    sqlite3* db = sql::detail::NativeSQLiteHandle(s);
    if (!db) return common::Fail("sqlite session is not open");
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr) != SQLITE_OK) {
      return common::Fail(sqlite3_errmsg(db));
    }
    sink = std::make_unique<SQLiteSink>(db, stmt, table, doc_columns, param_of, time_columns);
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return sink;
}

// One document table on its way into the new database: its checks and the clearing of the table come first,
// then its rows one by one.
class TableImport {
 public:
  static common::Result<std::unique_ptr<TableImport>> Begin(sql::Executor& tx, const GameBackupTable& table,
                                                            const std::set<std::string>& allowed) {
    const std::string& name = table.Name;
    if (!allowed.contains(name) || common::HasPrefix(name, "sqlite_")) {
      return common::Fail("备份包含当前版本不支持的数据表 " + common::Quote(name));
    }
    auto cols = ReadColumns(tx, name);
    if (!cols) return common::Fail(cols.error().Wrap(fmt::format("读取表 {} 结构失败: ", name)));
    std::map<std::string, bool, std::less<>> known;
    for (const auto& c : *cols) known[c.name] = c.time;
    for (const auto& c : table.Columns) {
      if (!known.contains(c))
        return common::Fail(fmt::format("表 {} 包含当前版本不支持的字段 {}", name, common::Quote(c)));
    }
    if (auto res = tx.Exec("DELETE FROM " + quoteIdentifier(name)); !res) {
      return common::Fail(res.error().Wrap(fmt::format("清空表 {} 失败: ", name)));
    }
    auto out = std::unique_ptr<TableImport>(new TableImport(tx, name, table.Columns));
    if (auto st = out->DeferPlainIndexes(); !st) return common::Fail(st.error());
    // A column named twice keeps its last value, as a row map would.
    std::map<std::string, size_t, std::less<>> last;
    for (size_t i = 0; i < table.Columns.size(); ++i) last[table.Columns[i]] = i;
    out->param_of_.assign(table.Columns.size(), -1);
    for (size_t i = 0; i < table.Columns.size(); ++i) {
      if (last[table.Columns[i]] != i) continue;
      out->param_of_[i] = static_cast<int>(out->insert_columns_.size());
      out->insert_columns_.push_back(table.Columns[i]);
      out->time_columns_.push_back(known[table.Columns[i]]);
    }
    return out;
  }

  common::Status Row(const std::vector<GameBackupValue>& row, size_t number) {
    if (row.size() != columns_.size()) {
      if (auto st = End(); !st) return st;
      return common::Fail(fmt::format("表 {} 第 {} 行字段数量不匹配", name_, number));
    }
    if (!sink_) {
      auto made = NewSink(tx_, name_, columns_, param_of_, insert_columns_, time_columns_);
      if (!made) return common::Fail(WriteError(name_, number, made.error().message()));
      sink_ = std::move(*made);
    }
    return sink_->AddRow(row, number);
  }

  common::Status End() {
    if (sink_) {
      if (auto st = sink_->Flush(); !st) return st;
    }
    return RestoreIndexes();
  }

 private:
  TableImport(sql::Executor& tx, std::string name, std::vector<std::string> columns)
      : tx_(tx), name_(std::move(name)), columns_(std::move(columns)) {}

  // SQLite: an index built once from the filled table costs a fraction of one kept up row by row. Only indexes
  // that refuse no row wait; a unique one stays, so a duplicate is still refused at its own row.
  common::Status DeferPlainIndexes() {
    if (!tx_.IsSQLite()) return common::Ok();
    auto rows = tx_.Raw("SELECT name, sql FROM sqlite_master WHERE type = 'index' AND tbl_name = ? AND sql IS NOT NULL",
                        {name_});
    if (!rows) return common::Fail(rows.error().Wrap(fmt::format("读取表 {} 结构失败: ", name_)));
    for (const auto& r : rows->rows) {
      if (r.size() < 2) continue;
      std::string create = r[1].AsText();
      if (!common::HasPrefix(common::ToLower(create), "create index ")) continue;
      if (auto res = tx_.Exec("DROP INDEX " + quoteIdentifier(r[0].AsText())); !res) {
        return common::Fail(res.error().Wrap(fmt::format("读取表 {} 结构失败: ", name_)));
      }
      deferred_indexes_.push_back(std::move(create));
    }
    return common::Ok();
  }

  common::Status RestoreIndexes() {
    std::vector<std::string> creates;
    creates.swap(deferred_indexes_);
    for (const auto& create : creates) {
      if (auto res = tx_.Exec(create); !res) {
        return common::Fail(res.error().Wrap(fmt::format("写入表 {} 索引失败: ", name_)));
      }
    }
    return common::Ok();
  }

  sql::Executor& tx_;
  std::string name_;
  std::vector<std::string> columns_;
  std::vector<int> param_of_;
  std::vector<std::string> insert_columns_;
  std::vector<bool> time_columns_;
  std::unique_ptr<RowSink> sink_;
  std::vector<std::string> deferred_indexes_;  // CREATE statements of the indexes dropped until End
};

common::Status ImportTable(sql::Executor& tx, const GameBackupTable& table, const std::set<std::string>& allowed) {
  auto imp = TableImport::Begin(tx, table, allowed);
  if (!imp) return common::Fail(imp.error());
  for (size_t r = 0; r < table.Rows.size(); ++r) {
    if (auto st = (*imp)->Row(table.Rows[r], r + 1); !st) return st;
  }
  return (*imp)->End();
}

// The second reading of a file: the tables of its last list written as they are read, row by row where the
// table's members come in order, else each table whole. Without a scan, the first list is written and every
// table taken to be in order.
class StreamListener : public BackupTableListener {
 public:
  StreamListener(sql::Executor& tx, const std::set<std::string>& allowed, const BackupScan* scan)
      : tx_(tx), allowed_(allowed), scan_(scan) {}

  common::Status TablesStart() override {
    ++lists_;
    index_ = 0;
    return common::Ok();
  }
  common::Result<bool> Row(GameBackupTable& table, std::vector<GameBackupValue>& row, size_t number) override {
    if (!Active()) return true;
    if (!InOrder()) return false;
    if (!current_) {
      auto imp = TableImport::Begin(tx_, table, allowed_);
      if (!imp) return common::Fail(imp.error());
      current_ = std::move(*imp);
    }
    if (auto st = current_->Row(row, number); !st) return common::Fail(st.error());
    return true;
  }
  common::Status TableEnd(GameBackupTable& table, bool) override {
    if (!Active()) return common::Ok();
    const bool in_order = InOrder();
    ++index_;
    if (!in_order) return ImportTable(tx_, table, allowed_);
    if (!current_) {
      auto imp = TableImport::Begin(tx_, table, allowed_);
      if (!imp) return common::Fail(imp.error());
      current_ = std::move(*imp);
    }
    auto st = current_->End();
    current_.reset();
    return st;
  }

 private:
  bool Active() const { return lists_ == (scan_ ? scan_->lists : 1); }
  bool InOrder() const { return !scan_ || (index_ < scan_->in_order.size() && scan_->in_order[index_]); }

  sql::Executor& tx_;
  const std::set<std::string>& allowed_;
  const BackupScan* scan_;
  size_t lists_ = 0;
  size_t index_ = 0;
  std::unique_ptr<TableImport> current_;
};

// The single reading of a file whose head came first: its tables written as StreamListener writes them without
// a scan, while it notes what a scan would. The first failure is kept and the reading goes on to the end, so
// that a fault of the file's text still comes before it, as it would after a scan.
class OnceListener : public BackupTableListener {
 public:
  OnceListener(sql::Executor& tx, const std::set<std::string>& allowed) : writer_(tx, allowed, nullptr) {}

  common::Status TablesStart() override {
    ++scan_.lists;
    scan_.in_order.clear();
    if (!failed_) Keep(writer_.TablesStart());
    return common::Ok();
  }
  common::Result<bool> Row(GameBackupTable& table, std::vector<GameBackupValue>& row, size_t number) override {
    if (failed_) return true;
    auto taken = writer_.Row(table, row, number);
    if (!taken) {
      failed_ = taken.error();
      return true;
    }
    return *taken;
  }
  common::Status TableEnd(GameBackupTable& table, bool in_order) override {
    scan_.in_order.push_back(in_order);
    if (!failed_) Keep(writer_.TableEnd(table, in_order));
    return common::Ok();
  }

  // Whether the writing took the file as a scan would have: one list, every table in order.
  bool AsScanned() const {
    return scan_.lists == 1 && std::all_of(scan_.in_order.begin(), scan_.in_order.end(), [](bool b) { return b; });
  }
  const std::optional<common::Error>& failed() const { return failed_; }
  BackupScan& scan() { return scan_; }

 private:
  void Keep(const common::Status& st) {
    if (!st) failed_ = st.error();
  }

  StreamListener writer_;
  BackupScan scan_;
  std::optional<common::Error> failed_;
};

// Reads a file's head up to its first "tables" member.
class HeadListener : public BackupTableListener {
 public:
  common::Status TablesStart() override {
    reached_ = true;
    return common::Fail("head read");
  }
  common::Result<bool> Row(GameBackupTable&, std::vector<GameBackupValue>&, size_t) override { return true; }
  common::Status TableEnd(GameBackupTable&, bool) override { return common::Ok(); }
  bool reached() const { return reached_; }

 private:
  bool reached_ = false;
};

// What the file's own text earns: a refusal before anything else, or none.
std::optional<common::Error> TextRefusal(const BackupDecodeResult& read) {
  switch (read.outcome) {
    case BackupDecodeResult::Outcome::kOk:
      return std::nullopt;
    case BackupDecodeResult::Outcome::kTrailing:
      return common::Error("备份文件包含多余内容");
    default:
      return common::Error("备份文件解析失败: " + read.error);
  }
}

common::Status CheckImport(const std::string& product, int64_t version, size_t tables, uint64_t userID) {
  if (product != kBackupProduct || version != kBackupVersion) return common::Fail(kNotABackup);
  if (tables == 0) return common::Fail("备份中没有可导入的数据表");
  if (userID == 0) return common::Fail("无法确定导入用户");
  return common::Ok();
}

// The new database's name: the backup's display name, else its name, else a default, cut so that the stamp
// after it keeps the whole name within the registry's bound.
std::string ImportName(const GameBackupMeta& meta) {
  std::string base = common::TrimSpace(meta.DisplayName);
  if (base.empty()) base = common::TrimSpace(meta.Name);
  if (base.empty()) base = kDefaultImportName;
  const std::string stamp = kImportInfix + common::FormatCompactDateTime(common::NowUnix());
  base = common::CutCodePoints(base, kMaxNameChars - common::CountCodePoints(stamp));
  return base + stamp;
}

using TableFill = std::function<common::Status(sql::Executor& tx, const std::set<std::string>& allowed)>;

// Makes the new database hidden, fills it in one transaction, then shows it; any failure deletes it.
common::Result<nlohmann::json> ImportInto(const GameBackupMeta& meta, uint64_t userID, const TableFill& fill) {
  auto rec =
      CreatePendingGameDatabase(ImportName(meta), meta.Server, meta.State, meta.AllianceName, meta.Season, userID);
  if (!rec) return common::Fail(rec.error().Wrap("创建导入数据库失败: "));
  const uint64_t new_id = rec->ID;
  auto discard = [&](common::Error why) -> common::Result<nlohmann::json> {
    if (auto st = DeleteGameDatabase(new_id, userID, false); !st) {
      LOGF("[ImportGameDatabase] failed to remove the new database id={} name={}: {}", new_id, rec->Name,
           st.error().message());
    }
    return common::Fail(std::move(why));
  };

  // Hidden records are not pooled: the import holds its own connection and closes it before showing the record.
  auto db = connectGameDB(rec->DBName);
  if (!db) return discard(db.error());
  common::Status imported = MigrateOnce(db->get(), rec->DBName);
  if (imported) {
    auto tables = ListTables(**db);
    if (!tables) {
      imported = common::Fail(tables.error());
    } else {
      const std::set<std::string> allowed(tables->begin(), tables->end());
      imported = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
        // The whole import is one transaction: a page cache that holds it spares SQLite spilling pages early.
        if (tx.IsSQLite()) {
          if (auto res = tx.Exec(kSQLiteImportCache); !res) return common::Fail(res.error());
        }
        return fill(tx, allowed);
      });
    }
  }
  sql::closeGormDB(*db);
  if (!imported) return discard(imported.error());
  if (auto st = PublishGameDatabase(new_id); !st) return discard(st.error());
  auto map = GetGameDatabaseByID(new_id);
  if (map) return *map;
  rec->Status = 1;
  return gameDatabaseToMap(*rec);
}

}  // namespace

common::Result<nlohmann::json> ImportGameDatabase(const GameDatabaseBackup* doc, uint64_t userID) {
  if (!doc) return common::Fail(kNotABackup);
  if (auto st = CheckImport(doc->Product, doc->Version, doc->Tables.size(), userID); !st)
    return common::Fail(st.error());
  return ImportInto(doc->Metadata, userID,
                    [&](sql::Executor& tx, const std::set<std::string>& allowed) -> common::Status {
                      for (const auto& table : doc->Tables) {
                        if (auto st = ImportTable(tx, table, allowed); !st) return st;
                      }
                      return common::Ok();
                    });
}

namespace {

// Where a single reading ended: settled with its outcome, or not, with what it learnt as a scan.
struct OnceOutcome {
  std::optional<common::Result<nlohmann::json>> settled;
  std::optional<BackupScan> scan;
};

OnceOutcome ImportOnce(const GameDatabaseBackup& head, const BackupFileReader& open, uint64_t userID) {
  OnceOutcome out;
  bool decided = false;  // the reading ran and its outcome stands
  auto imported =
      ImportInto(head.Metadata, userID, [&](sql::Executor& tx, const std::set<std::string>& allowed) -> common::Status {
        auto buf = open();
        std::istream in(buf.get());
        OnceListener listener(tx, allowed);
        auto read = DecodeGameDatabaseBackup(in, &listener);
        if (auto refused = TextRefusal(read)) {
          decided = true;
          return common::Fail(*refused);
        }
        const GameDatabaseBackup& doc = read.doc;
        if (!listener.AsScanned() || doc.Product != head.Product || doc.Version != head.Version ||
            doc.Metadata != head.Metadata) {
          listener.scan().head = std::move(read);
          out.scan = std::move(listener.scan());
          return common::Fail("read again after a scan");
        }
        decided = true;
        if (auto st = CheckImport(doc.Product, doc.Version, listener.scan().in_order.size(), userID); !st) return st;
        if (listener.failed()) return common::Fail(*listener.failed());
        return common::Ok();
      });
  if (decided) out.settled = std::move(imported);
  return out;
}

}  // namespace

common::Result<nlohmann::json> ImportGameDatabaseFile(const BackupFileReader& open, uint64_t userID) {
  {
    auto buf = open();
    std::istream in(buf.get());
    HeadListener head;
    auto read = DecodeGameDatabaseBackup(in, &head);
    const GameDatabaseBackup& doc = read.doc;
    if (head.reached() && CheckImport(doc.Product, doc.Version, 1, userID)) {
      auto once = ImportOnce(doc, open, userID);
      if (once.settled) return std::move(*once.settled);
      if (once.scan) {
        auto buf2 = open();
        std::istream again(buf2.get());
        return ImportGameDatabaseStream(*once.scan, again, userID);
      }
    }
  }
  auto buf = open();
  std::istream first(buf.get());
  auto scan = ScanGameDatabaseBackup(first);
  if (auto refused = TextRefusal(scan.head)) return common::Fail(*refused);
  auto buf2 = open();
  std::istream second(buf2.get());
  return ImportGameDatabaseStream(scan, second, userID);
}

common::Result<nlohmann::json> ImportGameDatabaseStream(const BackupScan& scan, std::istream& in, uint64_t userID) {
  const GameDatabaseBackup& head = scan.head.doc;
  if (auto st = CheckImport(head.Product, head.Version, scan.in_order.size(), userID); !st) {
    return common::Fail(st.error());
  }
  return ImportInto(head.Metadata, userID,
                    [&](sql::Executor& tx, const std::set<std::string>& allowed) -> common::Status {
                      StreamListener listener(tx, allowed, &scan);
                      auto read = DecodeGameDatabaseBackup(in, &listener);
                      if (read.outcome == BackupDecodeResult::Outcome::kOk) return common::Ok();
                      return common::Fail(read.error.empty() ? "备份文件读取失败" : read.error);
                    });
}

}  // namespace database
