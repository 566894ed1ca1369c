#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "fixtures/sso_env.h"
#include "http/middleware/session.h"
#include "model/system_records.h"
#include "service/sso.h"
#include "service/sso_config.h"
#include "sql/orm/orm.h"

namespace {

using namespace http::middleware;
namespace orm = sql::orm;
using nlohmann::json;
using testdb::Backend;
using testsso::Canned;
using testsso::Identity;

// After a device login: refresh, revocation at logout, and the logout event stream.
class SignedInTest : public testsso::SignOnTest {
 protected:
  void SetUp() override {
    SignOnTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sid_ = SignIn(Identity{});
    ASSERT_FALSE(sid_.empty());
  }
  void TearDown() override {
    for (const auto& [sid, _] : SnapshotSessions()) DeleteSession(sid);
    SignOnTest::TearDown();
  }
  model::SSOIdentity Link() { return *orm::First<model::SSOIdentity>(*sys_); }
  std::string Open(const std::string& sealed) { return service::DecryptSSOSecret(sealed).value_or("<unreadable>"); }

  // A browser's logout stream read on a thread of its own, line by line.
  struct Browser {
    Poco::Net::HTTPClientSession session;
    Poco::Net::HTTPResponse response;
    std::istream* body = nullptr;
    Browser(uint16_t port, const std::string& sid) : session("127.0.0.1", port) {
      session.setTimeout(Poco::Timespan(10, 0));
      Poco::Net::HTTPRequest req("GET", "/v1/auth/sso/logout/stream?session_id=" + sid,
                                 Poco::Net::HTTPMessage::HTTP_1_1);
      session.sendRequest(req);
      body = &session.receiveResponse(response);
    }
    std::string Line() {
      std::string line;
      if (!std::getline(*body, line)) return "<end>";
      return line;
    }
  };

  std::string sid_;
};

TEST_P(SignedInTest, RefreshReplacesTokensAndKeepsWhatDidNotCome) {
  const auto before = Link();
  auto r = Call("POST", "/v1/auth/sso/refresh", sid_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"], json({{"access_token", "access-3"},
                                   {"token_type", "Bearer"},
                                   {"scope", "openid offline_access"},
                                   {"expires_in", 7200}}));
  auto refresh_call = standin_->Requests("/oauth/token").back();
  EXPECT_EQ(refresh_call.form.at("grant_type"), "refresh_token");
  EXPECT_EQ(refresh_call.form.at("refresh_token"), "refresh-2");
  EXPECT_EQ(refresh_call.form.at("client_id"), testsso::StandIn::kClientID);
  auto after = Link();
  EXPECT_EQ(Open(after.AccessTokenEncrypted), "access-3");
  EXPECT_EQ(Open(after.RefreshTokenEncrypted), "refresh-3");
  EXPECT_EQ(after.IDTokenEncrypted, before.IDTokenEncrypted);

  // No refresh token in the reply: the stored one stays; type and scope follow the reply even when empty.
  standin_->QueueRefreshReply({200, R"({"access_token":"only-access"})"});
  ASSERT_EQ(Call("POST", "/v1/auth/sso/refresh", sid_).status, 200);
  after = Link();
  EXPECT_EQ(Open(after.AccessTokenEncrypted), "only-access");
  EXPECT_EQ(Open(after.RefreshTokenEncrypted), "refresh-3");
  EXPECT_EQ(after.TokenType, "");
  EXPECT_EQ(after.Scope, "");

  struct Case {
    std::string name;
    Canned reply;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"description",
       {400, R"({"error":"invalid_grant","error_description":"token revoked"})"},
       "SSO refresh token 失败: token revoked"},
      {"error only", {401, R"({"error":"invalid_grant"})"}, "SSO refresh token 失败: invalid_grant"},
      {"raw body", {500, "upstream broke", "text/plain"}, "SSO refresh token 失败: upstream broke"},
      {"no access token", {200, R"({"refresh_token":"r"})"}, "SSO refresh 响应缺少 access_token"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    standin_->QueueRefreshReply(tc.reply);
    auto got = Call("POST", "/v1/auth/sso/refresh", sid_);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(Body(got)["message"], tc.message);
    EXPECT_EQ(Open(Link().RefreshTokenEncrypted), "refresh-3");
    EXPECT_TRUE(GetSessionData(sid_));
  }
  common::env::Set("SSO_ENCRYPTION_KEY", std::string(40, 'q'));
  auto unreadable = Call("POST", "/v1/auth/sso/refresh", sid_);
  EXPECT_EQ(unreadable.status, 401);
  EXPECT_EQ(Call("POST", "/v1/auth/sso/refresh").status, 401);
}

