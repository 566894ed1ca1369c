#include "http/middleware/db_access.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/http_client.h"
#include "fixtures/signed_in.h"
#include "fixtures/system_db_env.h"
#include "http/middleware/auth.h"
#include "http/middleware/session.h"
#include "http/response.h"
#include "http/server.h"
#include "model/game_database.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;
using namespace http::middleware;
using json = nlohmann::json;

// What the checks attached, with a statement run on the bound game database to show it is a live one.
void Probe(http::Context& c) {
  nlohmann::ordered_json d;
  sql::DBPtr db = GetGameDBFromContext(c);
  d["db_live"] = db && db->Raw("SELECT 1").has_value();
  d["db_id"] = c.GetAs<uint64_t>(kCtxDBID) ? *c.GetAs<uint64_t>(kCtxDBID) : 0;
  d["user_id"] = c.GetAs<uint64_t>(kCtxUserID) ? *c.GetAs<uint64_t>(kCtxUserID) : 0;
  d["role"] = c.GetAs<std::string>(kCtxRole) ? *c.GetAs<std::string>(kCtxRole) : "";
  d["err"] = c.GetAs<std::string>(kCtxDBConnectError) ? *c.GetAs<std::string>(kCtxDBConnectError) : "";
  http::Response{200, "", d}.Success(c);
}

// A handler registered through WithGameDB: it runs a statement on the database it was handed.
void HandedProbe(http::Context& c, sql::DB& db) {
  http::Response{200, "", nlohmann::ordered_json{{"db_live", db.Raw("SELECT 1").has_value()}}}.Success(c);
}

// The access checks over the real router, the real system database, registry and game-database pool.
class DatabaseAccessTest : public testdb::SystemDBTest {
 protected:
  static void SetUpTestSuite() {
    testhttp::EnsureRuntimeLog();
    auto engine = http::NewRouter();
    auto v1 = engine->Group("/v1");
    v1.Group("", {ShareDBRequired}).GET("test-share/probe", Probe);
    v1.Group("", {AuthRequired}).GET("test/probe", Probe);
    v1.Group("", {AuthRequired, DBRequired}).GET("test/probe-db", Probe);
    // Through the adapter, in a group that binds no database for certain.
    v1.Group("", {AuthRequired}).GET("test/probe-handed", WithGameDB(HandedProbe));
    v1.Group("", {AuthRequired, AdminRequired}).GET("test/probe-admin", Probe);
    server_ = new testhttp::ServerFixture(engine);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    SystemDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallDatabaseAccessBackend();
    testhttp::InsertUser(*sys_, 1, "boss", "admin");
    testhttp::InsertUser(*sys_, 2, "member", "user");
    // Three game databases; the newest is hidden, so the newest enabled one is the second.
    for (const char* n : {"alpha", "beta", "gamma"}) {
      auto rec = database::CreateGameDatabase(U(n), "", "", "", "", "", 0);
      ASSERT_TRUE(rec) << rec.error().message();
      ids_.push_back(rec->ID);
    }
    ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", ids_[2]), {{"status", 0}}));
  }
  void TearDown() override {
    SetAccessBackend(nullptr);
    SystemDBTest::TearDown();
  }
  static testhttp::Reply Get(const std::string& target, const std::string& sid = "") {
    return testhttp::Fetch(server_->port(), "GET", target,
                           sid.empty() ? testhttp::Headers{} : testhttp::Headers{{"X-Session-ID", sid}});
  }
  static json Body(const testhttp::Reply& r) { return json::parse(r.body); }

  static testhttp::ServerFixture* server_;
  testhttp::Sessions sessions_;
  std::vector<uint64_t> ids_;
};
testhttp::ServerFixture* DatabaseAccessTest::server_ = nullptr;

