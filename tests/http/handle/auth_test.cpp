#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <gtest/gtest.h>

#include <thread>

#include "common/timeutil.h"
#include "database/system_db.h"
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
using testsso::SignOnTest;
using testsso::StandIn;

class DeviceLoginTest : public SignOnTest {
 protected:
  void TearDown() override {
    for (const auto& [sid, _] : SnapshotSessions()) DeleteSession(sid);
    SignOnTest::TearDown();
  }
  int64_t Flows() { return *orm::Count<model::SSODeviceState>(*sys_); }
  int64_t Users() { return *orm::Count<model::User>(*sys_); }
};

TEST_P(DeviceLoginTest, ConfigNamesTheIssuer) {
  auto r = Call("GET", "/v1/auth/sso/config");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Body(r)["data"], json({{"enabled", true}, {"issuer", standin_->Issuer()}}));
}

TEST_P(DeviceLoginTest, FirstAccountIsAdministratorAndTokensAreSealed) {
  auto start = Call("POST", "/v1/auth/sso/device/start");
  ASSERT_EQ(start.status, 200) << start.body;
  auto data = Body(start)["data"];
  EXPECT_EQ(data["user_code"], "WDJB-MJHT");
  EXPECT_EQ(data["expires_in"], 600);
  EXPECT_EQ(data["interval"], 5);
  EXPECT_FALSE(data.contains("device_code"));
  const std::string flow = data["flow_id"];
  EXPECT_EQ(flow.size(), 43u);
  auto auth = standin_->Requests("/oauth/device/authorization");
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].form, (std::map<std::string, std::string>{{"client_id", StandIn::kClientID},
                                                              {"scope", "openid profile email offline_access"}}));

  standin_->QueueTokenReply({400, R"({"error":"authorization_pending"})"});
  for (int i = 0; i < 3; ++i) standin_->QueueTokenReply({400, R"({"error":"slow_down"})"});
  auto pending = Poll(flow);
  EXPECT_EQ(pending.status, 202);
  EXPECT_EQ(Body(pending), json({{"code", 202}, {"message", "等待浏览器授权"}, {"data", {{"pending", true}}}}));
  for (int i = 0; i < 3; ++i) {
    auto slow = Poll(flow);
    EXPECT_EQ(slow.status, 202);
    EXPECT_EQ(Body(slow),
              json({{"code", 202}, {"message", "轮询过快"}, {"data", {{"pending", true}, {"interval", 10}}}}));
  }
  EXPECT_EQ(Flows(), 1);

  auto granted = Poll(flow);
  ASSERT_EQ(granted.status, 200) << granted.body;
  auto g = Body(granted)["data"];
  const std::string sid = g["session_id"];
  EXPECT_EQ(sid.size(), 64u);
  EXPECT_EQ(sid.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(g["user"]["id"], 1);
  EXPECT_EQ(g["user"]["role"], "admin");
  EXPECT_EQ(g["user"]["username"], "alice");
  EXPECT_EQ(g["user"]["nickname"], "Alice");
  EXPECT_EQ(g["user"]["last_login_ip"], "127.0.0.1");
  EXPECT_FALSE(g["user"].contains("password"));
  EXPECT_EQ(Flows(), 0);
  auto token_calls = standin_->Requests("/oauth/token");
  ASSERT_EQ(token_calls.size(), 5u);
  EXPECT_EQ(token_calls.back().form.at("grant_type"), "urn:ietf:params:oauth:grant-type:device_code");
  EXPECT_EQ(token_calls.back().form.at("device_code"), "device-code-1");
  EXPECT_FALSE(token_calls.back().form.contains("client_secret"));
  EXPECT_EQ(standin_->Requests("/oauth/userinfo").at(0).headers.at("Authorization"), "Bearer access-2");

  auto session = GetSessionData(sid);
  ASSERT_TRUE(session);
  EXPECT_EQ(SessionUint(*session, kSessionUserID), 1u);
  EXPECT_EQ(std::get<std::string>(session->at(kSessionRole)), "admin");
  EXPECT_EQ(SessionUint(*session, kSessionDatabaseID), 0u);
  EXPECT_TRUE(session->contains(kSessionCreatedAt));

  auto ident = orm::First<model::SSOIdentity>(*sys_);
  ASSERT_TRUE(ident);
  EXPECT_EQ(ident->Issuer, standin_->Issuer());
  EXPECT_EQ(ident->Subject, "user-00012345");
  EXPECT_TRUE(ident->ExpiresAt.has_value());
  for (const std::string* sealed :
       {&ident->AccessTokenEncrypted, &ident->RefreshTokenEncrypted, &ident->IDTokenEncrypted}) {
    EXPECT_TRUE(sealed->starts_with("v1:")) << *sealed;
    EXPECT_EQ(sealed->find("access-"), std::string::npos);
    EXPECT_EQ(sealed->find("refresh-"), std::string::npos);
  }
  EXPECT_EQ(*service::DecryptSSOSecret(ident->AccessTokenEncrypted), "access-2");
  auto user = orm::First<model::User>(*sys_);
  EXPECT_TRUE(user->Password.starts_with("$2b$10$"));

  // The next person is a plain user; the same person again keeps the account.
  Identity bob{"bob-sub", "bob", "", "bob", "bob@example.test"};
  const std::string bob_sid = SignIn(bob);
  ASSERT_FALSE(bob_sid.empty());
  EXPECT_EQ(orm::First<model::User>(*sys_, orm::Query().Eq("id", 2))->Role, "user");
  EXPECT_EQ(orm::First<model::User>(*sys_, orm::Query().Eq("id", 2))->Nickname, "bob");
  ASSERT_FALSE(SignIn(Identity{}).empty());
  EXPECT_EQ(Users(), 2);
}

