#include "http/handle/setup.h"

#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetworkInterface.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "common/env.h"
#include "config/config.h"
#include "database/system_db.h"
#include "fixtures/db_backends.h"
#include "fixtures/http_client.h"
#include "fixtures/signed_in.h"
#include "fixtures/temp_dir.h"
#include "http/middleware/auth.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/server.h"
#include "service/runtime_log.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;
using testdb::Backend;
using namespace http::middleware;

const char* kEnvKeys[] = {"DB_DRIVER", "DB_PATH", "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME"};
constexpr const char* kEnvFileText = "# test env\nSERVER_PORT=9527\n";

// The setup routes over the real router. The running system database is always SQLite; the parameter is the
// backend of the settings the tests try and switch to. Runs in a folder of its own, which holds the env file.
class SetupRoutesTest : public ::testing::TestWithParam<Backend> {
 protected:
  static void SetUpTestSuite() {
    testhttp::EnsureRuntimeLog();
    server_ = new testhttp::ServerFixture(http::NewRouter());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    for (const char* k : kEnvKeys) {
      if (auto v = common::env::Lookup(k)) {
        env_.Set(k, *v);
      } else {
        env_.Unset(k);
      }
    }
    cwd_ = std::make_unique<fixtures::ScopedCwd>(dir_.path());
    fixtures::WriteFile(".env", kEnvFileText);
    if (IsMySQL()) {
      std::string why;
      if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
    }
    auto cfg = std::make_shared<config::Config>();
    cfg->Server.Port = "9527";
    cfg->Database.Driver = "sqlite";
    cfg->Database.Path = dir_.Join("sys/system.db");
    cfg->Database.Password = "running-secret";
    config::SetAppConfig(cfg);
    auto db = database::openSQLiteDB(cfg->Database.Path);
    ASSERT_TRUE(db) << db.error().message();
    sys_ = *db;
    ASSERT_TRUE(database::MigrateSystemDB(*sys_));
    database::SetSystemDB(sys_);
    InstallDatabaseAccessBackend();
  }

  void TearDown() override {
    SetAccessBackend(nullptr);
    database::ResetGameDBPool();
    if (auto db = database::SystemDB()) db->Close();
    if (sys_) sys_->Close();
    database::SetSystemDB(nullptr);
    config::SetAppConfig(nullptr);
    for (const auto& s : schemas_) testdb::DropSchema(s);
    cwd_.reset();
  }

  bool IsMySQL() const { return GetParam() == Backend::kMySQL; }

  // A fresh target of the backend under test with the given users (id, username) already in it.
  json Target(const std::vector<std::pair<uint64_t, std::string>>& users = {}) {
    sql::DBPtr db;
    json body;
    if (IsMySQL()) {
      const std::string schema = testdb::UniqueSchemaName("setup");
      EXPECT_TRUE(testdb::CreateSchema(schema));
      schemas_.push_back(schema);
      const config::DatabaseConfig c = testdb::MySQLRootConfig(schema);
      body = {{"mode", "cloud"}, {"host", c.Host},         {"port", c.Port},
              {"user", c.User},  {"password", c.Password}, {"name", schema}};
      if (!users.empty()) db = *database::openMySQLDB(c, schema);
    } else {
      const std::string path = dir_.Join("target" + std::to_string(targets_++) + "/system.db");
      body = {{"mode", "local"}, {"path", path}};
      if (!users.empty()) db = *database::openSQLiteDB(path);
    }
    if (db) {
      EXPECT_TRUE(database::MigrateSystemDB(*db));
      for (const auto& [id, name] : users) testhttp::InsertUser(*db, id, name, "admin");
      db->Close();
    }
    return body;
  }
  // Settings of the backend under test that fail their connection test.
  json FailingTarget() {
    if (IsMySQL()) {
      const config::DatabaseConfig c = testdb::MySQLRootConfig("rezo_no_such_schema");
      return {{"mode", "cloud"},
              {"host", c.Host},
              {"port", c.Port},
              {"user", c.User},
              {"password", c.Password + "-wrong"},
              {"name", "rezo_no_such_schema"}};
    }
    fixtures::WriteFile(dir_.Join("plain-file"), "x");
    return {{"mode", "local"}, {"path", dir_.Join("plain-file/sub/system.db")}};
  }

