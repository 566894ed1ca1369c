#include "http/handle/database.h"

#include <nlohmann/json.hpp>

#include "common/gofmt.h"
#include "common/log.h"
#include "common/strings.h"
#include "database/game_db.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"
#include "database/registry.h"
#include "database/registry_rules.h"
#include "http/middleware/auth.h"
#include "http/middleware/session.h"
#include "http/multipart.h"
#include "http/response.h"
#include "model/game_records.h"
#include "model/task_records.h"

namespace http::handle {
namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;

constexpr const char* kBadID = "无效的ID";

// Decimal text as a signed integer; 0 when it does not parse.
int64_t Atoi(std::string_view text) {
  int64_t v = 0;
  if (!ParseInt(text, v)) return 0;
  return v;
}

bool PathID(Context& c, uint64_t* id) {
  if (ParseUint(c.Param("id"), *id)) return true;
  Response{400, kBadID, nullptr}.Error(c);
  return false;
}

std::string TextOf(const nlohmann::json& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && it->is_string() ? it->get<std::string>() : "";
}

bool IsFormBody(const Context& c) {
  const std::string header = c.Header("Content-Type");
  const std::string type = common::ToLower(common::TrimSpace(std::string_view(header).substr(0, header.find(';'))));
  return type == "application/x-www-form-urlencoded" || type == "multipart/form-data";
}

struct CreateFields {
  std::string name, display_name, server, state, alliance_name, season;
};

// The JSON body of the create routes; no value when it can't be read as an object of texts. A form body
// has been read by then, as with any framework that parses forms first.
std::optional<CreateFields> CreateBody(Context& c) {
  if (IsFormBody(c)) return std::nullopt;
  auto body = c.ReadBody(Context::kMaxFormBody);
  if (!body || body->empty()) return std::nullopt;
  nlohmann::json doc = nlohmann::json::parse(*body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  CreateFields f;
  const std::pair<const char*, std::string*> members[] = {
      {"name", &f.name},   {"display_name", &f.display_name},   {"server", &f.server},
      {"state", &f.state}, {"alliance_name", &f.alliance_name}, {"season", &f.season}};
  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string key = common::ToLower(it.key());
    for (const auto& [name, target] : members) {
      if (key != name) continue;
      if (it->is_null()) continue;
      if (!it->is_string()) return std::nullopt;
      *target = it->get<std::string>();
    }
  }
  return f;
}

// A sent value of UpdateDatabase: the form's when the form has the key, else the query's.
std::optional<std::string> SentValue(Context& c, std::string_view key) {
  if (auto v = PostFormValue(c, key)) return v;
  return c.GetQuery(key);
}

}  // namespace

Caller CallerOf(const Context& c) {
  Caller caller;
  if (const uint64_t* id = c.GetAs<uint64_t>(middleware::kCtxUserID)) caller.id = *id;
  if (const std::string* role = c.GetAs<std::string>(middleware::kCtxRole)) {
    caller.is_admin = *role == middleware::kRoleAdmin;
  }
  return caller;
}

std::string firstNonEmpty(Context& c, const std::string& key) {
  for (const auto& v : {PostFormValue(c, key), c.GetQuery(key)}) {
    if (v && !common::TrimSpace(*v).empty()) return *v;
  }
  return "";
}

void ListDatabases(Context& c) {
  const Caller caller = CallerOf(c);
  const int64_t page = Atoi(c.GetQuery("page").value_or("1"));
  const int64_t page_size = Atoi(c.GetQuery("page_size").value_or("20"));
  const std::string season = common::TrimSpace(c.Query("season"));
  const std::string server = common::TrimSpace(c.Query("server"));
  LOGF("[ListDatabases] 用户ID: {}, 是否管理员: {}, 分页: {}/{} season={} server={}", caller.id, caller.is_admin, page,
       page_size, common::Quote(season), common::Quote(server));

  auto result = database::ListGameDatabases(page, page_size, caller.id, caller.is_admin);
  if (!result) {
    LOGF("[ListDatabases] 查询失败: {}", result.error().message());
    Response{500, "获取数据库列表失败: " + result.error().message(), nullptr}.Error(c);
    return;
  }
  ordered_json list = ordered_json::array();
  int64_t total = result->total;
  if (season.empty() && server.empty()) {
    for (const auto& m : result->list) list.push_back(ordered_json(m));
  } else {
    // Only the fetched page is filtered.
    for (const auto& m : result->list) {
      if (!season.empty() && !database::SameSeason(TextOf(m, "season"), season)) continue;
      if (!server.empty()) {
        std::string s = TextOf(m, "server");
        if (common::TrimSpace(s).empty()) s = TextOf(m, "server_name");
        if (common::TrimSpace(s) != server) continue;
      }
      list.push_back(ordered_json(m));
    }
    total = static_cast<int64_t>(list.size());
  }
  LOGF("[ListDatabases] 查询成功, 返回 {} 条记录, 总数: {}", list.size(), total);
  ordered_json data;
  data["list"] = std::move(list);
  data["total"] = total;
  Response{200, "ok", std::move(data)}.Success(c);
}

void ListDatabaseSeasons(Context& c) {
  const Caller caller = CallerOf(c);
  auto seasons = database::ListSeasons(caller.id, caller.is_admin);
  if (!seasons) {
    Response{500, "获取赛季列表失败", nullptr}.Error(c);
    return;
  }
  std::string season, server, alliance;
  const uint64_t* db_id = c.GetAs<uint64_t>(middleware::kCtxDBID);
  if (db_id && *db_id != 0) {
    if (auto rec = database::GetGameDatabaseByID(*db_id)) {
      season = TextOf(*rec, "season");
      server = TextOf(*rec, "server");
      alliance = TextOf(*rec, "alliance_name");
    }
  }
  ordered_json data;
  data["seasons"] = ordered_json::array();
  for (const auto& s : *seasons) data["seasons"].push_back(s);
  data["current_season"] = season;
  data["current_server"] = server;
  data["current_alliance"] = alliance;
  Response{200, "ok", std::move(data)}.Success(c);
}

