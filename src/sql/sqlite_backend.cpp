// SOCI's SQLite header wraps sqlite3.h in a namespace of its own, so it lives apart from the files
// that use sqlite3 directly.
#include <soci/sqlite3/soci-sqlite3.h>

#include "sql/soci_bind.h"

namespace sql::detail {

// The backend exports no type information, which the sanitizer's vptr check needs.
__attribute__((no_sanitize("vptr"))) ::sqlite3* NativeSQLiteHandle(soci::session& s) {
  // SOCI 4.0 (Debian's 4.0.3) has no public way to the sqlite3 handle, which typed reads and fast scans need; its
  // backend struct keeps it in conn_. The backend classes export no type information: check the name, then cast.
  if (!s.get_backend() || s.get_backend_name() != "sqlite3") return nullptr;
  auto* be = static_cast<soci::sqlite3_session_backend*>(s.get_backend());
  return reinterpret_cast<::sqlite3*>(be->conn_);
}

const soci::backend_factory& SQLiteFactory() { return *soci::factory_sqlite3(); }

}  // namespace sql::detail