TEST_P(DeviceLoginTest, StartNormalisesAndRefuses) {
  standin_->SetDeviceReply(Canned{200, R"({"device_code":"d","verification_uri_complete":"u","expires_in":0,
                                         "interval":-3})"});
  auto r = Call("POST", "/v1/auth/sso/device/start");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["data"]["expires_in"], 1800);
  EXPECT_EQ(Body(r)["data"]["interval"], 5);
  EXPECT_EQ(Body(r)["data"]["user_code"], "");

  struct Case {
    std::string name;
    Canned reply;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no device code", {200, R"({"verification_uri_complete":"u"})"}, 502, "SSO 设备授权响应无效"},
      {"no complete uri", {200, R"({"device_code":"d","verification_uri":"u"})"}, 502, "SSO 设备授权响应无效"},
      {"not json", {200, "<html>", "text/html"}, 502, "SSO 响应格式无效"},
      {"wrong type",
       {200, R"({"device_code":"d","verification_uri_complete":"u","interval":"5"})"},
       502,
       "SSO 响应格式无效"},
      {"description first",
       {400, R"({"error":"e","error_description":"bad client","message":"m"})"},
       502,
       "bad client"},
      {"message next", {401, R"({"error":"e","message":"m"})"}, 502, "m"},
      {"error last", {401, R"({"error":"invalid_client"})"}, 502, "invalid_client"},
      {"status text", {503, "down", "text/plain"}, 502, "503 Service Unavailable"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    standin_->SetDeviceReply(tc.reply);
    auto got = Call("POST", "/v1/auth/sso/device/start");
    EXPECT_EQ(got.status, tc.status) << got.body;
    EXPECT_EQ(Body(got)["message"], tc.message);
  }
  EXPECT_EQ(Flows(), 1);

  common::env::Set("SSO_ISSUER", "http://127.0.0.1:1");
  auto down = Call("POST", "/v1/auth/sso/device/start");
  EXPECT_EQ(down.status, 502);
  EXPECT_TRUE(Body(down)["message"].get<std::string>().starts_with("连接 SSO 失败: ")) << down.body;
}

TEST_P(DeviceLoginTest, ClientSecretIsSentOnlyWhenSet) {
  common::env::Set("SSO_CLIENT_SECRET", "  s3cret ");
  ASSERT_FALSE(SignIn(Identity{}).empty());
  EXPECT_EQ(standin_->Requests("/oauth/device/authorization").at(0).form.at("client_secret"), "s3cret");
  EXPECT_EQ(standin_->Requests("/oauth/token").at(0).form.at("client_secret"), "s3cret");
}