  testhttp::Reply Post(const json& body, const std::string& sid = "", const std::string& query = "") {
    return testhttp::Fetch(server_->port(), "POST", "/v1/setup/database" + query,
                           sid.empty() ? testhttp::Headers{} : testhttp::Headers{{"X-Session-ID", sid}},
                           body.is_null() ? "" : body.dump(), "application/json");
  }
  testhttp::Reply Get() { return testhttp::Fetch(server_->port(), "GET", "/v1/setup/database"); }
  static json Body(const testhttp::Reply& r) { return json::parse(r.body); }
  // The running system as the switch would change it.
  void ExpectNothingChanged() {
    EXPECT_EQ(database::SystemDB(), sys_);
    EXPECT_FALSE(sys_->IsClosed());
    EXPECT_EQ(fixtures::ReadFile(".env"), kEnvFileText);
    EXPECT_EQ(config::AppConfig()->Database.Path, dir_.Join("sys/system.db"));
    EXPECT_EQ(config::AppConfig()->Database.Driver, "sqlite");
  }

  static testhttp::ServerFixture* server_;
  fixtures::ScopedEnv env_;
  fixtures::TempDir dir_;
  std::unique_ptr<fixtures::ScopedCwd> cwd_;
  sql::DBPtr sys_;
  std::vector<std::string> schemas_;
  int targets_ = 0;
  testhttp::Sessions sessions_;
};
testhttp::ServerFixture* SetupRoutesTest::server_ = nullptr;

TEST_P(SetupRoutesTest, GetShowsTheRunningSettingsButNeverThePassword) {
  testhttp::InsertUser(*sys_, 1, "boss", "admin");  // open also once accounts exist
  auto r = Get();
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.find("running-secret"), std::string::npos);
  const auto body = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(body["message"], "ok");
  std::vector<std::string> keys;
  for (auto it = body["data"].begin(); it != body["data"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"mode", "driver", "ready", "message", "host", "port", "user", "name", "path"}));
  EXPECT_EQ(body["data"]["mode"], "local");
  EXPECT_EQ(body["data"]["driver"], "sqlite");
  EXPECT_EQ(body["data"]["ready"], true);
  EXPECT_EQ(body["data"]["message"], "已连接");
  EXPECT_EQ(body["data"]["path"], dir_.Join("sys/system.db"));

  database::SetSystemDB(nullptr);
  const json down = Body(Get())["data"];
  EXPECT_EQ(down["ready"], false);
  EXPECT_EQ(down["message"], "系统数据库未初始化");
}

TEST_P(SetupRoutesTest, TestOnlyTriesTheSettingsAndChangesNothing) {
  json body = Target();
  body["test_only"] = true;
  auto r = Post(body);
  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = Body(r);
  EXPECT_EQ(reply["message"], "连接测试成功");
  const json& d = reply["data"];
  EXPECT_FALSE(d.contains("ready"));
  EXPECT_FALSE(d.contains("message"));
  EXPECT_FALSE(d.contains("password"));
  if (IsMySQL()) {
    EXPECT_EQ(d["mode"], "cloud");
    EXPECT_EQ(d["driver"], "mysql");
    EXPECT_EQ(d["name"], body["name"]);
    EXPECT_EQ(d["port"], body["port"]);
    EXPECT_EQ(d["path"], dir_.Join("sys/system.db"));  // the path stays the running one
  } else {
    EXPECT_EQ(d["mode"], "local");
    EXPECT_EQ(d["driver"], "sqlite");
    EXPECT_EQ(d["path"], body["path"]);
    EXPECT_TRUE(fs::exists(body["path"].get<std::string>()));  // a tested file and its folder are created
  }
  ExpectNothingChanged();

  json failing = FailingTarget();
  failing["test_only"] = true;
  auto bad = Post(failing);
  EXPECT_EQ(bad.status, 400);
  const std::string message = Body(bad)["message"];
  EXPECT_EQ(message.rfind("连接测试失败: ", 0), 0u) << message;
  EXPECT_GT(message.size(), std::string("连接测试失败: ").size());
  if (!IsMySQL()) {
    EXPECT_EQ(message.rfind("连接测试失败: failed to create SQLite database directory: ", 0), 0u);
  }
  ExpectNothingChanged();
}

