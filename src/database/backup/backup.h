#pragma once
#include <cstdint>
#include <functional>
#include <istream>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/db.h"
#include "sql/value.h"

// The game-database backup file: one JSON document with the registry metadata and every data table,
// row by row, each value with its type. An import always creates a new game database.
namespace database {

inline constexpr const char* kBackupProduct = "velk-helper-game-database";
inline constexpr int64_t kBackupVersion = 1;

enum class BackupType : uint8_t { kNull, kInt, kUint, kFloat, kBool, kBytes, kTime, kString, kOther };

// The "type" text of a type; empty for kOther.
std::string_view BackupTypeName(BackupType t);
// kOther for a text that names no type.
BackupType BackupTypeFromName(std::string_view name);

struct GameBackupValue {
  BackupType Type = BackupType::kNull;
  // The value text; a type read from a file that names no known type keeps that type's text here instead
  // (such a value can't be imported, and the import's message names it).
  std::string Value;

  bool operator==(const GameBackupValue&) const = default;
};

struct GameBackupTable {
  std::string Name;
  std::vector<std::string> Columns;
  std::vector<std::vector<GameBackupValue>> Rows;
};

struct GameBackupMeta {
  std::string Name;
  std::string DisplayName;
  std::string Server;
  std::string Season;
  std::string State;
  std::string AllianceName;

  bool operator==(const GameBackupMeta&) const = default;
};

struct GameDatabaseBackup {
  std::string Product;
  int64_t Version = 0;
  std::string ExportedAt;
  GameBackupMeta Metadata;
  std::vector<GameBackupTable> Tables;
};

// A value as a database driver hands it out (export) or takes it (import; a time stays text).
struct BackupCell {
  BackupType type = BackupType::kNull;  // never kOther
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
  bool b = false;
  std::string s;      // bytes, text, or the time's text
  sql::DateTime t{};  // a point in time read from the database

  static BackupCell Null() { return {}; }
  static BackupCell Int(int64_t v) {
    BackupCell c;
    c.type = BackupType::kInt;
    c.i = v;
    return c;
  }
  static BackupCell Uint(uint64_t v) {
    BackupCell c;
    c.type = BackupType::kUint;
    c.u = v;
    return c;
  }
  static BackupCell Float(double v) {
    BackupCell c;
    c.type = BackupType::kFloat;
    c.f = v;
    return c;
  }
  static BackupCell Bool(bool v) {
    BackupCell c;
    c.type = BackupType::kBool;
    c.b = v;
    return c;
  }
  static BackupCell Bytes(std::string v) {
    BackupCell c;
    c.type = BackupType::kBytes;
    c.s = std::move(v);
    return c;
  }
  static BackupCell Time(sql::DateTime v) {
    BackupCell c;
    c.type = BackupType::kTime;
    c.t = v;
    return c;
  }
  static BackupCell Text(std::string v) {
    BackupCell c;
    c.type = BackupType::kString;
    c.s = std::move(v);
    return c;
  }
};

// Receives an export table by table and row by row; a row is valid only during its call.
class BackupExportSink {
 public:
  virtual ~BackupExportSink() = default;
  virtual common::Status Table(const std::string& name, const std::vector<std::string>& columns) = 0;
  virtual common::Status Row(const std::vector<GameBackupValue>& row) = 0;
  virtual common::Status TableEnd() = 0;
};

// What an export has settled before its first row: the record and its permission, the open database, its tables.
struct GameDatabaseExport {
  std::string ExportedAt;
  GameBackupMeta Metadata;
  sql::DBPtr db;
  std::vector<std::string> tables;  // without SQLite's own
};
// Export: an admin, or the owner (a user id that is not 0).
common::Result<GameDatabaseExport> OpenGameDatabaseExport(uint64_t id, uint64_t userID, bool isAdmin);
// Reads every table into the sink, one row at a time; the first failure (the sink's included) ends it.
common::Status ExportGameDatabaseTables(const GameDatabaseExport& ex, BackupExportSink& sink);
// The whole document in memory.
common::Result<GameDatabaseBackup> ExportGameDatabase(uint64_t id, uint64_t userID, bool isAdmin);
// Import into a new database owned by userID; on any failure after its creation the new database is deleted.
// Returns the new registry record in its map form. A null document is refused like a wrong product.
common::Result<nlohmann::json> ImportGameDatabase(const GameDatabaseBackup* doc, uint64_t userID);

GameBackupValue encodeBackupValue(const BackupCell& v);
common::Result<BackupCell> decodeBackupValue(const GameBackupValue& v);
// Backquotes, as both engines take them.
std::string quoteIdentifier(std::string_view name);

// --- the file ---
// Writes the file as an export streams it: compact JSON in the document's key order, "<", ">" and "&" kept as
// they are, no line feed at the end. Buffers up to about a mebibyte; a failed stream fails the next call.
class BackupJSONWriter : public BackupExportSink {
 public:
  explicit BackupJSONWriter(std::ostream& out);
  common::Status Head(std::string_view product, int64_t version, std::string_view exported_at,
                      const GameBackupMeta& meta);
  common::Status Table(const std::string& name, const std::vector<std::string>& columns) override;
  common::Status Row(const std::vector<GameBackupValue>& row) override;
  common::Status TableEnd() override;
  common::Status End();
  // Bytes handed to the stream so far.
  uint64_t Written() const { return written_; }

