#include "http/route/route.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixtures/fake_access.h"
#include "fixtures/http_client.h"
#include "http/handle/logs.h"
#include "http/middleware/auth.h"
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

// The group of a route, told by the access checks in its chain.
std::string GroupOf(const http::HandlersChain& chain) {
  using Check = void (*)(http::Context&);
  const std::vector<std::pair<Check, std::string>> names = {
      {&ShareDBRequired, "share"}, {&AuthRequired, "auth"}, {&AdminRequired, "admin"}, {&DBRequired, "db"}};
  std::string checks;
  for (const auto& h : chain) {
    const Check* f = h.target<Check>();
    if (!f) continue;
    for (const auto& [check, name] : names) {
      if (*f == check) checks += (checks.empty() ? "" : "+") + name;
    }
  }
  static const std::map<std::string, std::string> groups = {{"", "open"},
                                                            {"share", "share"},
                                                            {"auth", "signed in"},
                                                            {"auth+db", "signed in with db"},
                                                            {"auth+admin", "admin"},
                                                            {"auth+admin+db", "admin with db"}};
  auto it = groups.find(checks);
  return it == groups.end() ? "checks " + checks : it->second;
}

TEST_F(RouteTableTest, RegistersTheLandedRoutesInTheirGroups) {
  std::map<std::string, std::string> want = {
      {"POST /v1/auth/logout", "open"},
      {"GET /v1/auth/sso/config", "open"},
      {"POST /v1/auth/sso/device/start", "open"},
      {"GET /v1/auth/sso/device/poll", "open"},
      {"GET /v1/setup/database", "open"},
      {"POST /v1/setup/database", "open"},

      {"GET /v1/user/info", "signed in"},
      {"POST /v1/user/selectDatabase", "signed in"},
      {"POST /v1/user/clearDatabase", "signed in"},
      {"GET /v1/dashboard/overview", "signed in"},
      {"POST /v1/auth/sso/refresh", "signed in"},
      {"GET /v1/auth/sso/logout/stream", "signed in"},
      {"GET /v1/logs", "signed in"},
      {"GET /v1/databases", "signed in"},
      {"GET /v1/databases/seasons", "signed in"},
      {"GET /v1/databases/:id", "signed in"},
      {"GET /v1/databases/:id/export", "signed in"},
      {"POST /v1/databases/import", "signed in"},
      {"POST /v1/databases/create", "signed in"},

      {"GET /v1/admin/users", "admin"},
      {"POST /v1/admin/users/status", "admin"},
      {"POST /v1/admin/users/role", "admin"},
      {"DELETE /v1/admin/users/:id", "admin"},
      {"DELETE /v1/logs", "admin"},
      {"POST /v1/databases/autoGenerate", "admin"},
      {"POST /v1/databases/:id/claim", "admin"},
      {"POST /v1/databases/:id/release", "admin"},
      {"PUT /v1/databases/:id", "admin"},
      {"DELETE /v1/databases/:id", "admin"},
      {"POST /v1/packet-capture/start", "admin"},
      {"POST /v1/packet-capture/stop", "admin"},
      {"GET /v1/packet-capture/stats", "admin"},
      {"GET /v1/packet-capture/packets", "admin"},
      {"GET /v1/packet-capture/export/csv", "admin"},
      {"GET /v1/packet-capture/export/json", "admin"},

      {"POST /v1/enable/getReport", "admin with db"},
      {"POST /v1/battle/migrate-wid", "admin with db"},
      {"GET /v1/task/:tid/export", "signed in with db"},
      {"GET /v1/points/rank", "signed in with db"},
      {"GET /v1/points/group-rank", "signed in with db"},
      {"GET /v1/points/stats", "signed in with db"},
      {"GET /v1/points/player/:id", "signed in with db"},
      {"GET /v1/points/export", "signed in with db"},
      {"GET /v1/points/ledger", "signed in with db"},
      {"POST /v1/points/adjust", "admin with db"},
      {"POST /v1/points/batch-adjust", "admin with db"},
      {"POST /v1/points/transfer", "admin with db"},
      {"POST /v1/points/revoke", "admin with db"},
      {"POST /v1/createTask", "admin with db"},
      {"POST /v1/task/:tid/leave", "admin with db"},
      {"GET /v1/velk/report/list", "signed in with db"},
      {"GET /v1/share/taskList", "share"},
      {"GET /v1/share/task/:tid", "share"},
      {"GET /v1/share/reportNum/:tid", "share"},
      {"GET /v1/share/taskReportList/:tid", "share"},
      {"GET /v1/share/teamGroups", "share"},
      {"GET /v1/wu/rank", "signed in with db"},
      {"GET /v1/daily-report/list", "signed in with db"},
      {"GET /v1/daily-report/:date", "signed in with db"},
      {"GET /v1/daily-report/:date/text", "signed in with db"},
      {"POST /v1/daily-report/generate", "admin with db"},
      {"DELETE /v1/daily-report/:date", "admin with db"},
      {"GET /v1/admin/cleanup/config", "admin"},
      {"POST /v1/admin/cleanup/config", "admin"},
      {"POST /v1/admin/cleanup/execute", "admin"},
      {"GET /v1/cleanup/timestamp", "open"},
      {"GET /v1/member/history", "signed in with db"},
      {"GET /v1/land/records", "signed in with db"},
      {"GET /v1/land/records/stats", "signed in with db"},
      {"GET /v1/land/records/export", "signed in with db"},
      {"GET /v1/battle/report/:battle_id", "signed in with db"},
      {"GET /v1/battle/reports", "signed in with db"},
      {"DELETE /v1/battle/reports", "admin with db"},
      {"GET /v1/battle/battlefield-stats", "signed in with db"},
      {"GET /v1/battle/battlefield-stats/export", "signed in with db"},
      {"GET /v1/velk/player/team/get", "signed in with db"},
      {"GET /v1/velk/player/team/getByKey", "signed in with db"},
      {"GET /v1/velk/leaderboard/union", "signed in with db"},
      {"GET /v1/velk/leaderboard/personal", "signed in with db"},
      {"GET /v1/velk/leaderboard/territory", "signed in with db"},
      {"GET /v1/chat/messages", "signed in with db"},
      {"GET /v1/chat/stats", "signed in with db"},
      {"DELETE /v1/chat/messages", "admin with db"},
      {"GET /v1/manifesto/list", "signed in with db"},
      {"GET /v1/manifesto/stats", "signed in with db"},
      {"DELETE /v1/manifesto/list", "admin with db"},
      {"GET /v1/points/presets", "signed in with db"},
      {"GET /v1/points/rules", "signed in with db"},
      {"POST /v1/points/rules", "admin with db"},
      {"GET /v1/points/levels", "signed in with db"},
      {"POST /v1/points/levels", "admin with db"},
      {"GET /v1/points/season", "signed in with db"},
      {"POST /v1/points/season", "admin with db"},
  };
  for (const char* path : {"disable/getReport", "enable/getBattleReport", "disable/getBattleReport",
                           "enable/getLeaderboard", "disable/getLeaderboard", "enable/getChatMessage",
                           "disable/getChatMessage", "enable/getManifesto", "disable/getManifesto"}) {
    for (const auto& method : http::AnyMethods()) want[method + " /v1/" + path] = "admin with db";
  }
  for (const char* path : {"deleteTask/:tid", "deleteTaskReport/:tid"}) {
    for (const auto& method : http::AnyMethods()) want[method + " /v1/" + path] = "admin with db";
  }
  for (const char* path : {"getGroupWu", "getTaskList", "getTask/:tid", "getReportNumByTaskId/:tid",
                           "getTaskReportList/:tid", "statisticsReport/:tid", "getTeamUser", "getTeamGroup"}) {
    for (const auto& method : http::AnyMethods()) want[method + " /v1/" + path] = "signed in with db";
  }
  std::set<std::string> seen;
  for (const auto& r : engine_->Routes()) {
    const std::string route = r.method + " " + r.path;
    seen.insert(route);
    auto it = want.find(route);
    if (it == want.end()) {
      ADD_FAILURE() << "unexpected route " << route;
      continue;
    }
    auto match = engine_->Find(r.method, r.path);
    ASSERT_TRUE(match && match->chain) << route;
    EXPECT_EQ(GroupOf(*match->chain), it->second) << "group of " << route;
  }
  for (const auto& [route, group] : want) EXPECT_TRUE(seen.contains(route)) << "missing route " << route;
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