void GetDatabaseInfo(Context& c) {
  uint64_t id = 0;
  if (!PathID(c, &id)) return;
  auto rec = database::GetGameDatabaseByID(id);
  if (!rec) {
    Response{500, "获取详情失败", nullptr}.Error(c);
    return;
  }
  ordered_json stats;
  stats["team_user_count"] = 0;
  stats["task_count"] = 0;
  stats["report_count"] = 0;
  stats["battle_report_count"] = 0;
  if (auto db = database::GetGameDB(TextOf(*rec, "name"))) {
    sql::Executor& ex = **db;
    if (auto n = orm::Count<model::TeamUser>(ex)) stats["team_user_count"] = *n;
    if (auto n = orm::Count<model::Task>(ex)) stats["task_count"] = *n;
    if (auto n = orm::Count<model::Report>(ex)) stats["report_count"] = *n;
    if (auto n = orm::Count<model::BattleReport>(ex)) stats["battle_report_count"] = *n;
  }
  ordered_json data;
  data["database"] = ordered_json(*rec);
  data["stats"] = std::move(stats);
  Response{200, "ok", std::move(data)}.Success(c);
}

void CreateDatabase(Context& c) {
  CreateFields f{firstNonEmpty(c, "name"),  firstNonEmpty(c, "display_name"),  firstNonEmpty(c, "server"),
                 firstNonEmpty(c, "state"), firstNonEmpty(c, "alliance_name"), firstNonEmpty(c, "season")};
  if (auto body = CreateBody(c)) {
    for (auto [field, from] :
         {std::pair{&f.name, &body->name}, std::pair{&f.display_name, &body->display_name},
          std::pair{&f.server, &body->server}, std::pair{&f.state, &body->state},
          std::pair{&f.alliance_name, &body->alliance_name}, std::pair{&f.season, &body->season}}) {
      if (field->empty()) *field = *from;
    }
  }
  for (std::string* v : {&f.name, &f.display_name, &f.server, &f.state, &f.alliance_name, &f.season}) {
    *v = common::TrimSpace(*v);
  }
  if (f.name.empty() && f.display_name.empty() && f.server.empty() && f.alliance_name.empty() && f.season.empty()) {
    Response{400, "请至少填写名称、显示名、区服、赛季或同盟之一", nullptr}.Error(c);
    return;
  }
  const Caller caller = CallerOf(c);
  if (caller.id == 0) {
    Response{401, "请先登录后再创建数据库", nullptr}.Error(c);
    return;
  }
  auto rec =
      database::CreateGameDatabase(f.name, f.display_name, f.server, f.state, f.alliance_name, f.season, caller.id);
  if (!rec) {
    Response{500, "创建失败: " + rec.error().message(), nullptr}.Error(c);
    return;
  }
  Response{200, "创建成功", orm::ToJSON(*rec)}.Success(c);
}

void AutoGenerateDatabase(Context& c) { CreateDatabase(c); }

void ClaimDatabase(Context& c) {
  uint64_t id = 0;
  if (!PathID(c, &id)) return;
  const Caller caller = CallerOf(c);
  if (auto st = database::ClaimDatabase(id, caller.id, caller.is_admin); !st) {
    Response{500, "认领失败: " + st.error().message(), nullptr}.Error(c);
    return;
  }
  Response{200, "认领成功", nullptr}.Success(c);
}

void ReleaseDatabase(Context& c) {
  uint64_t id = 0;
  if (!PathID(c, &id)) return;
  const Caller caller = CallerOf(c);
  if (auto st = database::ReleaseDatabase(id, caller.id, caller.is_admin); !st) {
    Response{500, "释放失败: " + st.error().message(), nullptr}.Error(c);
    return;
  }
  Response{200, "释放成功", nullptr}.Success(c);
}

void UpdateDatabase(Context& c) {
  uint64_t id = 0;
  if (!PathID(c, &id)) return;
  const std::string display_name = firstNonEmpty(c, "display_name");
  const std::string server = firstNonEmpty(c, "server");
  const std::string state = firstNonEmpty(c, "state");
  const std::string alliance_name = firstNonEmpty(c, "alliance_name");
  const auto season = SentValue(c, "season");
  const auto bind_ip = SentValue(c, "bind_ip");
  const auto priority = SentValue(c, "priority");
  const Caller caller = CallerOf(c);
  auto st = database::UpdateGameDatabase(id, display_name, server, state, alliance_name, season.value_or(""),
                                         bind_ip.value_or(""), priority ? Atoi(*priority) : 0, season.has_value(),
                                         bind_ip.has_value(), priority.has_value(), caller.id, caller.is_admin);
  if (!st) {
    Response{500, "更新失败: " + st.error().message(), nullptr}.Error(c);
    return;
  }
  auto rec = database::GetGameDatabaseByID(id);
  Response{200, "更新成功", rec ? ordered_json(*rec) : ordered_json(nullptr)}.Success(c);
}

void DeleteDatabase(Context& c) {
  uint64_t id = 0;
  if (!PathID(c, &id)) return;
  const Caller caller = CallerOf(c);
  if (auto st = database::DeleteGameDatabase(id, caller.id, caller.is_admin); !st) {
    Response{500, "删除失败: " + st.error().message(), nullptr}.Error(c);
    return;
  }
  Response{200, "删除成功", nullptr}.Success(c);
}

}  // namespace http::handle
