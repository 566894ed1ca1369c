#include "http/handle/setup.h"

#include <Poco/Net/IPAddress.h>

#include <map>
#include <optional>
#include <utility>

#include "common/strings.h"
#include "database/system_db.h"
#include "http/handle/routes.h"
#include "http/middleware/auth.h"
#include "http/middleware/session.h"
#include "http/response.h"
#include "service/system_setup.h"

namespace http::handle::setup {
namespace {
// The running settings and the state of the system database, never the password.
void GetSystemDBSetup(Context& c);
// Tests the settings (test_only) or switches the system database to them. Open without sign-in only to a
// loopback client while the system database is not ready or holds no user; otherwise only to a signed-in
// administrator.
void SaveSystemDBSetup(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  // Open: the page must work before anyone can sign in; the POST handler guards itself.
  g.open.GET("setup/database", GetSystemDBSetup);
  g.open.POST("setup/database", SaveSystemDBSetup);
}

namespace {
using namespace http::middleware;

// Cap of the setup request's body; the page sends a few short fields.
constexpr size_t kMaxSetupBody = size_t{1} << 20;
constexpr const char* kDefaultLocalSystemDBPath = "data/local/system.db";
constexpr int64_t kDefaultCloudPort = 3306;

void BadRequest(Context& c, std::string message) { Response{400, std::move(message), nullptr}.Error(c); }

bool IsSQLiteDriverName(std::string_view driver) {
  const std::string d = common::ToLower(common::TrimSpace(driver));
  return d == "sqlite" || d == "sqlite3" || d == "local";
}

// A JSON member of the wrong type stays empty; the others are still read.
void ReadJSONBody(const std::string& text, systemDBSetupBody& body) {
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return;
  auto text_member = [&j](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) out = it->get<std::string>();
  };
  text_member("mode", body.Mode);
  text_member("driver", body.Driver);
  text_member("host", body.Host);
  text_member("user", body.User);
  text_member("password", body.Password);
  text_member("name", body.Name);
  text_member("path", body.Path);
  if (auto it = j.find("port"); it != j.end()) {
    if (it->is_number_integer() && !it->is_number_unsigned()) {
      body.Port = it->get<int64_t>();
    } else if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
      body.Port = static_cast<int64_t>(it->get<uint64_t>());
    }
  }
  if (auto it = j.find("test_only"); it != j.end() && it->is_boolean()) body.TestOnly = it->get<bool>();
}

nlohmann::ordered_json StatusData(const database::SystemDBStatus& s) {
  nlohmann::ordered_json d;
  d["mode"] = s.Mode;
  d["driver"] = s.Driver;
  d["ready"] = s.Ready;
  d["message"] = s.Message;
  d["host"] = s.Host;
  d["port"] = s.Port;
  d["user"] = s.User;
  d["name"] = s.Name;
  d["path"] = s.Path;
  return d;
}

nlohmann::ordered_json TestedData(const config::DatabaseConfig& cfg) {
  nlohmann::ordered_json d;
  d["mode"] = IsSQLiteDriverName(cfg.Driver) ? "local" : "cloud";
  d["driver"] = cfg.Driver;
  d["host"] = cfg.Host;
  d["port"] = cfg.Port;
  d["user"] = cfg.User;
  d["name"] = cfg.Name;
  d["path"] = cfg.Path;
  return d;
}

// Setup changes where every account lives: only a loopback client may do it before there is an account.
bool SetupAllowed(Context& c) {
  if (service::SystemDBAwaitingSetup() && IsLoopbackAddress(c.ClientIP())) return true;
  const std::optional<AuthUser> user = SignedInUser(c);
  if (!user) return false;
  if (user->Role != kRoleAdmin) {
    Response{403, "需要管理员权限", nullptr}.ErrorWithHTTP(c);
    c.Abort();
    return false;
  }
  return true;
}

struct SessionIdentityBefore {
  uint64_t user_id = 0;
  std::optional<std::string> username;
};

SessionIdentityBefore IdentityOf(const SessionValues& values) {
  SessionIdentityBefore out;
  out.user_id = SessionUint(values, kSessionUserID);
  if (auto it = values.find(kSessionUsername); it != values.end()) {
    if (const auto* name = std::get_if<std::string>(&it->second)) out.username = *name;
  }
  return out;
}

std::map<std::string, SessionIdentityBefore> SessionIdentities() {
  std::map<std::string, SessionIdentityBefore> out;
  for (const auto& [id, values] : SnapshotSessions()) out.emplace(id, IdentityOf(values));
  return out;
}

// User ids of the new database may belong to other people: a session stays only when its user id there has the
// same username. The identity is taken from before the switch, since a request during the switch may rewrite it.
void DropSessionsOfOtherUsers(const sql::DBPtr& sys, const std::map<std::string, SessionIdentityBefore>& before) {
  std::map<uint64_t, std::optional<std::string>> names;  // user id -> username in the new database
  for (const auto& [id, values] : SnapshotSessions()) {
    auto it = before.find(id);
    const SessionIdentityBefore who = it != before.end() ? it->second : IdentityOf(values);
    bool keep = false;
    if (who.user_id != 0 && who.username) {
      auto cached = names.find(who.user_id);
      if (cached == names.end()) {
        cached = names.emplace(who.user_id, service::UsernameOfUser(*sys, who.user_id)).first;
      }
      keep = cached->second && *cached->second == *who.username;
    }
    if (!keep) DeleteSession(id);
  }
}

// The trimmed form field of a url-encoded body when not empty, else the trimmed query parameter.
std::string firstFormOrQuery(Context& c, std::string_view key) {
  std::string form = common::TrimSpace(c.PostForm(key));
  if (!form.empty()) return form;
  return common::TrimSpace(c.Query(key));
}

// The JSON body, then form fields and query parameters for what it left empty. Fails only on an oversized body.
common::Result<systemDBSetupBody> parseSystemDBSetup(Context& c) {
  systemDBSetupBody body;
  auto raw = c.ReadBody(kMaxSetupBody);
  if (!raw) return common::Fail("请求体过大或无法读取");
  ReadJSONBody(*raw, body);
  const std::pair<const char*, std::string*> texts[] = {
      {"mode", &body.Mode},         {"driver", &body.Driver}, {"host", &body.Host}, {"user", &body.User},
      {"password", &body.Password}, {"name", &body.Name},     {"path", &body.Path},
  };
  for (const auto& [key, member] : texts) {
    if (member->empty()) *member = firstFormOrQuery(c, key);
  }
  if (body.Port == 0) {
    int64_t port = 0;
    if (const std::string raw_port = firstFormOrQuery(c, "port"); !raw_port.empty() && ParseInt(raw_port, port)) {
      body.Port = port;
    }
  }
  if (!body.TestOnly) {
    const std::string raw_test = common::ToLower(firstFormOrQuery(c, "test_only"));
    body.TestOnly = raw_test == "1" || raw_test == "true";
  }
  return body;
}

// Fails when a text setting holds CR, LF or NUL, which would add lines to the env file.
common::Status checkSetupText(const systemDBSetupBody& body) {
  static const std::string kForbidden("\r\n\0", 3);
  for (const std::string* v :
       {&body.Mode, &body.Driver, &body.Host, &body.User, &body.Password, &body.Name, &body.Path}) {
    if (v->find_first_of(kForbidden) != std::string::npos) return common::Fail("数据库配置不能包含换行符或空字符");
  }
  return common::Ok();
}

void GetSystemDBSetup(Context& c) { Response{200, "", StatusData(database::GetSystemDBStatus())}.Success(c); }

void SaveSystemDBSetup(Context& c) {
  if (!SetupAllowed(c)) return;
  auto body = parseSystemDBSetup(c);
  if (!body) return BadRequest(c, body.error().message());
  if (auto st = checkSetupText(*body); !st) return BadRequest(c, st.error().message());
  const auto app = config::AppConfig();
  auto cfg = buildDatabaseConfig(*body, app ? app->Database : config::DatabaseConfig{});
  if (!cfg) return BadRequest(c, cfg.error().message());

  if (body->TestOnly) {
    if (auto st = database::TestSystemDBConfig(*cfg); !st)
      return BadRequest(c, "连接测试失败: " + st.error().message());
    Response{200, "连接测试成功", TestedData(*cfg)}.Success(c);
    return;
  }

  const sql::DBPtr old_db = database::SystemDB();
  const auto identities = SessionIdentities();
  auto st = database::ReinitSystemDB(*cfg);
  // Also after a failed migration the new database is the one in use.
  if (const sql::DBPtr new_db = database::SystemDB(); new_db && new_db != old_db) {
    DropSessionsOfOtherUsers(new_db, identities);
  }
  if (!st) return BadRequest(c, st.error().message());
  Response{200, "数据库配置已保存并切换", StatusData(database::GetSystemDBStatus())}.Success(c);
}

}  // namespace