TEST_P(SetupRoutesTest, FormAndQueryFillWhatTheJSONBodyLeavesEmpty) {
  if (IsMySQL()) {
    // port=abc leaves the port 0, so the running port stays, 3306 when it is below 1.
    if (testdb::MySQLRoot().port != 3306) GTEST_SKIP() << "needs the test server on the default port 3306";
    json body = Target();
    const std::string host = body["host"], user = body["user"], password = body["password"], name = body["name"];
    auto r = testhttp::Fetch(
        server_->port(), "POST",
        "/v1/setup/database?port=abc&test_only=TRUE&mode=MySQL&host=" + host + "&user=" + user + "&name=" + name, {},
        "password=" + password, "application/x-www-form-urlencoded");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["data"]["port"], 3306);
    EXPECT_EQ(Body(r)["data"]["mode"], "cloud");
    return;
  }
  struct Case {
    std::string name;
    std::string query;
    std::string body;
    std::string content_type;
    std::string want_path;
  };
  const std::string a = dir_.Join("a/system.db"), b = dir_.Join("b/system.db"), c = dir_.Join("c/system.db");
  const std::vector<Case> cases = {
      {"wrong_json_type_falls_back_to_query", "?path=" + a, R"({"path": 5, "test_only": true})", "application/json", a},
      {"json_text_wins_over_query", "?path=" + a, json({{"path", b}, {"test_only", true}}).dump(), "application/json",
       b},
      {"form_fields_trimmed", "?path=" + a, "mode=sqlite3&test_only=1&path=%20" + c + "%20",
       "application/x-www-form-urlencoded", c},
      {"query_only_capital_true", "?test_only=TRUE&path=" + a, "", "", a},
      {"not_json_at_all", "?test_only=true&path=" + b, "{broken", "application/json", b},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = testhttp::Fetch(server_->port(), "POST", "/v1/setup/database" + tc.query, {}, tc.body, tc.content_type);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Body(r)["message"], "连接测试成功");
    EXPECT_EQ(Body(r)["data"]["path"], tc.want_path);
  }
  ExpectNothingChanged();

  auto pg = Post({{"mode", "pg"}});
  EXPECT_EQ(pg.status, 400);
  EXPECT_EQ(Body(pg), json({{"code", 400}, {"message", "mode 仅支持 local 或 cloud"}, {"data", nullptr}}));
  ExpectNothingChanged();
}

TEST_P(SetupRoutesTest, LineBreaksAndNULAreRefusedBeforeAnythingIsTried) {
  const json target = Target();
  const std::string inner = IsMySQL() ? "password" : "path";
  for (const std::string field : {"mode", "driver", "host", "user", "password", "name", "path"}) {
    for (const std::string& bad : std::vector<std::string>{"\r", "\n", std::string(1, '\0')}) {
      SCOPED_TRACE(field + " with byte " + std::to_string(static_cast<int>(bad[0])));
      json body = target;
      body[field] = (body.contains(field) ? body[field].get<std::string>() : std::string("x")) + bad + "DB_X=1";
      for (const bool test_only : {true, false}) {
        body["test_only"] = test_only;
        auto r = Post(body);
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(Body(r)["message"], "数据库配置不能包含换行符或空字符");
      }
    }
  }
  if (!IsMySQL()) {
    EXPECT_FALSE(fs::exists(fs::path(target["path"].get<std::string>()).parent_path()));
  }
  ExpectNothingChanged();
  // A query parameter is a setting too.
  auto r = Post(json::object(), "", "?path=" + dir_.Join("q") + "%0A.db&test_only=1");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Body(r)["message"], "数据库配置不能包含换行符或空字符");
}

