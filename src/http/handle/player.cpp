#include "common/strings.h"
#include "http/handle/routes.h"
#include "http/middleware/db_access.h"
#include "http/params.h"
#include "http/record_json.h"
#include "http/response.h"
#include "service/battle_reports.h"

// The line-ups players fielded in the captured battles (under velk/player).
namespace http::handle::player {
namespace {
void GetPlayerTeam(Context& c, sql::DB& db);
void GetPlayerTeamByKey(Context& c, sql::DB& db);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.signed_in_db.GET("velk/player/team/get", middleware::WithGameDB(GetPlayerTeam));
  g.signed_in_db.GET("velk/player/team/getByKey", middleware::WithGameDB(GetPlayerTeamByKey));
}

namespace {

using nlohmann::ordered_json;

constexpr int64_t kMaxTeams = 300;
constexpr int64_t kDefaultTeams = 100;

std::string Filter(const Context& c, std::string_view a, std::string_view b, std::string_view third = {}) {
  const std::string third_value = third.empty() ? std::string() : c.Query(third);
  return common::TrimSpace(firstNonEmpty(c.Query(a), c.Query(b), third_value));
}

void GetPlayerTeam(Context& c, sql::DB& db) {
  service::TeamQuery q;
  q.player = Filter(c, "name", "keyword", "atkname");
  q.alliance = Filter(c, "uname", "union_name", "atkunionname");
  q.idu = Filter(c, "idu", "team_id");
  const std::string role = common::ToLower(common::TrimSpace(c.Query("role")));
  q.attack = role.empty() || role == "attack" || role == "atk";
  q.defend = role.empty() || role == "defend" || role == "def";
  q.limit = SizeWithin(c.GetQuery("limit").value_or("100"), 1, kMaxTeams, kDefaultTeams);
  if (q.player.empty() && q.alliance.empty() && q.idu.empty()) {
    return ReplyError(c, 400, "请至少填写玩家、同盟或 IDU 之一");
  }
  const auto teams = service::FindPlayerTeams(db, q);
  Response{200, "", {{"list", service::ToJSON(teams)}, {"total", teams.size()}}}.Success(c);
}

void GetPlayerTeamByKey(Context& c, sql::DB& db) {
  const std::string key = c.Query("key");
  if (key.empty()) return ReplyError(c, 400, "参数 key 不能为空");
  auto team = service::PlayerTeamByKey(db, key);
  if (!team) return ReplyError(c, 404, "未找到该队伍数据");
  Response{200, "", ToJSON(*team)}.Success(c);
}

}  // namespace
}  // namespace http::handle::player
