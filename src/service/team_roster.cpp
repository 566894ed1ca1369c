#include "service/team_roster.h"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <string_view>
#include <tuple>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "sql/orm/orm.h"

namespace service {
namespace {

namespace orm = sql::orm;
using common::TrimSpace;
using nlohmann::ordered_json;

std::string FirstNotEmpty(std::initializer_list<std::string> texts) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return "";
}

AllianceLabel PeerLabel(const model::GameDatabase& peer, uint64_t current_id) {
  AllianceLabel label;
  label.DatabaseID = peer.ID;
  label.DisplayName = FirstNotEmpty({TrimSpace(peer.DisplayName), database::GetFullName(peer), TrimSpace(peer.Name)});
  label.AllianceName = ResolveAllianceName(peer.AllianceName, label.DisplayName, peer.Server, peer.Season, peer.ID);
  label.Server = TrimSpace(peer.Server);
  label.Season = TrimSpace(peer.Season);
  label.IsCurrent = peer.ID == current_id;
  return label;
}

bool FilterSkips(const std::string& filter, const model::GameDatabase& peer, const AllianceLabel& label) {
  if (filter.empty()) return false;
  return filter != label.AllianceName && filter != TrimSpace(peer.AllianceName) && filter != std::to_string(peer.ID);
}

ordered_json Summary(const AllianceLabel& l, size_t members) {
  return {{"database_id", l.DatabaseID}, {"alliance_name", l.AllianceName}, {"server", l.Server},
          {"season", l.Season},          {"display_name", l.DisplayName},   {"is_current", l.IsCurrent},
          {"member_count", members}};
}

constexpr size_t kRowFields = 15;
// Bytes of a member's own fields as text, roughly: enough that a roster is written without regrowing.
constexpr size_t kRowTextGuess = 160;

struct MergedRow {
  model::TeamUser user;
  size_t label = 0;  // index into the labels
};

}  // namespace

std::string ResolveAllianceName(std::string_view alliance, std::string_view display, std::string_view server,
                                std::string_view season, uint64_t id) {
  if (auto a = TrimSpace(alliance); !a.empty()) return a;
  if (auto d = TrimSpace(display); !d.empty()) return d;
  std::vector<std::string> parts;
  for (auto part : {TrimSpace(server), TrimSpace(season)}) {
    if (!part.empty()) parts.push_back(part);
  }
  if (!parts.empty()) return common::Join(parts, "#");
  if (id != 0) return fmt::format("库#{}", id);
  return "未命名同盟";
}

AllianceLabel CurrentAllianceLabel(uint64_t db_id) {
  AllianceLabel label;
  label.IsCurrent = true;
  label.DatabaseID = db_id;
  if (db_id != 0) {
    if (auto rec = database::GetGameDatabaseRecordByID(db_id)) {
      label.AllianceName = TrimSpace(rec->AllianceName);
      label.Server = TrimSpace(rec->Server);
      label.Season = TrimSpace(rec->Season);
      label.DisplayName =
          FirstNotEmpty({TrimSpace(rec->DisplayName), TrimSpace(database::GetFullName(*rec)), TrimSpace(rec->Name)});
    }
  }
  label.AllianceName = ResolveAllianceName(label.AllianceName, label.DisplayName, label.Server, label.Season, db_id);
  return label;
}

void SortTeamUsersByGroup(std::vector<model::TeamUser>& users) {
  // Each group trimmed once, not at every comparison, and positions sorted rather than records. Texts compare as
  // unsigned bytes.
  std::vector<std::string_view> groups;
  groups.reserve(users.size());
  for (const auto& u : users) groups.push_back(common::TrimWhiteSpace(u.Group));
  std::vector<size_t> order(users.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::forward_as_tuple(groups[a], users[a].Name, users[a].Id) <
           std::forward_as_tuple(groups[b], users[b].Name, users[b].Id);
  });
  std::vector<model::TeamUser> sorted;
  sorted.reserve(users.size());
  for (size_t i : order) sorted.push_back(std::move(users[i]));
  users = std::move(sorted);
}

