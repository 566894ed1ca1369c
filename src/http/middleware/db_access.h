#pragma once
#include "sql/db.h"
#include "http/router.h"

namespace http::middleware {

// Installs the access backend over the system database, the registry and the game-database pool.
void InstallDatabaseAccessBackend();

// The game database bound into the request by the access checks, or null.
sql::DBPtr GetGameDBFromContext(const Context& c);

}  // namespace http::middleware
