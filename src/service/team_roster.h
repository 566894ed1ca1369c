#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/error.h"
#include "model/game_records.h"
#include "sql/db.h"

// The member roster of an alliance, alone or merged over the peer alliances of its server and season.
namespace service {

// Which alliance a roster row belongs to.
struct AllianceLabel {
  uint64_t DatabaseID = 0;
  std::string AllianceName;
  std::string Server;
  std::string Season;
  std::string DisplayName;
  bool IsCurrent = false;
};

// The name an alliance is shown under: its alliance name, else its display name, else server#season, else
// "库#<id>", else "未命名同盟" (each part trimmed).
std::string ResolveAllianceName(std::string_view alliance, std::string_view display, std::string_view server,
                                std::string_view season, uint64_t id);

// The label of the bound game database; only its id when the registry record can't be read (0: none bound).
AllianceLabel CurrentAllianceLabel(uint64_t db_id);

// Group (trimmed), then name, then id; texts compare as unsigned bytes. Stable.
void SortTeamUsersByGroup(std::vector<model::TeamUser>& users);

// The members, only those of the group when it is not empty (compared exactly as given).
common::Result<std::vector<model::TeamUser>> ReadTeamUsers(sql::Executor& db, const std::string& group);

// The fields of a roster row in order, each handed to put(key, value): the one definition that the JSON value
// and the JSON text of a row are both written from. The member's fields come first, its alliance's after them.
template <class Put>
void TeamUserFields(const model::TeamUser& u, Put&& put) {
  put("id", u.Id);
  put("name", u.Name);
  put("contribute_total", u.ContributeTotal);
  put("contribute_week", u.ContributeWeek);
  put("pos", u.Pos);
  put("power", u.Power);
  put("wu", u.Wu);
  put("group", u.Group);
  put("join_time", u.JoinTime);
}
template <class Put>
void AllianceLabelFields(const AllianceLabel& label, Put&& put) {
  put("database_id", label.DatabaseID);
  put("alliance_name", label.AllianceName);
  put("server", label.Server);
  put("season", label.Season);
  put("display_name", label.DisplayName);
  put("is_current", label.IsCurrent);
}

// One member as the roster shows it, with its alliance.
nlohmann::ordered_json TeamUserRow(const model::TeamUser& u, const AllianceLabel& label);
// The rows of the members, all of one alliance, as a JSON array appended to out: the bytes common::AppendJSON
// writes for an array of their TeamUserRow values.
void AppendTeamUserRows(const std::vector<model::TeamUser>& users, const AllianceLabel& label, std::string& out);

struct PeerRoster {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();       // member rows, current alliance first
  nlohmann::ordered_json alliances = nlohmann::ordered_json::array();  // one summary per peer shown
};
// The roster merged over the peers of db_id. Fails only when the peers can't be listed; a peer that can't be
// opened shows with no member, one whose members can't be read is left out.
common::Result<PeerRoster> PeerTeamUsers(uint64_t db_id, const std::string& group, const std::string& alliance);

// The distinct group names of the roster in byte order, the empty one included.
common::Result<std::vector<std::string>> TeamGroups(sql::Executor& db);

}  // namespace service
