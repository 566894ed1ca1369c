// Export: every table of a game database, each cell with the type its driver hands out.
#include <fmt/format.h>
#include <soci/mysql/soci-mysql.h>
#include <soci/soci.h>
#include <sqlite3.h>

#include <memory>

#include "common/base64.h"
#include "common/number_parse.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/timeutil.h"
#include "database/backup/backup.h"
#include "database/backup/codec.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "sql/soci_bind.h"

namespace database {
namespace {

using backup_detail::Encoded;
using backup_detail::IsDateTimeType;
using backup_detail::ListTables;
using backup_detail::ParseStoredTime;

constexpr unsigned int kMySQLBinaryCharset = 63;

GameBackupValue EncodeStoredText(bool time_column, const char* p, size_t n) {
  std::string_view text(p, n);
  if (time_column) {
    if (auto t = ParseStoredTime(text)) return Encoded(BackupType::kTime, common::FormatRFC3339Nano(*t));
  }
  return Encoded(BackupType::kString, std::string(text));
}

MYSQL* NativeMySQL(soci::session& s) {
  if (!s.get_backend() || s.get_backend_name() != "mysql") return nullptr;
  return static_cast<soci::mysql_session_backend*>(s.get_backend())->conn_;
}

common::Status ReadSQLiteTable(soci::session& s, const std::string& table, BackupExportSink& sink) {
  sqlite3* db = sql::detail::NativeSQLiteHandle(s);
  if (!db) return common::Fail(fmt::format("导出表 {} 失败: sqlite session is not open", table));
  const std::string sql = "SELECT * FROM " + quoteIdentifier(table);
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return common::Fail(fmt::format("导出表 {} 失败: {}", table, sqlite3_errmsg(db)));
  std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> guard(st, sqlite3_finalize);
  const int ncol = sqlite3_column_count(st);
  std::vector<bool> time_column(static_cast<size_t>(ncol));
  std::vector<std::string> columns;
  for (int c = 0; c < ncol; ++c) {
    const char* name = sqlite3_column_name(st, c);
    if (!name) return common::Fail(fmt::format("读取表 {} 字段失败: out of memory", table));
    columns.emplace_back(name);
    const char* decl = sqlite3_column_decltype(st, c);
    time_column[static_cast<size_t>(c)] = decl && IsDateTimeType(decl);
  }
  if (auto ok = sink.Table(table, columns); !ok) return ok;
  std::vector<GameBackupValue> row(static_cast<size_t>(ncol));
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < ncol; ++c) {
      GameBackupValue& v = row[static_cast<size_t>(c)];
      switch (sqlite3_column_type(st, c)) {
        case SQLITE_INTEGER:
          v = Encoded(BackupType::kInt, std::to_string(sqlite3_column_int64(st, c)));
          break;
        case SQLITE_FLOAT:
          v = Encoded(BackupType::kFloat, common::FormatFloatShortest(sqlite3_column_double(st, c)));
          break;
        case SQLITE_TEXT: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
          size_t n = static_cast<size_t>(sqlite3_column_bytes(st, c));
          v = EncodeStoredText(time_column[static_cast<size_t>(c)], p ? p : "", p ? n : 0);
          break;
        }
        case SQLITE_BLOB: {
          const auto* p = static_cast<const char*>(sqlite3_column_blob(st, c));
          size_t n = static_cast<size_t>(sqlite3_column_bytes(st, c));
          v = Encoded(BackupType::kBytes, common::Base64Encode(std::string_view(p ? p : "", p ? n : 0)));
          break;
        }
        default:
          v = Encoded(BackupType::kNull, "");
      }
    }
    if (auto ok = sink.Row(row); !ok) return ok;
  }
  if (rc != SQLITE_DONE) return common::Fail(fmt::format("遍历表 {} 数据失败: {}", table, sqlite3_errmsg(db)));
  return sink.TableEnd();
}

// What a MySQL column's cells become, from the field's type, flags and character set.
BackupType MySQLFieldType(const MYSQL_FIELD& f) {
  switch (f.type) {
    case MYSQL_TYPE_NULL:
      return BackupType::kNull;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return (f.flags & UNSIGNED_FLAG) ? BackupType::kUint : BackupType::kInt;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
      return BackupType::kFloat;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return BackupType::kTime;
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return BackupType::kBytes;
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
      return f.charsetnr == kMySQLBinaryCharset ? BackupType::kBytes : BackupType::kString;
    default:
      return BackupType::kString;
  }
}

GameBackupValue EncodeMySQLCell(BackupType type, const char* p, size_t n) {
  std::string_view text(p, n);
  switch (type) {
    case BackupType::kInt:
      if (auto v = common::ParseInt64(text)) return Encoded(BackupType::kInt, std::to_string(*v));
      break;
    case BackupType::kUint:
      if (auto v = common::ParseUint64(text)) return Encoded(BackupType::kUint, std::to_string(*v));
      break;
    case BackupType::kFloat:
      if (auto v = common::ParseFloat64(text)) return Encoded(BackupType::kFloat, common::FormatFloatShortest(*v));
      break;
    case BackupType::kTime:
      return EncodeStoredText(true, p, n);
    case BackupType::kBytes:
      return Encoded(BackupType::kBytes, common::Base64Encode(text));
    default:
      break;
  }
  return Encoded(BackupType::kString, std::string(text));
}