TEST_P(SignedInTest, RefreshesOfOneUserRunOneAfterAnother) {
  constexpr int kCalls = 4;
  std::vector<std::future<int>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return Call("POST", "/v1/auth/sso/refresh", sid_).status; }));
  }
  for (auto& f : calls) EXPECT_EQ(f.get(), 200);
  // Each refresh sent the refresh token the one before it stored.
  auto sent = standin_->Requests("/oauth/token");
  auto issued = standin_->IssuedRefreshTokens();
  ASSERT_EQ(issued.size(), 1u + kCalls);
  for (int i = 0; i < kCalls; ++i) EXPECT_EQ(sent[sent.size() - kCalls + i].form.at("refresh_token"), issued[i]);
}

TEST_P(SignedInTest, LogoutRevokesAndClearsTheCookie) {
  auto r = Call("POST", "/v1/auth/logout", sid_);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r), json({{"code", 200}, {"message", "登出成功"}, {"data", nullptr}}));
  EXPECT_EQ(r.Header("Set-Cookie"), "session_id=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_FALSE(GetSessionData(sid_));
  auto revoked = standin_->Requests("/api/logout");
  ASSERT_EQ(revoked.size(), 1u);
  EXPECT_EQ(revoked[0].headers.at("Authorization"), "Bearer access-2");
  EXPECT_EQ(revoked[0].headers.at("X-Requested-With"), "SSO-API");
  EXPECT_EQ(revoked[0].headers.at("Content-Type"), "application/json");
  EXPECT_EQ(revoked[0].body, "{}");
  EXPECT_EQ(Open(Link().AccessTokenEncrypted), "access-2");

  // Without a session id, and for a session whose user has no link, nothing is sent.
  auto none = Call("POST", "/v1/auth/logout");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(Body(none)["message"], "登出成功");
  EXPECT_EQ(none.Header("Set-Cookie"), "session_id=; Path=/; Max-Age=0; HttpOnly");
  const std::string unlinked = generateSessionID();
  SetSession(unlinked, {{kSessionUserID, uint64_t{99}}});
  EXPECT_EQ(Call("POST", "/v1/auth/logout", unlinked).status, 200);
  EXPECT_FALSE(GetSessionData(unlinked));
  // A revocation that fails still signs out here.
  const std::string again = SignIn(Identity{});
  common::env::Set("SSO_ISSUER", "http://127.0.0.1:1");
  EXPECT_EQ(Call("POST", "/v1/auth/logout", again).status, 200);
  EXPECT_FALSE(GetSessionData(again));
  EXPECT_EQ(standin_->Requests("/api/logout").size(), 1u);
}

TEST_P(SignedInTest, LogoutEventReachesTheBrowserAndEndsTheSession) {
  Browser browser(port(), sid_);
  ASSERT_EQ(browser.response.getStatus(), 200);
  EXPECT_EQ(browser.response.getContentType(), "text/event-stream");
  EXPECT_EQ(browser.response.get("Cache-Control", ""), "no-cache");
  EXPECT_EQ(browser.response.get("X-Accel-Buffering", ""), "no");
  ASSERT_TRUE(standin_->WaitOpenStreams(1));
  auto upstream = standin_->Requests("/oauth/logout/stream");
  ASSERT_EQ(upstream.size(), 1u);
  EXPECT_EQ(upstream[0].headers.at("Authorization"), "Bearer access-2");
  EXPECT_EQ(upstream[0].headers.at("Accept"), "text/event-stream");
  EXPECT_EQ(browser.Line(), ": connected");
  EXPECT_EQ(browser.Line(), "");

  // An empty data line is no logout.
  standin_->PushStream("event: logout\r\ndata:\r\n\r\n");
  EXPECT_EQ(browser.Line(), "event: logout");
  EXPECT_EQ(browser.Line(), "data:");
  EXPECT_EQ(browser.Line(), "");
  EXPECT_TRUE(GetSessionData(sid_));

  standin_->PushStream("id: 7\nevent: logout\ndata: {}\n\n");
  EXPECT_EQ(browser.Line(), "id: 7");
  EXPECT_EQ(browser.Line(), "event: logout");
  EXPECT_EQ(browser.Line(), "data: {}");
  EXPECT_EQ(browser.Line(), "");
  EXPECT_FALSE(GetSessionData(sid_));
  // The stream stays open after the event.
  standin_->PushStream("event: ping\ndata: 1\n\n");
  EXPECT_EQ(browser.Line(), "event: ping");
}

