#include "http/middleware/auth.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixtures/fake_access.h"
#include "fixtures/http_client.h"
#include "http/middleware/session.h"
#include "http/response.h"

namespace {

using namespace http::middleware;
using testhttp::FakeBackend;
using testhttp::FakeGameDB;
using testhttp::Fetch;

void Probe(http::Context& c) {
  nlohmann::ordered_json d;
  auto db = GetDB<FakeGameDB>(c);
  d["db"] = db ? db->name : "";
  d["db_id"] = c.GetAs<uint64_t>(kCtxDBID) ? *c.GetAs<uint64_t>(kCtxDBID) : 0;
  d["user_id"] = c.GetAs<uint64_t>(kCtxUserID) ? *c.GetAs<uint64_t>(kCtxUserID) : 0;
  d["role"] = c.GetAs<std::string>(kCtxRole) ? *c.GetAs<std::string>(kCtxRole) : "";
  d["err"] = c.GetAs<std::string>(kCtxDBConnectError) ? *c.GetAs<std::string>(kCtxDBConnectError) : "";
  http::Response{200, "", d}.Success(c);
}

class AccessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = std::make_shared<http::Engine>();
    auto v1 = e->Group("/v1");
    v1.Group("", {ShareDBRequired}).GET("share/probe", Probe);
    v1.Group("", {AuthRequired}).GET("probe", Probe);
    v1.Group("", {AuthRequired}).POST("probe", Probe);
    v1.Group("", {AuthRequired, DBRequired}).GET("probe-db", Probe);
    v1.Group("", {AuthRequired, AdminRequired}).GET("probe-admin", Probe);
    v1.Group("", {AuthRequired, AdminRequired, DBRequired}).GET("probe-admin-db", Probe);
    server_ = new testhttp::ServerFixture(e);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    backend_ = std::make_shared<FakeBackend>();
    backend_->users[1] = {1, "boss", "admin", 1, 0};
    backend_->users[2] = {2, "member", "user", 1, 0};
    backend_->records[3] = {3, "db3"};
    backend_->records[4] = {4, "db4"};
    backend_->records[9] = {9, "db9"};
    backend_->records[12] = {12, "db12"};
    backend_->newest = 9;
    SetAccessBackend(backend_);
  }
  void TearDown() override {
    SetAccessBackend(nullptr);
    for (const auto& id : made_) DeleteSession(id);
  }
  // A signed-in session as the device-login poll stores it.
  std::string Login(uint64_t user_id, SessionValues extra = {}) {
    std::string id = generateSessionID();
    extra[kSessionUserID] = user_id;
    extra.try_emplace(kSessionDatabaseID, uint64_t{0});
    SetSession(id, extra);
    made_.push_back(id);
    return id;
  }
  static testhttp::Reply Get(const std::string& target, const std::string& sid) {
    return Fetch(server_->port(), "GET", target,
                 sid.empty() ? testhttp::Headers{} : testhttp::Headers{{"X-Session-ID", sid}});
  }
  static nlohmann::json Data(const testhttp::Reply& r) { return nlohmann::json::parse(r.body)["data"]; }
  static std::string Message(const testhttp::Reply& r) { return nlohmann::json::parse(r.body)["message"]; }

  static testhttp::ServerFixture* server_;
  std::shared_ptr<FakeBackend> backend_;
  std::vector<std::string> made_;
};
testhttp::ServerFixture* AccessTest::server_ = nullptr;

TEST_F(AccessTest, RefusalsOfTheSignedInChecks) {
  const std::string admin = Login(1);
  const std::string user = Login(2);
  struct Case {
    std::string name;
    std::string target;
    std::string sid;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no_session", "/v1/probe", "", 401, "请先登录"},
      {"unknown_session", "/v1/probe-db", "feed", 401, "请先登录"},
      {"no_session_admin", "/v1/probe-admin", "", 401, "请先登录"},
      {"user_on_admin", "/v1/probe-admin", user, 403, "需要管理员权限"},
      {"user_on_admin_db_before_db_check", "/v1/probe-admin-db", user, 403, "需要管理员权限"},
  };
  backend_->newest.reset();  // nobody gets a database by fallback
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Get(tc.target, tc.sid);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(Message(r), tc.message);
    EXPECT_EQ(nlohmann::json::parse(r.body)["code"], tc.status);
  }
  auto no_db = Get("/v1/probe-admin-db", admin);
  EXPECT_EQ(no_db.status, 400);
  EXPECT_EQ(Message(no_db), "请先选择数据库");
  auto admin_ok = Get("/v1/probe-admin", admin);
  EXPECT_EQ(admin_ok.status, 200);
  EXPECT_EQ(admin_ok.Header("X-User-Role"), "admin");
  EXPECT_EQ(Data(admin_ok)["user_id"], 1);
}

TEST_F(AccessTest, SystemDatabaseStates) {
  const std::string sid = Login(1);
  backend_->ready = false;
  auto r = Get("/v1/probe", sid);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Message(r), "系统数据库不可用");
  SetAccessBackend(nullptr);
  EXPECT_EQ(Get("/v1/probe", sid).status, 503);
  SetAccessBackend(backend_);
  backend_->ready = true;
  backend_->user_lookup_fails = true;
  r = Get("/v1/probe", sid);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Message(r), "系统数据库暂时不可用");
  EXPECT_TRUE(GetSessionData(sid));  // a failed lookup keeps the session
}

TEST_F(AccessTest, DeletedOrDisabledUserLosesTheSession) {
  const std::string gone = Login(77);
  auto r = Get("/v1/probe", gone);
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(Message(r), "账号不存在或登录已失效");
  EXPECT_FALSE(GetSessionData(gone));

  backend_->users[5] = {5, "banned", "user", 0, 0};
  const std::string banned = Login(5);
  r = Get("/v1/probe", banned);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Message(r), "账号已被禁用");
  EXPECT_FALSE(GetSessionData(banned));
  EXPECT_EQ(Get("/v1/probe", banned).status, 401);
}