TEST_P(SetupRoutesTest, SavingNeedsAnAdministratorOnceAccountsExist) {
  json probe = Target();
  probe["test_only"] = true;

  // No account yet: a loopback client may set the system up, also while the system database is missing.
  EXPECT_EQ(Post(probe).status, 200);
  database::SetSystemDB(nullptr);
  EXPECT_EQ(Post(probe).status, 200);
  database::SetSystemDB(sys_);

  testhttp::InsertUser(*sys_, 1, "boss", "admin");
  testhttp::InsertUser(*sys_, 2, "member", "user");
  testhttp::InsertUser(*sys_, 3, "former", "admin", 0);
  const std::string admin = sessions_.SignIn(1, "boss");
  const std::string member = sessions_.SignIn(2, "member");
  const std::string disabled = sessions_.SignIn(3, "former");
  const std::string unknown = sessions_.SignIn(9, "ghost");
  struct Case {
    std::string name;
    std::string sid;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"anonymous", "", 401, "请先登录"},
      {"member", member, 403, "需要管理员权限"},
      {"disabled_admin", disabled, 403, "账号已被禁用"},
      {"unknown_user", unknown, 401, "账号不存在或登录已失效"},
      {"admin", admin, 200, "连接测试成功"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Post(probe, tc.sid);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(Body(r)["message"], tc.message);
  }
  // The failed-request log line never shows a password given in the query.
  const std::string secret = "leak-" + generateSessionID();
  EXPECT_EQ(Post(probe, "", "?password=" + secret).status, 401);
  EXPECT_TRUE(service::GetRuntimeLogs(2000, secret).empty());
  EXPECT_FALSE(service::GetRuntimeLogs(2000, "full_path=/v1/setup/database").empty());
  // A refused request never reaches the settings: a bad body is not even read.
  EXPECT_EQ(Body(Post({{"mode", "pg"}}))["message"], "请先登录");
  EXPECT_EQ(Get().status, 200);
  ExpectNothingChanged();
}

// The first IPv4 address of this host that is not loopback, or empty.
std::string NonLoopbackAddress() {
  try {
    for (const auto& nif : Poco::Net::NetworkInterface::list()) {
      const Poco::Net::IPAddress& a = nif.address();
      if (a.family() == Poco::Net::IPAddress::IPv4 && !a.isLoopback() && !a.isWildcard()) return a.toString();
    }
  } catch (const Poco::Exception&) {
  }
  return "";
}

TEST_P(SetupRoutesTest, BeforeAccountsExistOnlyLoopbackClientsMaySave) {
  const std::string host = NonLoopbackAddress();
  if (host.empty()) GTEST_SKIP() << "this host has no non-loopback IPv4 address to call from";
  json probe = Target();
  probe["test_only"] = true;
  Poco::Net::HTTPClientSession session(host, server_->port());
  session.setTimeout(Poco::Timespan(10, 0));
  Poco::Net::HTTPRequest req("POST", "/v1/setup/database", Poco::Net::HTTPMessage::HTTP_1_1);
  const std::string text = probe.dump();
  req.setContentType("application/json");
  req.setContentLength(text.size());
  session.sendRequest(req) << text;
  Poco::Net::HTTPResponse resp;
  std::istream& in = session.receiveResponse(resp);
  std::ostringstream got;
  Poco::StreamCopier::copyStream(in, got);
  EXPECT_EQ(resp.getStatus(), 401);
  EXPECT_EQ(json::parse(got.str())["message"], "请先登录");
  EXPECT_TRUE(http::handle::setup::IsLoopbackAddress("127.0.0.9"));
  EXPECT_TRUE(http::handle::setup::IsLoopbackAddress("::1"));
  EXPECT_FALSE(http::handle::setup::IsLoopbackAddress(host));
  EXPECT_FALSE(http::handle::setup::IsLoopbackAddress(""));
}