TEST_P(SignedInTest, EventOpenAtTheEndStillCounts) {
  Browser browser(port(), sid_);
  ASSERT_TRUE(standin_->WaitOpenStreams(1));
  standin_->PushStream("event: logout\ndata: x");
  std::thread ender([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    standin_->EndStreams();
  });
  std::vector<std::string> lines;
  for (std::string l = browser.Line(); l != "<end>"; l = browser.Line()) lines.push_back(l);
  ender.join();
  EXPECT_EQ(lines, (std::vector<std::string>{": connected", "", "event: logout", "data: x"}));
  EXPECT_FALSE(GetSessionData(sid_));
}

TEST_P(SignedInTest, StreamRefusalsAndBrowserLeaving) {
  standin_->SetStreamStatus(401);
  {
    Browser browser(port(), sid_);
    EXPECT_EQ(browser.response.getStatus(), 200);
    EXPECT_EQ(browser.Line(), "<end>");
  }
  standin_->SetStreamStatus(200);
  EXPECT_TRUE(GetSessionData(sid_));

  auto no_user = Call("GET", "/v1/auth/sso/logout/stream");
  EXPECT_EQ(no_user.status, 401);
  EXPECT_EQ(Body(no_user)["message"], "请先登录");
  const std::string unlinked = generateSessionID();
  ASSERT_TRUE(orm::Update<model::SSOIdentity>(*sys_, orm::Query().Eq("user_id", 1), {{"access_token_encrypted", ""}}));
  auto empty = Call("GET", "/v1/auth/sso/logout/stream", sid_);
  EXPECT_EQ(empty.status, 401);
  EXPECT_EQ(Body(empty)["message"], "缺少 SSO access_token");
  ASSERT_TRUE(
      orm::Update<model::SSOIdentity>(*sys_, orm::Query().Eq("user_id", 1), {{"access_token_encrypted", "v9:broken"}}));
  auto broken = Call("GET", "/v1/auth/sso/logout/stream", sid_);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(Body(broken)["message"], "不支持的 SSO 密文版本");
  ASSERT_TRUE(orm::Delete<model::SSOIdentity>(*sys_, orm::Query().Eq("user_id", 1)));
  auto missing = Call("GET", "/v1/auth/sso/logout/stream", sid_);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Body(missing)["message"], "record not found");

  // A browser that goes away ends the upstream request too.
  sid_ = SignIn(Identity{});
  {
    Browser browser(port(), sid_);
    ASSERT_TRUE(standin_->WaitOpenStreams(1));
    browser.session.abort();
  }
  EXPECT_TRUE(standin_->WaitOpenStreams(0, std::chrono::seconds(10)));
  EXPECT_TRUE(GetSessionData(sid_));
}

TEST_P(SignedInTest, OverlongEventLineEndsBothSides) {
  Browser browser(port(), sid_);
  ASSERT_TRUE(standin_->WaitOpenStreams(1));
  EXPECT_EQ(browser.Line(), ": connected");
  EXPECT_EQ(browser.Line(), "");
  standin_->PushStream("data: " + std::string(80 * 1024, 'x') + "\n\n");
  EXPECT_EQ(browser.Line(), "<end>");
  EXPECT_TRUE(standin_->WaitOpenStreams(0, std::chrono::seconds(10)));
}

INSTANTIATE_TEST_SUITE_P(Backends, SignedInTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