TEST_P(DeviceLoginTest, PollRefusals) {
  struct Case {
    std::string name;
    Canned reply;
    int status;
    std::string message;
    bool flow_stays;
  };
  const std::vector<Case> cases = {
      {"expired token", {400, R"({"error":"expired_token"})"}, 400, "SSO 设备授权已过期，请重新登录", false},
      {"denied", {400, R"({"error":"access_denied"})"}, 400, "SSO 设备授权失败: access_denied", false},
      {"denied with 503",
       {503, R"({"error":"temporarily_unavailable"})"},
       503,
       "SSO 设备授权失败: temporarily_unavailable",
       false},
      {"error body not json", {500, "oops", "text/plain"}, 502, "SSO Token 错误响应无效", true},
      {"grant not json", {200, "{", "text/plain"}, 502, "SSO Token 响应格式无效", true},
      {"refusal without code counts as a grant", {400, R"({"detail":"x"})"}, 401, "SSO 未返回 ID Token", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const std::string flow = StartFlow();
    standin_->QueueTokenReply(tc.reply);
    auto r = Poll(flow);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(Body(r)["message"], tc.message);
    EXPECT_EQ(*orm::Count<model::SSODeviceState>(*sys_, orm::Query().Eq("flow_id", flow)), tc.flow_stays ? 1 : 0);
    ASSERT_TRUE(sys_->Exec("DELETE FROM `sso_device_states` WHERE `flow_id` <> ''"));
  }

  const std::string kept = StartFlow();
  for (const std::string& bad : {std::string(""), std::string("unknown"), std::string("%20")}) {
    auto r = Poll(bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Body(r)["message"], "SSO 设备授权已过期，请重新登录");
  }
  EXPECT_EQ(Flows(), 1);
  // A flow past its time is removed by the poll that finds it.
  ASSERT_TRUE(orm::Update<model::SSODeviceState>(
      *sys_, orm::Query().Eq("flow_id", kept),
      {{"expires_at", orm::DateTimeValue(std::chrono::system_clock::now() - std::chrono::seconds(5))}}));
  auto r = Poll(kept);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Flows(), 0);
  EXPECT_EQ(Users(), 0);

  // A later start purges flows past their time.
  const std::string stale = StartFlow();
  ASSERT_TRUE(orm::Update<model::SSODeviceState>(
      *sys_, orm::Query().Eq("flow_id", stale),
      {{"expires_at", orm::DateTimeValue(std::chrono::system_clock::now() - std::chrono::seconds(5))}}));
  StartFlow();
  for (int i = 0; i < 50 && Flows() != 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Flows(), 1);
}

