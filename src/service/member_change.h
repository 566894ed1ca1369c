#pragma once
#include <vector>

#include "model/game_records.h"
#include "sql/db.h"

namespace service {

// Writes a "leave" row for every stored member missing from the new list, then a "join" row for every
// new member not stored. Failures are logged and passed over, except lock contention, which is returned:
// the member sync's transaction (db) is then lost and the sync starts again.
common::Status RecordMemberChange(sql::Executor& db, const std::vector<model::TeamUser>& old_users,
                                  const std::vector<model::TeamUser>& new_users);

}  // namespace service
