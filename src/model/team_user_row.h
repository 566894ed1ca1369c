#pragma once
#include <nlohmann/json.hpp>

#include "model/game_records.h"

namespace model {

// Cells of a member-list row, and the group of a member without one.
constexpr size_t kTeamUserMinCells = 31;
constexpr const char* kUngrouped = "未分组";

// One row of the member list (command 103); a row of fewer than 31 cells gives an all-zero member.
TeamUser ToTeamUser(const nlohmann::json& data);

}  // namespace model