TEST_P(DeviceLoginTest, IDTokenChecks) {
  const int64_t now = common::NowUnix();
  using Tweak = std::function<void(json&, json&)>;
  struct Case {
    std::string name;
    Tweak tweak;
    std::string message;  // empty: signed in
  };
  const std::vector<Case> cases = {
      {"alg none", [](json& h, json&) { h["alg"] = "none"; }, "SSO ID Token 必须使用 HS256"},
      {"alg lower case", [](json& h, json&) { h["alg"] = "hs256"; }, "SSO ID Token 必须使用 HS256"},
      {"typ ignored", [](json& h, json&) { h["typ"] = 7; }, ""},
      {"issuer differs", [](json&, json& c) { c["iss"] = "http://elsewhere"; }, "SSO ID Token issuer 校验失败"},
      {"issuer with slash", [](json&, json& c) { c["iss"] = c["iss"].get<std::string>() + "/"; }, ""},
      {"audience other text", [](json&, json& c) { c["aud"] = "someone"; }, "SSO ID Token audience 校验失败"},
      {"audience array",
       [](json&, json& c) {
         c["aud"] = {"x", StandIn::kClientID};
       },
       ""},
      {"audience number", [](json&, json& c) { c["aud"] = 5; }, "SSO ID Token audience 校验失败"},
      {"audience missing", [](json&, json& c) { c.erase("aud"); }, "SSO ID Token audience 校验失败"},
      {"expired", [now](json&, json& c) { c["exp"] = now - 5; }, "SSO ID Token 已过期"},
      {"issued at zero", [](json&, json& c) { c["iat"] = 0; }, "SSO ID Token 签发时间无效"},
      {"issued in the future", [now](json&, json& c) { c["iat"] = now + 600; }, "SSO ID Token 签发时间无效"},
      {"access token use", [](json&, json& c) { c["token_use"] = "access"; }, "SSO ID Token 类型或用户标识无效"},
      {"exp as text", [](json&, json& c) { c["exp"] = "soon"; }, "SSO ID Token 载荷无效"},
      {"exp fractional", [now](json&, json& c) { c["exp"] = now + 600.5; }, "SSO ID Token 载荷无效"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    standin_->SetIDTokenTweak(tc.tweak);
    auto r = Poll(StartFlow());
    if (tc.message.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.status, 401) << r.body;
      EXPECT_EQ(Body(r)["message"], tc.message);
    }
  }
  standin_->SetIDTokenTweak(nullptr);

  const std::string good = StandIn::SignJWT({{"alg", "HS256"}}, standin_->DefaultClaims(), StandIn::kSigningKey);
  const std::string h = good.substr(0, good.find('.'));
  const std::string rest = good.substr(good.find('.') + 1);
  const std::string claims = rest.substr(0, rest.find('.'));
  struct Raw {
    std::string name, token, message;
  };
  const std::vector<Raw> raws = {
      {"two parts", h + "." + claims, "SSO ID Token 格式无效"},
      {"header not base64", "@@." + rest, "SSO ID Token 头部无效"},
      {"header not json", "bm9wZQ." + rest, "SSO ID Token 必须使用 HS256"},
      {"signature not base64", h + "." + claims + ".***", "SSO ID Token 签名格式无效"},
      {"signature of another key", StandIn::SignJWT({{"alg", "HS256"}}, standin_->DefaultClaims(), "other-key"),
       "SSO ID Token 签名校验失败"},
      {"claims not base64", h + ".@@." + good.substr(good.rfind('.') + 1), "SSO ID Token 签名校验失败"},
  };
  for (const auto& tc : raws) {
    SCOPED_TRACE(tc.name);
    standin_->SetRawIDToken(tc.token);
    auto r = Poll(StartFlow());
    EXPECT_EQ(r.status, 401) << r.body;
    EXPECT_EQ(Body(r)["message"], tc.message);
  }
  // Without a signing key the signature is not looked at, but the algorithm still is.
  common::env::Unset("SSO_JWT_SIGNING_KEY");
  standin_->SetRawIDToken(h + "." + claims + ".anything");
  EXPECT_EQ(Poll(StartFlow()).status, 200);
  standin_->SetRawIDToken(std::nullopt);
  standin_->SetIDTokenTweak([](json& hd, json&) { hd["alg"] = "RS256"; });
  EXPECT_EQ(Body(Poll(StartFlow()))["message"], "SSO ID Token 必须使用 HS256");
}

TEST(ValidateIDToken, TimeBoundaries) {
  const int64_t now = 1'800'000'000;
  auto token = [&](int64_t exp, int64_t iat) {
    return StandIn::SignJWT(
        {{"alg", "HS256"}},
        {{"iss", "https://sso.test"}, {"aud", "cid"}, {"exp", exp}, {"iat", iat}, {"token_use", "id"}, {"sub", "s1"}},
        "k");
  };
  struct Case {
    int64_t exp, iat;
    std::string message;
  };
  const std::vector<Case> cases = {
      {now, now, "SSO ID Token 已过期"},
      {now + 1, now, ""},
      {now + 100, now + 60, ""},
      {now + 100, now + 61, "SSO ID Token 签发时间无效"},
      {now + 100, 0, "SSO ID Token 签发时间无效"},
      {now + 100, 1, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.exp - now) + "/" + std::to_string(tc.iat - now));
    auto got = service::validateIDToken(token(tc.exp, tc.iat), "https://sso.test/", "cid", "k", now);
    if (tc.message.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, "s1");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), tc.message);
    }
  }
  EXPECT_EQ(service::validateIDToken("", "i", "a", "k", now).error().message(), "SSO 未返回 ID Token");
  auto empty_sub = StandIn::SignJWT(
      {{"alg", "HS256"}}, {{"iss", "i"}, {"aud", "a"}, {"exp", now + 9}, {"iat", now}, {"token_use", "id"}}, "k");
  EXPECT_EQ(service::validateIDToken(empty_sub, "i", "a", "k", now).error().message(),
            "SSO ID Token 类型或用户标识无效");
}

