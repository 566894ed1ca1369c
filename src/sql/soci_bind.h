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

}  // namespace sql::detail

struct sqlite3;
typedef struct st_mysql MYSQL;

namespace sql::detail {
// The engines' own handles behind a SOCI session (null for the other backend).
::sqlite3* NativeSQLiteHandle(soci::session& s);
uint64_t MySQLInsertId(soci::session& s);
::MYSQL* NativeMySQLHandle(soci::session& s);
// Appends text as a quoted string literal, escaped by the connector for the connection's character set.
void AppendMySQLQuoted(::MYSQL* conn, std::string& out, std::string_view text);
// Runs a statement that returns no rows; a failure throws as SOCI's MySQL statements do, with the server's number.
void RunMySQLStatement(::MYSQL* conn, std::string_view sql);
const soci::backend_factory& SQLiteFactory();
}  // namespace sql::detail
