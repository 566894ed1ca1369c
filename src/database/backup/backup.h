#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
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

// Export: an admin, or the owner (a user id that is not 0); the whole document is built in memory.
common::Result<GameDatabaseBackup> ExportGameDatabase(uint64_t id, uint64_t userID, bool isAdmin);
// Import into a new database owned by userID; on any failure after its creation the new database is deleted.
// Returns the new registry record in its map form. A null document is refused like a wrong product.
common::Result<nlohmann::json> ImportGameDatabase(const GameDatabaseBackup* doc, uint64_t userID);

GameBackupValue encodeBackupValue(const BackupCell& v);
common::Result<BackupCell> decodeBackupValue(const GameBackupValue& v);
// Backquotes, as both engines take them.
std::string quoteIdentifier(std::string_view name);

// --- the file ---
// Compact JSON in the document's key order; "<", ">" and "&" kept as they are; no line feed at the end.
void WriteGameDatabaseBackup(const GameDatabaseBackup& doc, std::ostream& out);
std::string GameDatabaseBackupJSON(const GameDatabaseBackup& doc);

// Reading a file: keys matched without regard to letter case, unknown keys ignored.
struct BackupDecodeResult {
  enum class Outcome { kOk, kInvalid, kTrailing };
  Outcome outcome = Outcome::kOk;
  std::string error;  // the decoder's message for kInvalid
  GameDatabaseBackup doc;
};
// Decodes one document from text; anything but blanks after it is kTrailing.
BackupDecodeResult DecodeGameDatabaseBackup(std::string_view text);

}  // namespace database