TEST_P(DeviceLoginTest, UserInfoMustMatchAndFit) {
  struct Case {
    std::string name;
    Canned reply;
    int status;
    std::string message;
  };
  const std::string big = R"({"sub":"user-00012345","name":")" + std::string((1 << 20) + 10, 'a') + R"("})";
  const std::vector<Case> cases = {
      {"other subject", {200, R"({"sub":"somebody-else"})"}, 401, "SSO ID Token 与 UserInfo 用户不一致"},
      {"no subject", {200, R"({"name":"x"})"}, 502, "SSO UserInfo 响应无效"},
      {"refused", {500, R"({"error":"x"})"}, 502, "SSO UserInfo 接口返回 500"},
      {"over one MiB", {200, big}, 502, "SSO UserInfo 响应无效"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    standin_->SetUserInfoReply(tc.reply);
    auto r = Poll(StartFlow());
    EXPECT_EQ(r.status, tc.status) << r.body.substr(0, 300);
    EXPECT_EQ(Body(r)["message"], tc.message);
  }
  EXPECT_EQ(Users(), 0);
  EXPECT_EQ(Flows(), 0);
}

TEST_P(DeviceLoginTest, NoSealingKeyCreatesNoAccount) {
  struct Case {
    std::string key;
    int status;
  };
  const std::vector<Case> cases = {
      {"", 500},
      {std::string(31, 'k'), 500},
      {"  " + std::string(31, 'k') + "  ", 500},
      {service::kSSOKeyPlaceholder, 500},
      {std::string(32, 'k'), 200},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.key);
    common::env::Set("SSO_ENCRYPTION_KEY", tc.key);
    auto r = Poll(StartFlow());
    EXPECT_EQ(r.status, tc.status) << r.body;
    if (tc.status == 500) {
      EXPECT_EQ(Body(r)["message"], "请配置至少32位随机 SSO_ENCRYPTION_KEY");
      EXPECT_EQ(Users(), 0);
      EXPECT_EQ(*orm::Count<model::SSOIdentity>(*sys_), 0);
    }
  }
  EXPECT_EQ(orm::First<model::User>(*sys_)->Role, "admin");
}

TEST_P(DeviceLoginTest, DisabledAccountIsRefusedUntouched) {
  ASSERT_FALSE(SignIn(Identity{}).empty());
  ASSERT_TRUE(orm::Update<model::User>(*sys_, orm::Query().Eq("id", 1), {{"status", 2}}));
  const auto before = *orm::First<model::SSOIdentity>(*sys_);
  const auto user_before = *orm::First<model::User>(*sys_);
  auto r = Poll(StartFlow());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Body(r)["message"], "账户已被禁用");
  const auto after = *orm::First<model::SSOIdentity>(*sys_);
  EXPECT_EQ(after.AccessTokenEncrypted, before.AccessTokenEncrypted);
  EXPECT_EQ(orm::First<model::User>(*sys_)->LastLoginAt, user_before.LastLoginAt);
}

