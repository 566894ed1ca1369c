#include "model/team_user_row.h"

#include "model/cells.h"

namespace model {
namespace {
constexpr size_t kCellId = 0;
constexpr size_t kCellName = 1;
constexpr size_t kCellContributeTotal = 2;
constexpr size_t kCellPos = 6;
constexpr size_t kCellContributeWeek = 7;
constexpr size_t kCellPower = 8;
constexpr size_t kCellWu = 10;
constexpr size_t kCellGroup = 13;
constexpr size_t kCellJoinTime = 30;
}  // namespace

TeamUser ToTeamUser(const nlohmann::json& data) {
  TeamUser u;
  if (!data.is_array() || data.size() < kTeamUserMinCells) return u;
  u.Id = toInt64(data[kCellId]);
  u.Name = toString(data[kCellName]);
  u.ContributeTotal = toInt64(data[kCellContributeTotal]);
  u.Pos = toInt64(data[kCellPos]);
  u.ContributeWeek = toInt64(data[kCellContributeWeek]);
  u.Power = toInt64(data[kCellPower]);
  u.Wu = toInt64(data[kCellWu]);
  u.Group = toString(data[kCellGroup]);
  if (u.Group.empty()) u.Group = kUngrouped;
  u.JoinTime = toInt64(data[kCellJoinTime]);
  return u;
}

}  // namespace model
