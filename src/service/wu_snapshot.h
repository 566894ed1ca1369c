#pragma once
#include <vector>

#include "sql/db.h"
#include "model/game_records.h"

namespace service {

// Writes today's wu snapshot of every member with a non-zero id: an upsert on (player_id, snapshot_date), in
// multi-row statements of one transaction; a member whose row fails is logged and the others go on. Nothing
// happens without a database or members.
void UpsertWuSnapshots(const sql::DBPtr& db, const std::vector<model::TeamUser>& users);

}  // namespace service