TEST_P(SetupRoutesTest, LiveSwitchKeepsOnlySessionsWhoseUserIsInTheNewDatabase) {
  testhttp::InsertUser(*sys_, 1, "boss", "admin");
  testhttp::InsertUser(*sys_, 2, "member", "user");
  testhttp::InsertUser(*sys_, 3, "gone", "user");
  const json target = Target({{1, "boss"}, {2, "someone-else"}});
  const std::string admin = sessions_.SignIn(1, "boss");
  const std::string same_id_other_name = sessions_.SignIn(2, "member");
  const std::string missing = sessions_.SignIn(3, "gone");
  const std::string no_user = generateSessionID();
  SetSession(no_user, {{kSessionDatabaseID, uint64_t{4}}, {kSessionDatabaseBound, true}});

  auto r = Post(target, admin);
  ASSERT_EQ(r.status, 200) << r.body;
  const json reply = Body(r);
  EXPECT_EQ(reply["message"], "数据库配置已保存并切换");
  EXPECT_EQ(reply["data"]["ready"], true);
  EXPECT_EQ(reply["data"]["message"], "已连接");
  EXPECT_FALSE(reply["data"].contains("password"));

  ASSERT_NE(database::SystemDB(), nullptr);
  EXPECT_NE(database::SystemDB(), sys_);
  EXPECT_TRUE(sys_->IsClosed());
  const std::string env = fixtures::ReadFile(".env");
  EXPECT_EQ(env.rfind(kEnvFileText, 0), 0u) << env;  // the other lines stay
  if (IsMySQL()) {
    EXPECT_EQ(reply["data"]["mode"], "cloud");
    EXPECT_EQ(reply["data"]["driver"], "mysql");
    EXPECT_EQ(reply["data"]["name"], target["name"]);
    EXPECT_NE(env.find("DB_DRIVER=mysql\n"), std::string::npos);
    EXPECT_NE(env.find("DB_NAME=" + target["name"].get<std::string>() + "\n"), std::string::npos);
    EXPECT_EQ(common::env::Get("DB_NAME"), target["name"]);
    EXPECT_TRUE(database::SystemDB()->IsMySQL());
  } else {
    EXPECT_EQ(reply["data"]["mode"], "local");
    EXPECT_EQ(reply["data"]["path"], target["path"]);
    EXPECT_NE(env.find("DB_DRIVER=sqlite\n"), std::string::npos);
    EXPECT_NE(env.find("DB_PATH=" + target["path"].get<std::string>() + "\n"), std::string::npos);
    EXPECT_EQ(common::env::Get("DB_PATH"), target["path"]);
    EXPECT_EQ(config::AppConfig()->Database.Path, target["path"]);
  }

  EXPECT_TRUE(GetSessionData(admin));
  EXPECT_FALSE(GetSessionData(same_id_other_name));
  EXPECT_FALSE(GetSessionData(missing));
  EXPECT_FALSE(GetSessionData(no_user));
  // The kept session signs in against the new database.
  auto logs = testhttp::Fetch(server_->port(), "GET", "/v1/logs?limit=1", {{"X-Session-ID", admin}});
  EXPECT_EQ(logs.status, 200);
  EXPECT_EQ(Body(Get())["data"]["driver"], IsMySQL() ? "mysql" : "sqlite");
}

TEST_P(SetupRoutesTest, EmptyBodySwitchesToTheRunningSQLiteFileAndKeepsItsSessions) {
  if (IsMySQL()) GTEST_SKIP() << "the running system database is SQLite; this case has no MySQL form";
  testhttp::InsertUser(*sys_, 1, "boss", "admin");
  testhttp::InsertUser(*sys_, 2, "member", "user");
  const std::string admin = sessions_.SignIn(1, "boss");
  const std::string member = sessions_.SignIn(2, "member");
  auto r = Post(json::object(), admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["path"], dir_.Join("sys/system.db"));
  EXPECT_NE(database::SystemDB(), sys_);  // reopened
  EXPECT_TRUE(GetSessionData(admin));
  EXPECT_TRUE(GetSessionData(member));
  EXPECT_NE(fixtures::ReadFile(".env").find("DB_PATH=" + dir_.Join("sys/system.db") + "\n"), std::string::npos);
}

TEST_P(SetupRoutesTest, FailedSwitchesLeaveTheRunningSystemAndItsSessions) {
  testhttp::InsertUser(*sys_, 1, "boss", "admin");
  const std::string admin = sessions_.SignIn(1, "boss");
  const std::string stale = sessions_.SignIn(5, "nobody-here");  // would go after a switch

  // The connection test fails: nothing is written.
  auto bad = Post(FailingTarget(), admin);
  EXPECT_EQ(bad.status, 400);
  const std::string message = Body(bad)["message"];
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find("连接测试失败"), std::string::npos);  // the switch answers the test's own text
  if (!IsMySQL()) {
    EXPECT_EQ(message.rfind("failed to create SQLite database directory: ", 0), 0u) << message;
  }
  ExpectNothingChanged();
  EXPECT_TRUE(GetSessionData(stale));

  // The env file can't be written: the old database stays in use with all the old settings.
  const std::string db_path_before = common::env::Get("DB_PATH");
  fs::remove(".env");
  fs::create_directory(".env");
  auto unwritable = Post(Target(), admin);
  EXPECT_EQ(unwritable.status, 400);
  const std::string why = Body(unwritable)["message"];
  EXPECT_EQ(why.rfind("保存配置失败: ", 0), 0u) << why;
  EXPECT_EQ(database::SystemDB(), sys_);
  EXPECT_FALSE(sys_->IsClosed());
  EXPECT_EQ(config::AppConfig()->Database.Path, dir_.Join("sys/system.db"));
  EXPECT_EQ(config::AppConfig()->Database.Driver, "sqlite");
  EXPECT_EQ(common::env::Get("DB_PATH"), db_path_before);
  EXPECT_TRUE(GetSessionData(stale));
  EXPECT_EQ(testhttp::Fetch(server_->port(), "GET", "/v1/logs?limit=1", {{"X-Session-ID", admin}}).status, 200);
  fs::remove(".env");
}

