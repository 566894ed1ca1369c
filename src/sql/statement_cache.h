#pragma once
// Internal to the database layer: statements kept prepared on a session. Include only from .cpp files.
#include <soci/soci.h>

#include <memory>
#include <string>
#include <unordered_map>

#include "sql/soci_bind.h"

namespace sql::detail {

// One prepared statement and the slots its parameters are bound to.
struct PreparedStatement {
  Slots slots;
  std::unique_ptr<soci::statement> st;
};

// Statements kept prepared on one session, by their text; used by one thread at a time, like the session.
class StatementCache {
 public:
  PreparedStatement* Find(const std::string& sql);
  PreparedStatement& Keep(const std::string& sql, PreparedStatement p);
  void Drop(const std::string& sql) { kept_.erase(sql); }

 private:
  std::unordered_map<std::string, PreparedStatement> kept_;
};

// The cache of a pooled SQLite session, where preparing costs as much as running a small insert;
// null for other sessions.
StatementCache* CachedStatements(soci::session& s);
// Finalises the statements kept on a session that is about to be freed.
void ForgetStatements(const soci::session* s);

}  // namespace sql::detail
