#include <string>

#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "http/handle/routes.h"
#include "http/handle/task.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/multipart.h"
#include "http/params.h"
#include "http/response.h"
#include "service/team_roster.h"

// The member roster of the bound alliance, alone or across its peer alliances, and its group names.
namespace http::handle::team {
namespace {
void GetTeamUser(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.Any("getTeamUser", middleware::WithGameDB(GetTeamUser));
  g.signed_in_db.Any("getTeamGroup", middleware::WithGameDB(GetTeamGroup));
}

namespace {

using nlohmann::ordered_json;

uint64_t BoundDatabaseID(const Context& c) {
  const auto* id = c.GetAs<uint64_t>(middleware::kCtxDBID);
  return id ? *id : 0;
}

void GetTeamUserMulti(Context& c) {
  const uint64_t db_id = BoundDatabaseID(c);
  if (db_id == 0) return ReplyError(c, 400, middleware::kNoGameDatabase);
  const std::string alliance = common::TrimSpace(firstNonEmpty(c.Query("alliance"), c.Query("alliance_name")));
  auto roster = service::PeerTeamUsers(db_id, c.Query("group"), alliance);
  if (!roster) return ReplyError(c, 500, "查询同区同盟失败");
  const size_t total = roster->list.size();
  Response{200, "",
           ordered_json{{"list", std::move(roster->list)},
                        {"alliances", std::move(roster->alliances)},
                        {"total", total},
                        {"scope", "peers"}}}
      .Success(c);
}

void GetTeamUser(Context& c, sql::DB& db) {
  const std::string scope =
      common::ToLower(common::TrimSpace(firstNonEmpty(c.Query("scope"), PostFormValue(c, "scope").value_or(""))));
  if (scope == "peers" || scope == "multi" || scope == "all") return GetTeamUserMulti(c);

  const std::string group = c.Query("group");
  auto users = service::ReadTeamUsers(db, group);
  if (!users) {
    LOGF("[team-user] query failed group={} err={}", common::Quote(group), users.error().message());
    return Response{500, "查询同盟成员失败", users.error().message()}.Error(c);
  }
  service::SortTeamUsersByGroup(*users);
  const service::AllianceLabel label = service::CurrentAllianceLabel(BoundDatabaseID(c));
  std::string rows;
  service::AppendTeamUserRows(*users, label, rows);
  LOGF("[team-user] getTeamUser group={} count={}", common::Quote(group), users->size());
  ReplyDataText(c, rows);
}

}  // namespace

void GetTeamGroup(Context& c, sql::DB& db) {
  auto groups = service::TeamGroups(db);
  if (!groups) {
    LOGF("[GetTeamGroup] 查询分组失败: {}", groups.error().message());
    return ReplyError(c, 500, "查询分组失败");
  }
  Response{200, "", ordered_json(*groups)}.Success(c);
}

}  // namespace http::handle::team
