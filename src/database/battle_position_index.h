#pragma once
#include "common/error.h"
#include "sql/db.h"

namespace database {

// The key that lets a battle whose position came without its comma find its place's earlier comma form by
// the place name instead of reading the whole battle table. Creates it once; an existing one is left alone.
common::Status EnsureBattlePositionIndex(sql::Executor& db);

}  // namespace database