TEST_P(DeviceLoginTest, LaterLoginKeepsNicknameAndExpiry) {
  Identity first;
  first.name = "";
  first.preferred_username = "alice";
  ASSERT_FALSE(SignIn(first).empty());
  EXPECT_EQ(orm::First<model::User>(*sys_)->Nickname, "alice");
  ASSERT_TRUE(orm::Update<model::User>(*sys_, orm::Query().Eq("id", 1), {{"nickname", "Chosen"}}));
  const auto expires = orm::First<model::SSOIdentity>(*sys_)->ExpiresAt;
  standin_->SetGrantExtra({{"expires_in", nullptr}});
  ASSERT_FALSE(SignIn(first).empty());
  EXPECT_EQ(orm::First<model::User>(*sys_)->Nickname, "Chosen");
  EXPECT_EQ(orm::First<model::SSOIdentity>(*sys_)->ExpiresAt, expires);
  // Another issuer address is another link, so the same person gets a second account.
  common::env::Set("SSO_ISSUER", standin_->Issuer() + "//");
  ASSERT_FALSE(SignIn(first).empty());
  EXPECT_EQ(Users(), 1);
}

TEST_P(DeviceLoginTest, UsernamesAreCleanUniqueAndFit) {
  struct Case {
    std::string preferred, username, sub, want;
  };
  const std::vector<Case> cases = {
      {"张三 Li", "", "s-zs", "张三_Li"},
      {std::string(50, 'q'), "", "s-q", std::string(42, 'q')},
      {"alice", "", "first-alice", "alice"},
      {"alice", "", "user-00012345", "alice_012345_1"},
      {"alice", "", "x-user-00012345", "alice_012345_2"},
      {"", "alice", "abc", "alice_abc_1"},
      {" ", "  ", "42", "sso_42"},
      {std::string(42, 'w'), "", "s-w1", std::string(42, 'w')},
      {std::string(45, 'w'), "", "tail-123456", std::string(42 - 1, 'w') + "_123456_1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.want);
    Identity who{tc.sub, tc.username, "", tc.preferred, ""};
    const std::string sid = SignIn(who);
    ASSERT_FALSE(sid.empty());
    const uint64_t id = SessionUint(*GetSessionData(sid), kSessionUserID);
    auto user = orm::First<model::User>(*sys_, orm::Query().Eq("id", id));
    EXPECT_EQ(user->Username, tc.want);
  }
}

TEST_P(DeviceLoginTest, LongNamesAreCutByCharacters) {
  Identity who{"s-long", "", "", std::string(60, 'p'), ""};
  for (int i = 0; i < 60; ++i) who.name += "龙";
  const std::string sid = SignIn(who);
  ASSERT_FALSE(sid.empty());
  auto user = orm::First<model::User>(*sys_);
  EXPECT_EQ(user->Username, std::string(42, 'p'));
  std::string want;
  for (int i = 0; i < 50; ++i) want += "龙";
  EXPECT_EQ(user->Nickname, want);
}

TEST_P(DeviceLoginTest, SystemDatabaseMissing) {
  const std::string flow = StartFlow();
  database::SetSystemDB(nullptr);
  auto poll = Poll(flow);
  auto start = Call("POST", "/v1/auth/sso/device/start");
  database::SetSystemDB(sys_);
  EXPECT_EQ(poll.status, 503);
  EXPECT_EQ(Body(poll)["message"], "系统数据库不可用");
  EXPECT_EQ(start.status, 503);
  EXPECT_EQ(Body(start)["message"], "系统数据库不可用");
  EXPECT_EQ(Poll(flow).status, 200);
}

TEST_P(DeviceLoginTest, SubjectsDifferingInCaseAreDifferentPeople) {
  ASSERT_FALSE(SignIn(Identity{"Case-Sub", "casey", "", "casey", ""}).empty());
  const auto link = *orm::First<model::SSOIdentity>(*sys_);
  standin_->SetIdentity(Identity{"case-sub", "other", "", "other", ""});
  auto r = Poll(StartFlow());
  // SQLite links a second account; MySQL's case-blind unique index refuses it. Never the first account.
  if (r.status == 200) {
    EXPECT_NE(Body(r)["data"]["user"]["id"], 1) << r.body;
  } else {
    EXPECT_EQ(r.status, 500) << r.body;
  }
  const auto after = *orm::First<model::SSOIdentity>(*sys_, orm::Query().Eq("user_id", 1));
  EXPECT_EQ(after.Subject, "Case-Sub");
  EXPECT_EQ(after.AccessTokenEncrypted, link.AccessTokenEncrypted);
}

INSTANTIATE_TEST_SUITE_P(Backends, DeviceLoginTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