common::Result<std::vector<model::TeamUser>> ReadTeamUsers(sql::Executor& db, const std::string& group) {
  orm::Query q;
  if (!group.empty()) q.Where("`group` = ?", {group});
  return orm::Find<model::TeamUser>(db, q);
}

nlohmann::ordered_json TeamUserRow(const model::TeamUser& u, const AllianceLabel& label) {
  ordered_json row = ordered_json::object();
  // Room for every field up front: a member's pair has no noexcept move, so each growth would copy them all.
  static_cast<ordered_json::object_t::Container&>(row.get_ref<ordered_json::object_t&>()).reserve(kRowFields);
  auto put = [&row](const char* key, const auto& value) { common::AppendMember(row, key, value); };
  TeamUserFields(u, put);
  AllianceLabelFields(label, put);
  return row;
}

void AppendTeamUserRows(const std::vector<model::TeamUser>& users, const AllianceLabel& label, std::string& out) {
  // The alliance's fields are the same on every row, so their text is written once.
  std::string tail;
  AllianceLabelFields(label, common::JSONFieldText{tail, ','});
  tail += '}';
  out.reserve(out.size() + users.size() * (kRowTextGuess + tail.size()));
  out += '[';
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) out += ',';
    TeamUserFields(users[i], common::JSONFieldText{out, '{'});
    out += tail;
  }
  out += ']';
}

common::Result<PeerRoster> PeerTeamUsers(uint64_t db_id, const std::string& group, const std::string& alliance) {
  auto peers = database::ListPeerAllianceDatabases(db_id);
  if (!peers) {
    LOGF("[team-user-multi] list peers failed db_id={} err={}", db_id, peers.error().message());
    return common::Fail(peers.error());
  }
  PeerRoster out;
  std::vector<AllianceLabel> labels;
  std::vector<MergedRow> rows;
  for (const auto& peer : *peers) {
    AllianceLabel label = PeerLabel(peer, db_id);
    if (FilterSkips(alliance, peer, label)) continue;
    auto db = database::GetGameDB(peer.Name);
    if (!db || !*db) {
      LOGF("[team-user-multi] open peer db failed id={} name={} err={}", peer.ID, peer.Name,
           db ? "no connection" : db.error().message());
      out.alliances.push_back(Summary(label, 0));
      continue;
    }
    auto users = ReadTeamUsers(**db, group);
    if (!users) {
      LOGF("[team-user-multi] query members failed id={} err={}", peer.ID, users.error().message());
      continue;
    }
    SortTeamUsersByGroup(*users);
    out.alliances.push_back(Summary(label, users->size()));
    labels.push_back(std::move(label));
    for (auto& u : *users) rows.push_back({std::move(u), labels.size() - 1});
  }
  std::stable_sort(rows.begin(), rows.end(), [&labels](const MergedRow& a, const MergedRow& b) {
    const AllianceLabel& la = labels[a.label];
    const AllianceLabel& lb = labels[b.label];
    return std::forward_as_tuple(!la.IsCurrent, la.AllianceName, a.user.Group, a.user.Name, a.user.Id) <
           std::forward_as_tuple(!lb.IsCurrent, lb.AllianceName, b.user.Group, b.user.Name, b.user.Id);
  });
  for (const auto& r : rows) out.list.push_back(TeamUserRow(r.user, labels[r.label]));
  LOGF("[team-user-multi] db_id={} peers={} members={}", db_id, out.alliances.size(), out.list.size());
  return out;
}

common::Result<std::vector<std::string>> TeamGroups(sql::Executor& db) {
  auto rows = db.Raw("SELECT DISTINCT `group` AS `group` FROM team_user");
  if (!rows) return common::Fail(rows.error());
  std::vector<std::string> groups;
  groups.reserve(rows->size());
  for (const auto& row : rows->rows) groups.push_back(row[0].AsText());
  std::sort(groups.begin(), groups.end());
  return groups;
}

}  // namespace service
