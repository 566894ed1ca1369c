#pragma once
// Internal to the database layer: typed SOCI bindings for our values. Include only from .cpp files.
#include <soci/soci.h>

#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "sql/value.h"

namespace sql::detail {

enum class SlotType { kInt, kReal, kText };

// One bound parameter or fetched cell at a fixed address (SOCI keeps pointers to it).
struct Slot {
  SlotType type = SlotType::kText;
  soci::indicator ind = soci::i_ok;
  long long i = 0;
  double d = 0;
  std::string s;

  void Set(const Value& v);
  Value Get() const;
};

SlotType SlotTypeOf(const Value& v);

// Stable storage for slots: a deque never moves its elements.
using Slots = std::deque<Slot>;

void BindUse(soci::statement& st, Slot& slot);
// Binds each argument, in order, to a new slot of slots.
void BindArgs(soci::statement& st, Slots& slots, const std::vector<Value>& args);
void BindInto(soci::statement& st, Slot& slot);

// Rewrites '?' placeholders (outside quotes) into SOCI's ":pN" form.
std::string ToSociPlaceholders(std::string_view sql);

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

}  // namespace sql::detail

struct sqlite3;
typedef struct st_mysql MYSQL;

namespace sql::detail {
// The engines' own handles behind a SOCI session (null for the other backend).
::sqlite3* NativeSQLiteHandle(soci::session& s);
uint64_t MySQLInsertId(soci::session& s);
const soci::backend_factory& SQLiteFactory();
}  // namespace sql::detail