bool IsLoopbackAddress(std::string_view ip) {
  Poco::Net::IPAddress addr;
  if (!Poco::Net::IPAddress::tryParse(std::string(ip), addr)) return false;
  return addr.isLoopback();
}

common::Result<config::DatabaseConfig> buildDatabaseConfig(const systemDBSetupBody& body,
                                                           const config::DatabaseConfig& running) {
  std::string mode = common::ToLower(common::TrimSpace(body.Mode));
  if (mode.empty()) mode = common::ToLower(common::TrimSpace(body.Driver)) == "mysql" ? "cloud" : "local";
  config::DatabaseConfig cfg = running;

  if (mode == "local" || mode == "sqlite" || mode == "sqlite3") {
    cfg.Driver = "sqlite";
    if (std::string path = common::TrimSpace(body.Path); !path.empty()) cfg.Path = std::move(path);
    if (common::TrimSpace(cfg.Path).empty()) cfg.Path = kDefaultLocalSystemDBPath;
    return cfg;
  }
  if (mode != "cloud" && mode != "mysql") return common::Fail("mode 仅支持 local 或 cloud");

  cfg.Driver = "mysql";
  const std::string host = common::TrimSpace(body.Host);
  const std::string user = common::TrimSpace(body.User);
  const std::string name = common::TrimSpace(body.Name);
  if (!host.empty()) cfg.Host = host;
  if (!user.empty()) cfg.User = user;
  if (!name.empty()) cfg.Name = name;
  if (body.Port > 0) cfg.Port = body.Port;
  if (cfg.Port < 1) cfg.Port = kDefaultCloudPort;
  // A form that leaves every cloud field blank keeps the stored password; one that sets any of them sets it too.
  const bool any_cloud_setting = !host.empty() || !user.empty() || !name.empty() || body.Port > 0;
  if (!body.Password.empty() || any_cloud_setting) cfg.Password = body.Password;
  if (common::TrimSpace(cfg.Host).empty()) return common::Fail("请填写云数据库主机");
  if (common::TrimSpace(cfg.User).empty()) return common::Fail("请填写云数据库用户名");
  if (common::TrimSpace(cfg.Name).empty()) return common::Fail("请填写云数据库库名");
  return cfg;
}

}  // namespace http::handle::setup