common::Status ReadMySQLTable(soci::session& s, const std::string& table, BackupExportSink& sink) {
  MYSQL* conn = NativeMySQL(s);
  if (!conn) return common::Fail(fmt::format("导出表 {} 失败: mysql session is not open", table));
  const std::string sql = "SELECT * FROM " + quoteIdentifier(table);
  if (mysql_real_query(conn, sql.data(), sql.size()) != 0) {
    return common::Fail(fmt::format("导出表 {} 失败: {}", table, mysql_error(conn)));
  }
  // Rows are streamed from the server, not buffered whole in the client library.
  MYSQL_RES* res = mysql_use_result(conn);
  if (!res) return common::Fail(fmt::format("导出表 {} 失败: {}", table, mysql_error(conn)));
  std::unique_ptr<MYSQL_RES, void (*)(MYSQL_RES*)> guard(res, mysql_free_result);
  const unsigned int ncol = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  if (!fields && ncol > 0) return common::Fail(fmt::format("读取表 {} 字段失败: {}", table, mysql_error(conn)));
  std::vector<BackupType> types(ncol);
  std::vector<std::string> columns;
  for (unsigned int c = 0; c < ncol; ++c) {
    columns.emplace_back(fields[c].name, fields[c].name_length);
    types[c] = MySQLFieldType(fields[c]);
  }
  if (auto ok = sink.Table(table, columns); !ok) return ok;
  std::vector<GameBackupValue> r(ncol);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    if (!lengths) return common::Fail(fmt::format("读取表 {} 数据失败: {}", table, mysql_error(conn)));
    for (unsigned int c = 0; c < ncol; ++c) {
      if (!row[c] || types[c] == BackupType::kNull) {
        r[c] = Encoded(BackupType::kNull, "");
      } else {
        r[c] = EncodeMySQLCell(types[c], row[c], lengths[c]);
      }
    }
    // A sink that stops early leaves rows unread; freeing the result drains them.
    if (auto ok = sink.Row(r); !ok) return ok;
  }
  if (mysql_errno(conn) != 0) return common::Fail(fmt::format("遍历表 {} 数据失败: {}", table, mysql_error(conn)));
  return sink.TableEnd();
}

common::Status readBackupTable(sql::Executor& db, const std::string& table, BackupExportSink& sink) {
  const bool sqlite = db.IsSQLite();
  return db.WithSession(
      [&](soci::session& s) { return sqlite ? ReadSQLiteTable(s, table, sink) : ReadMySQLTable(s, table, sink); });
}

// Collects an export into a document.
class DocumentSink : public BackupExportSink {
 public:
  explicit DocumentSink(GameDatabaseBackup* doc) : doc_(doc) {}
  common::Status Table(const std::string& name, const std::vector<std::string>& columns) override {
    doc_->Tables.push_back(GameBackupTable{name, columns, {}});
    return common::Ok();
  }
  common::Status Row(const std::vector<GameBackupValue>& row) override {
    doc_->Tables.back().Rows.push_back(row);
    return common::Ok();
  }
  common::Status TableEnd() override { return common::Ok(); }

 private:
  GameDatabaseBackup* doc_;
};

}  // namespace

common::Result<GameDatabaseExport> OpenGameDatabaseExport(uint64_t id, uint64_t userID, bool isAdmin) {
  auto rec = GetGameDatabaseRecordByID(id);
  if (!rec) return common::Fail(rec.error());
  if (!isAdmin && (userID == 0 || userID != rec->OwnerID)) return common::Fail("无权限导出此数据库");
  auto db = GetGameDB(rec->Name);
  if (!db) return common::Fail(db.error());
  auto tables = ListTables(**db);
  if (!tables) return common::Fail(tables.error().Wrap("读取数据表失败: "));
  GameDatabaseExport ex;
  ex.ExportedAt = common::FormatRFC3339(common::NowUnix());
  ex.Metadata = GameBackupMeta{rec->Name, rec->DisplayName, rec->Server, rec->Season, rec->State, rec->AllianceName};
  ex.db = *db;
  for (auto& name : *tables) {
    if (!common::HasPrefix(name, "sqlite_")) ex.tables.push_back(std::move(name));
  }
  return ex;
}

common::Status ExportGameDatabaseTables(const GameDatabaseExport& ex, BackupExportSink& sink) {
  for (const auto& name : ex.tables) {
    if (auto st = readBackupTable(*ex.db, name, sink); !st) return st;
  }
  return common::Ok();
}

common::Result<GameDatabaseBackup> ExportGameDatabase(uint64_t id, uint64_t userID, bool isAdmin) {
  auto ex = OpenGameDatabaseExport(id, userID, isAdmin);
  if (!ex) return common::Fail(ex.error());
  GameDatabaseBackup doc;
  doc.Product = kBackupProduct;
  doc.Version = kBackupVersion;
  doc.ExportedAt = ex->ExportedAt;
  doc.Metadata = ex->Metadata;
  DocumentSink sink(&doc);
  if (auto st = ExportGameDatabaseTables(*ex, sink); !st) return common::Fail(st.error());
  return doc;
}

}  // namespace database