TEST_P(DatabaseAccessTest, BindsTheGameDatabaseOfEachRequest) {
  const uint64_t alpha = ids_[0], beta = ids_[1], hidden = ids_[2];
  const SessionValues cleared = {{kSessionDatabaseBound, true}, {kSessionDatabaseCleared, true}};
  struct Case {
    std::string name;
    SessionValues session;
    uint64_t user_db;
    std::string query;
    uint64_t want_id;  // 0: none attached
    std::string want_err;
  };
  const std::vector<Case> cases = {
      {"fallback_to_newest_enabled", {}, 0, "", beta, ""},
      {"session_choice", {{kSessionDatabaseID, alpha}}, 0, "", alpha, ""},
      {"query_db_id", {}, 0, "?db_id=" + std::to_string(alpha), alpha, ""},
      {"user_database_id", {}, alpha, "", alpha, ""},
      {"non_numeric_query_tries_user_db", {}, alpha, "?db_id=x1", alpha, ""},
      {"cleared_still_takes_the_query", cleared, 0, "?db_id=" + std::to_string(alpha), alpha, ""},
      {"cleared_no_fallback", cleared, 0, "", 0, ""},
      {"bound_to_hidden",
       {{kSessionDatabaseID, hidden}, {kSessionDatabaseBound, true}},
       0,
       "",
       0,
       "数据库连接失败(ID=" + std::to_string(hidden) + ", name=" + U("gamma") + "): 数据库已禁用"},
      {"implicit_hidden_choice_falls_back", {{kSessionDatabaseID, hidden}}, 0, "", beta, ""},
      {"bound_to_missing_record",
       {{kSessionDatabaseID, uint64_t{7000}}, {kSessionDatabaseBound, true}},
       0,
       "",
       0,
       "数据库记录不存在(ID=7000)"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(orm::Update<model::User>(*sys_, orm::Query().Eq("id", 2), {{"database_id", tc.user_db}}));
    const std::string sid = sessions_.SignIn(2, "member", tc.session);
    auto r = Get("/v1/test/probe" + tc.query, sid);
    ASSERT_EQ(r.status, 200) << r.body;
    const json d = Body(r)["data"];
    EXPECT_EQ(d["db_id"], tc.want_id);
    EXPECT_EQ(d["db_live"], tc.want_id != 0);
    EXPECT_EQ(d["err"], tc.want_err);
    EXPECT_EQ(d["user_id"], 2);
    EXPECT_EQ(d["role"], "user");
    auto needs_db = Get("/v1/test/probe-db" + tc.query, sid);
    auto handed = Get("/v1/test/probe-handed" + tc.query, sid);
    if (tc.want_id == 0) {
      EXPECT_EQ(needs_db.status, 400);
      EXPECT_EQ(Body(needs_db)["message"], tc.want_err.empty() ? "请先选择数据库" : tc.want_err);
      // The adapter refuses as the group's check does, word for word.
      EXPECT_EQ(handed.status, needs_db.status);
      EXPECT_EQ(Body(handed), Body(needs_db));
    } else {
      EXPECT_EQ(needs_db.status, 200);
      ASSERT_EQ(handed.status, 200) << handed.body;
      EXPECT_EQ(Body(handed)["data"]["db_live"], true);
    }
  }

  // With no enabled database at all, nothing is attached.
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().In("id", {alpha, beta}), {{"status", 0}}));
  const std::string sid = sessions_.SignIn(2, "member");
  auto none = Get("/v1/test/probe-db", sid);
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(Body(none)["message"], "请先选择数据库");
  auto handed = Get("/v1/test/probe-handed", sid);
  EXPECT_EQ(handed.status, 400);
  EXPECT_EQ(Body(handed), Body(none));
}

TEST_P(DatabaseAccessTest, DatabaseDisabledAfterOpeningIsRefusedAndLeavesThePool) {
  const uint64_t alpha = ids_[0], beta = ids_[1];
  const std::string bound = sessions_.SignIn(2, "member", {{kSessionDatabaseID, alpha}, {kSessionDatabaseBound, true}});
  const std::string implicit = sessions_.SignIn(2, "member", {{kSessionDatabaseID, alpha}});
  const std::string share = "/v1/test-share/probe?db_id=" + std::to_string(alpha);
  ASSERT_EQ(Get("/v1/test/probe-db", bound).status, 200);
  ASSERT_EQ(Get(share).status, 200);

  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", alpha), {{"status", 0}}));
  auto refused = Get("/v1/test/probe-db", bound);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(Body(refused)["message"],
            "数据库连接失败(ID=" + std::to_string(alpha) + ", name=" + U("alpha") + "): 数据库已禁用");
  auto shared = Get(share);
  EXPECT_EQ(shared.status, 500);
  EXPECT_EQ(Body(shared)["message"], "数据库连接失败");
  auto fallback = Get("/v1/test/probe", implicit);
  EXPECT_EQ(Body(fallback)["data"]["db_id"], beta);
  EXPECT_EQ(Body(fallback)["data"]["err"], "");
  // The pooled connection is gone, so other users of the pool (the capture) are refused too.
  auto reopened = database::GetGameDB(U("alpha"));
  ASSERT_FALSE(reopened);
  EXPECT_EQ(reopened.error().message(), "数据库已禁用");

  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", alpha), {{"status", 1}}));
  EXPECT_EQ(Get("/v1/test/probe-db", bound).status, 200);
}