 private:
  common::Status MaybeFlush(bool force);
  std::ostream& out_;
  std::string buf_;
  uint64_t written_ = 0;
  bool first_table_ = true;
  bool first_row_ = true;
};
// Fails, and stops, at the first write the stream refuses.
common::Status WriteGameDatabaseBackup(const GameDatabaseBackup& doc, std::ostream& out);
std::string GameDatabaseBackupJSON(const GameDatabaseBackup& doc);

// Reading a file: keys matched without regard to letter case, unknown keys ignored.
struct BackupDecodeResult {
  enum class Outcome { kOk, kInvalid, kTrailing, kStopped };
  Outcome outcome = Outcome::kOk;
  std::string error;  // the decoder's message for kInvalid, the listener's for kStopped
  GameDatabaseBackup doc;
};
// Decodes one document from text; anything but blanks after it is kTrailing.
BackupDecodeResult DecodeGameDatabaseBackup(std::string_view text);

// Takes a file's tables as they are read, so that they never sit in the document whole.
class BackupTableListener {
 public:
  virtual ~BackupTableListener() = default;
  // A "tables" member starts (a list or null); a later one replaces the earlier. A failure ends the reading.
  virtual common::Status TablesStart() { return common::Ok(); }
  // A row of the table being read is whole (numbered from 1). True takes it: it is not kept in table.Rows.
  virtual common::Result<bool> Row(GameBackupTable& table, std::vector<GameBackupValue>& row, size_t number) = 0;
  // The table's object ended; in_order when no name, columns or rows member came after its rows.
  virtual common::Status TableEnd(GameBackupTable& table, bool in_order) = 0;
};
// The same reading from a stream, the tables handed to the listener. A listener's failure ends the reading
// with outcome kStopped and its message.
BackupDecodeResult DecodeGameDatabaseBackup(std::istream& in, BackupTableListener* listener);

// What a first reading of a file learns, so that the import can write rows on a second one as they are read.
struct BackupScan {
  BackupDecodeResult head;     // the document without its tables
  size_t lists = 0;            // "tables" members read; the last one counts
  std::vector<bool> in_order;  // per table of that list
};
BackupScan ScanGameDatabaseBackup(std::istream& in);
// The import of a scanned file whose head decoded cleanly, reading it again from the start.
common::Result<nlohmann::json> ImportGameDatabaseStream(const BackupScan& scan, std::istream& in, uint64_t userID);

// A new reading of a file from its start.
using BackupFileReader = std::function<std::unique_ptr<std::streambuf>()>;
// The import of a whole file, refusing it first for what it is (not the document's JSON, something after it),
// then as ImportGameDatabaseStream does. A file whose head comes before its tables, as an export writes it, is
// read once; any other is scanned first and read again.
common::Result<nlohmann::json> ImportGameDatabaseFile(const BackupFileReader& open, uint64_t userID);

}  // namespace database
