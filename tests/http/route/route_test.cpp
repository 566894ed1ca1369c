#include "http/route/route.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/fake_access.h"
#include "fixtures/http_client.h"
#include "http/handle/logs.h"
#include "http/middleware/session.h"
#include "http/server.h"

namespace {

using namespace http::middleware;
using testhttp::Fetch;

class RouteTableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testhttp::EnsureRuntimeLog();
    engine_ = http::NewRouter();
    server_ = new testhttp::ServerFixture(engine_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    engine_.reset();
  }
  void SetUp() override {
    backend_ = std::make_shared<testhttp::FakeBackend>();
    backend_->users[1] = {1, "boss", "admin", 1, 0};
    backend_->users[2] = {2, "member", "user", 1, 0};
    SetAccessBackend(backend_);
    admin_ = generateSessionID();
    user_ = generateSessionID();
    SetSession(admin_, {{kSessionUserID, uint64_t{1}}});
    SetSession(user_, {{kSessionUserID, uint64_t{2}}});
  }
  void TearDown() override {
    DeleteSession(admin_);
    DeleteSession(user_);
    SetAccessBackend(nullptr);
  }
  static testhttp::Reply Call(const std::string& method, const std::string& target, const std::string& sid) {
    return Fetch(server_->port(), method, target,
                 sid.empty() ? testhttp::Headers{} : testhttp::Headers{{"X-Session-ID", sid}});
  }

  static std::shared_ptr<http::Engine> engine_;
  static testhttp::ServerFixture* server_;
  std::shared_ptr<testhttp::FakeBackend> backend_;
  std::string admin_, user_;
};
std::shared_ptr<http::Engine> RouteTableTest::engine_;
testhttp::ServerFixture* RouteTableTest::server_ = nullptr;

TEST_F(RouteTableTest, RegistersTheLandedRoutes) {
  std::vector<std::string> got;
  for (const auto& r : engine_->Routes()) got.push_back(r.method + " " + r.path);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = {
      "DELETE /v1/admin/users/:id",
      "DELETE /v1/databases/:id",
      "DELETE /v1/logs",
      "GET /v1/admin/users",
      "GET /v1/auth/sso/config",
      "GET /v1/auth/sso/device/poll",
      "GET /v1/auth/sso/logout/stream",
      "GET /v1/databases",
      "GET /v1/databases/:id",
      "GET /v1/databases/:id/export",
      "GET /v1/databases/seasons",
      "GET /v1/logs",
      "GET /v1/packet-capture/export/csv",
      "GET /v1/packet-capture/export/json",
      "GET /v1/packet-capture/packets",
      "GET /v1/packet-capture/stats",
      "GET /v1/setup/database",
      "GET /v1/user/info",
      "POST /v1/admin/users/role",
      "POST /v1/admin/users/status",
      "POST /v1/auth/logout",
      "POST /v1/auth/sso/device/start",
      "POST /v1/auth/sso/refresh",
      "POST /v1/databases/:id/claim",
      "POST /v1/databases/:id/release",
      "POST /v1/databases/autoGenerate",
      "POST /v1/databases/create",
      "POST /v1/databases/import",
      "POST /v1/packet-capture/start",
      "POST /v1/packet-capture/stop",
      "POST /v1/setup/database",
      "POST /v1/user/clearDatabase",
      "POST /v1/user/selectDatabase",
      "PUT /v1/databases/:id",
      "GET /v1/dashboard/overview",
      "POST /v1/battle/migrate-wid",
      "POST /v1/enable/getReport",
      "POST /v1/createTask",
      "POST /v1/task/:tid/leave",
      "GET /v1/velk/report/list",
      "GET /v1/share/taskList",
      "GET /v1/share/task/:tid",
      "GET /v1/share/reportNum/:tid",
      "GET /v1/share/taskReportList/:tid",
      "GET /v1/share/teamGroups",
  };
  for (const char* path :
       {"getTaskList", "getTask/:tid", "getReportNumByTaskId/:tid", "deleteTask/:tid", "deleteTaskReport/:tid",
        "getTaskReportList/:tid", "statisticsReport/:tid", "getTeamUser", "getTeamGroup"}) {
    for (const auto& method : http::AnyMethods()) want.push_back(method + " /v1/" + path);
  }
  for (const char* path : {"disable/getReport", "enable/getBattleReport", "disable/getBattleReport",
                           "enable/getLeaderboard", "disable/getLeaderboard", "enable/getChatMessage",
                           "disable/getChatMessage", "enable/getManifesto", "disable/getManifesto"}) {
    for (const auto& method : http::AnyMethods()) want.push_back(method + " /v1/" + path);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

TEST_F(RouteTableTest, GroupsGuardTheLogRoutes) {
  struct Case {
    std::string method;
    std::string sid;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"GET", "", 401, "请先登录"},
      {"DELETE", "", 401, "请先登录"},
      {"GET", "user", 200, "ok"},
      {"DELETE", "user", 403, "需要管理员权限"},
      {"DELETE", "admin", 200, "内存日志已清空"},
      {"PUT", "admin", 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " as " + tc.sid);
    const std::string sid = tc.sid == "user" ? user_ : tc.sid == "admin" ? admin_ : "";
    auto r = Call(tc.method, "/v1/logs", sid);
    EXPECT_EQ(r.status, tc.status);
    auto body = nlohmann::json::parse(r.body);
    if (tc.status == 404) {
      EXPECT_EQ(body, nlohmann::json({{"message", "404 - Page Not Found"}}));
    } else {
      EXPECT_EQ(body["message"], tc.message);
    }
  }
}

TEST_F(RouteTableTest, RuntimeLogReplies) {
  auto cleared = Call("DELETE", "/v1/logs", admin_);
  ASSERT_EQ(cleared.status, 200);
  auto stats = nlohmann::json::parse(cleared.body)["data"];
  EXPECT_GE(stats["buffer_count"].get<int>(), 1);
  EXPECT_EQ(stats["buffer_max"], 5000);

  auto r = Call("GET", "/v1/logs?q=memory%20buffer%20cleared", user_);
  ASSERT_EQ(r.status, 200);
  auto ordered = nlohmann::ordered_json::parse(r.body)["data"];
  std::vector<std::string> keys;
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"lines", "count", "stats"}));
  ASSERT_GE(ordered["lines"].size(), 1u);
  EXPECT_NE(ordered["lines"].back().get<std::string>().find("[runtime-log] memory buffer cleared at"),
            std::string::npos);
  EXPECT_EQ(ordered["count"], ordered["lines"].size());

  auto none = Call("GET", "/v1/logs?q=no-line-holds-this-" + generateSessionID(), user_);
  EXPECT_EQ(nlohmann::json::parse(none.body)["data"]["lines"], nlohmann::json::array());
}

TEST(RuntimeLogLimit, FallsBackAndCaps) {
  struct Case {
    std::optional<std::string> raw;
    int want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, 500},
      {"", 500},
      {"abc", 500},
      {"0", 500},
      {"-3", 500},
      {"99999", 2000},
      {" 20", 20},
      {"20 ", 20},
      {"+20", 20},
      {"2000", 2000},
      {"1.5", 500},
      {"1", 1},
      {"99999999999999999999", 500},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.raw.value_or("<absent>"));
    EXPECT_EQ(http::handle::logs::RuntimeLogLimit(tc.raw), tc.want);
  }
}

}  // namespace