TEST_P(DatabaseAccessTest, AccountStateIsReadFromTheSystemDatabaseOnEveryRequest) {
  const std::string admin = sessions_.SignIn(1, "boss");
  auto ok = Get("/v1/test/probe-admin", admin);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.Header("X-User-Role"), "admin");

  // Demoted while signed in: the next request loses the administrator routes, the session follows.
  ASSERT_TRUE(orm::Update<model::User>(*sys_, orm::Query().Eq("id", 1), {{"role", "user"}}));
  auto demoted = Get("/v1/test/probe-admin", admin);
  EXPECT_EQ(demoted.status, 403);
  EXPECT_EQ(Body(demoted)["message"], "需要管理员权限");
  EXPECT_EQ(std::get<std::string>(GetSessionData(admin)->at(kSessionRole)), "user");

  // Disabled: refused and signed out.
  const std::string member = sessions_.SignIn(2, "member");
  ASSERT_TRUE(orm::Update<model::User>(*sys_, orm::Query().Eq("id", 2), {{"status", 0}}));
  auto disabled = Get("/v1/test/probe", member);
  EXPECT_EQ(disabled.status, 403);
  EXPECT_EQ(Body(disabled)["message"], "账号已被禁用");
  EXPECT_FALSE(GetSessionData(member));

  // Deleted: refused and signed out.
  ASSERT_TRUE(orm::Delete<model::User>(*sys_, orm::Query().Eq("id", 1)));
  auto deleted = Get("/v1/test/probe", admin);
  EXPECT_EQ(deleted.status, 401);
  EXPECT_EQ(Body(deleted)["message"], "账号不存在或登录已失效");
  EXPECT_FALSE(GetSessionData(admin));
}

TEST_P(DatabaseAccessTest, SystemDatabaseTroubleKeepsTheSession) {
  const std::string sid = sessions_.SignIn(2, "member");
  database::SetSystemDB(nullptr);
  for (const std::string& target :
       std::vector<std::string>{"/v1/test/probe", "/v1/test-share/probe?db_id=" + std::to_string(ids_[0])}) {
    auto r = Get(target, sid);
    EXPECT_EQ(r.status, 503) << target;
    EXPECT_EQ(Body(r)["message"], "系统数据库不可用");
  }
  database::SetSystemDB(sys_);

  // A users table that can't be read is a lookup failure, not a missing account.
  ASSERT_TRUE(orm::DropTable(*sys_, "users"));
  auto r = Get("/v1/test/probe", sid);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Body(r)["message"], "系统数据库暂时不可用");
  EXPECT_TRUE(GetSessionData(sid));
}

TEST_P(DatabaseAccessTest, ShareLinksOpenTheNamedDatabase) {
  struct Case {
    std::string db_id;
    int status;
    std::string message;
  };
  const std::string alpha = std::to_string(ids_[0]);
  const std::vector<Case> cases = {
      {alpha, 200, "ok"},
      {"x" + alpha + "y", 200, "ok"},
      {std::to_string(ids_[2]), 500, "数据库连接失败"},
      {"7000", 400, "数据库不存在"},
      {"00", 400, "数据库ID无效"},
      {"", 400, "缺少数据库参数"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.db_id);
    auto r = Get("/v1/test-share/probe?db_id=" + tc.db_id);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(Body(r)["message"], tc.message);
    if (tc.status == 200) {
      EXPECT_EQ(Body(r)["data"]["db_id"], ids_[0]);
      EXPECT_EQ(Body(r)["data"]["db_live"], true);
      EXPECT_EQ(Body(r)["data"]["user_id"], 0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseAccessTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

}  // namespace
