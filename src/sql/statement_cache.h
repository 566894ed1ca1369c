#pragma once
// Internal to the database layer: statements kept prepared on a session. Include only from .cpp files.
#include <soci/soci.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "sql/soci_bind.h"
#include "sql/sqlite_statement.h"

namespace sql::detail {

// What a kept statement is found by: its shape (StatementKind of the text that is the same for every row count)
// and its row count, so that finding it costs no look at its text.
struct StatementKey {
  uint64_t kind = 0;
  size_t rows = 0;
  bool operator==(const StatementKey&) const = default;
};

struct StatementKeyHash {
  size_t operator()(const StatementKey& k) const { return std::hash<uint64_t>()(k.kind * 1'000'003 + k.rows); }
};

// One number per distinct shape text for the life of the process; equal texts get equal numbers.
uint64_t StatementKind(std::string_view shape);

// One statement prepared by sqlite3.
struct PreparedStatement {
  SQLiteStatement native{nullptr, sqlite3_finalize};
};

// Statements kept prepared on one session; used by one thread at a time, like the session.
class StatementCache {
 public:
  PreparedStatement* Find(const StatementKey& key);
  PreparedStatement& Keep(const StatementKey& key, PreparedStatement p);
  void Drop(const StatementKey& key) { kept_.erase(key); }
  // A reading statement kept by its text (its values are bound, so the texts repeat), prepared the first time.
  // The caller resets it once done, so that it holds no read open between uses.
  common::Result<sqlite3_stmt*> Reading(sqlite3* db, const std::string& sql);

 private:
  std::unordered_map<StatementKey, PreparedStatement, StatementKeyHash> kept_;
  std::unordered_map<std::string, PreparedStatement> reading_;
};

// The cache of a pooled SQLite session, where preparing costs as much as running a small insert;
// null for other sessions.
StatementCache* CachedStatements(soci::session& s);
// Finalises the statements kept on a session that is about to be freed.
void ForgetStatements(const soci::session* s);

}  // namespace sql::detail