TEST_F(AccessTest, RoleIsReadFromTheUserRecordEachTime) {
  const std::string sid = Login(1, {{kSessionRole, std::string("admin")}});
  EXPECT_EQ(Get("/v1/probe-admin", sid).status, 200);
  backend_->users[1].Role = "user";
  auto r = Get("/v1/probe-admin", sid);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(std::get<std::string>(GetSessionData(sid)->at(kSessionRole)), "user");
}

TEST_F(AccessTest, GameDatabaseBinding) {
  struct Case {
    std::string name;
    SessionValues session;
    uint64_t user_db;
    std::string query;
    std::set<std::string> disabled;
    bool no_newest;
    std::string want_db;
    std::string want_err;
  };
  const SessionValues cleared = {{kSessionDatabaseBound, true}, {kSessionDatabaseCleared, true}};
  const std::vector<Case> cases = {
      {"fallback_to_newest", {}, 0, "", {}, false, "db9", ""},
      {"none_at_all", {}, 0, "", {}, true, "", ""},
      {"session_choice", {{kSessionDatabaseID, uint64_t{4}}}, 0, "", {}, false, "db4", ""},
      {"query_db_id", {}, 0, "?db_id=3", {}, false, "db3", ""},
      {"user_database_id", {}, 12, "", {}, false, "db12", ""},
      {"non_numeric_query_tries_user_db", {}, 12, "?db_id=abc", {}, false, "db12", ""},
      {"cleared_query_still_works", cleared, 0, "?db_id=3", {}, false, "db3", ""},
      {"cleared_no_fallback", cleared, 0, "", {}, false, "", ""},
      {"bound_to_disabled",
       {{kSessionDatabaseID, uint64_t{4}}, {kSessionDatabaseBound, true}},
       0,
       "",
       {"db4"},
       false,
       "",
       "数据库连接失败(ID=4, name=db4): 数据库已禁用"},
      {"implicit_choice_fails_fallback_opens", {{kSessionDatabaseID, uint64_t{4}}}, 0, "", {"db4"}, false, "db9", ""},
      {"record_missing_explicit",
       {{kSessionDatabaseID, uint64_t{70}}, {kSessionDatabaseBound, true}},
       0,
       "",
       {},
       false,
       "",
       "数据库记录不存在(ID=70)"},
      {"fallback_fails", {}, 0, "", {"db9"}, false, "", "兜底数据库连接也失败(ID=9): 数据库已禁用"},
      {"first_error_kept_when_fallback_fails",
       {{kSessionDatabaseID, uint64_t{70}}},
       0,
       "",
       {"db9"},
       false,
       "",
       "数据库记录不存在(ID=70)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    backend_->users[2].DatabaseID = tc.user_db;
    backend_->disabled = tc.disabled;
    backend_->newest = tc.no_newest ? std::nullopt : std::optional<uint64_t>(9);
    const std::string sid = Login(2, tc.session);
    auto r = Get("/v1/probe" + tc.query, sid);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(Data(r)["db"], tc.want_db);
    EXPECT_EQ(Data(r)["err"], tc.want_err);
    auto db_route = Get("/v1/probe-db" + tc.query, sid);
    if (tc.want_db.empty()) {
      EXPECT_EQ(db_route.status, 400);
      EXPECT_EQ(Message(db_route), tc.want_err.empty() ? "请先选择数据库" : tc.want_err);
    } else {
      EXPECT_EQ(db_route.status, 200);
    }
    // The binding is worked out per request and never written back.
    auto s = GetSessionData(sid);
    EXPECT_EQ(SessionUint(*s, kSessionDatabaseID), SessionUint(tc.session, kSessionDatabaseID));
  }
}

TEST_F(AccessTest, QueryDbIdWinsOverFormField) {
  const std::string sid = Login(2);
  auto post = [&](const std::string& target, const std::string& body) {
    return Fetch(server_->port(), "POST", target, {{"X-Session-ID", sid}}, body, "application/x-www-form-urlencoded");
  };
  EXPECT_EQ(Data(post("/v1/probe?db_id=3", "db_id=4"))["db"], "db3");
  EXPECT_EQ(Data(post("/v1/probe", "db_id=4"))["db"], "db4");
  EXPECT_EQ(Data(post("/v1/probe?db_id=", "db_id=4"))["db"], "db4");
}

TEST_F(AccessTest, ShareLinks) {
  struct Case {
    std::string query;
    int status;
    std::string message;
    std::string want_db;
  };
  const std::vector<Case> cases = {
      {"", 400, "缺少数据库参数", ""},
      {"?db_id=", 400, "缺少数据库参数", ""},
      {"?db_id=abc", 400, "数据库ID无效", ""},
      {"?db_id=00", 400, "数据库ID无效", ""},
      {"?db_id=99999999999999999999", 400, "数据库ID无效", ""},
      {"?db_id=1a2", 200, "ok", "db12"},
      {"?db_id=3", 200, "ok", "db3"},
      {"?db_id=5", 400, "数据库不存在", ""},
      {"?db_id=4", 500, "数据库连接失败", ""},
  };
  backend_->disabled = {"db4"};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = Get("/v1/share/probe" + tc.query, "");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(Message(r), tc.message);
    if (tc.status == 200) {
      EXPECT_EQ(Data(r)["db"], tc.want_db);
      EXPECT_EQ(Data(r)["user_id"], 0);
    }
  }
  backend_->ready = false;
  EXPECT_EQ(Get("/v1/share/probe?db_id=3", "").status, 503);
}

}  // namespace
