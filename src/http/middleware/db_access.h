#pragma once
#include <functional>

#include "http/router.h"
#include "sql/db.h"

namespace http::middleware {

// Installs the access backend over the system database, the registry and the game-database pool.
void InstallDatabaseAccessBackend();

// The refusal of a request that needs a game database and has none.
inline constexpr const char* kNoGameDatabase = "请先选择数据库";

// The game database bound into the request by the access checks, or null.
sql::DBPtr GetGameDBFromContext(const Context& c);

// A handler of a route whose group binds a game database, handed that database.
using GameDBHandler = std::function<void(Context&, sql::DB&)>;
// Registers h where a route is registered (g.GET(path, WithGameDB(h))). Without a bound database the request is
// refused as DBRequired refuses it, so a route put in a group without that check still answers soundly.
Handler WithGameDB(GameDBHandler h);

}  // namespace http::middleware
