#pragma once
#include "http/router.h"
#include "sql/db.h"

namespace http::middleware {

// Installs the access backend over the system database, the registry and the game-database pool.
void InstallDatabaseAccessBackend();

// The refusal of a request that needs a game database and has none.
inline constexpr const char* kNoGameDatabase = "请先选择数据库";

// The game database bound into the request by the access checks, or null.
sql::DBPtr GetGameDBFromContext(const Context& c);
// The same; null after refusing the request with 400 kNoGameDatabase.
sql::DBPtr RequireGameDB(Context& c);

}  // namespace http::middleware