TEST(BuildDatabaseConfig, TakesTheRequestOverTheRunningBlock) {
  using http::handle::setup::buildDatabaseConfig;
  using http::handle::setup::systemDBSetupBody;
  const config::DatabaseConfig running{"sqlite", "db.example", 3307, "u", "pw", "n", "/run/sys.db"};
  struct Case {
    std::string name;
    systemDBSetupBody body;
    config::DatabaseConfig running;
    config::DatabaseConfig want;
    std::string error;
  };
  auto req = [](auto fill) {
    systemDBSetupBody b;
    fill(b);
    return b;
  };
  auto with = [](config::DatabaseConfig c, auto change) {
    change(c);
    return c;
  };
  const std::vector<Case> cases = {
      {"empty_is_local_with_running_path", {}, running, running, ""},
      {"sqlite3_trimmed_path", req([](auto& b) {
         b.Mode = "sqlite3";
         b.Path = "  /x/y.db ";
       }),
       running, with(running, [](auto& c) { c.Path = "/x/y.db"; }), ""},
      {"local_default_path", req([](auto& b) { b.Mode = "LOCAL"; }), with(running, [](auto& c) { c.Path = " "; }),
       with(running, [](auto& c) { c.Path = "data/local/system.db"; }), ""},
      {"mixed_case_mysql_keeps_everything", req([](auto& b) { b.Mode = "MySQL"; }), running,
       with(running, [](auto& c) { c.Driver = "mysql"; }), ""},
      {"driver_mysql_without_mode", req([](auto& b) { b.Driver = " MYSQL "; }), running,
       with(running, [](auto& c) { c.Driver = "mysql"; }), ""},
      {"cloud_fields_without_password_clear_it", req([](auto& b) {
         b.Mode = "cloud";
         b.Host = " h ";
         b.User = "r";
         b.Name = "s";
       }),
       running, config::DatabaseConfig{"mysql", "h", 3307, "r", "", "s", "/run/sys.db"}, ""},
      {"password_alone_is_taken_untrimmed", req([](auto& b) {
         b.Mode = "cloud";
         b.Password = " p ";
       }),
       running,
       with(running,
            [](auto& c) {
              c.Driver = "mysql";
              c.Password = " p ";
            }),
       ""},
      {"port_alone_clears_the_password", req([](auto& b) {
         b.Mode = "cloud";
         b.Port = 3310;
       }),
       running,
       with(running,
            [](auto& c) {
              c.Driver = "mysql";
              c.Port = 3310;
              c.Password = "";
            }),
       ""},
      {"running_port_below_one", req([](auto& b) {
         b.Mode = "cloud";
         b.Port = -4;
       }),
       with(running, [](auto& c) { c.Port = 0; }),
       with(running,
            [](auto& c) {
              c.Driver = "mysql";
              c.Port = 3306;
            }),
       ""},
      {"no_host",
       req([](auto& b) { b.Mode = "cloud"; }),
       with(running, [](auto& c) { c.Host = " "; }),
       {},
       "请填写云数据库主机"},
      {"no_user",
       req([](auto& b) { b.Mode = "cloud"; }),
       with(running, [](auto& c) { c.User = ""; }),
       {},
       "请填写云数据库用户名"},
      {"no_name",
       req([](auto& b) {
         b.Mode = "cloud";
         b.Host = "h";
       }),
       with(running, [](auto& c) { c.Name = ""; }),
       {},
       "请填写云数据库库名"},
      {"other_mode", req([](auto& b) { b.Mode = "pg"; }), running, {}, "mode 仅支持 local 或 cloud"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = buildDatabaseConfig(tc.body, tc.running);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Driver, tc.want.Driver);
    EXPECT_EQ(got->Host, tc.want.Host);
    EXPECT_EQ(got->Port, tc.want.Port);
    EXPECT_EQ(got->User, tc.want.User);
    EXPECT_EQ(got->Password, tc.want.Password);
    EXPECT_EQ(got->Name, tc.want.Name);
    EXPECT_EQ(got->Path, tc.want.Path);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SetupRoutesTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
