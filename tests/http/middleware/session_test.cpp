#include "http/middleware/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include "fixtures/http_client.h"

namespace {

using namespace http::middleware;
using testhttp::Fetch;

class SessionHTTPTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = std::make_shared<http::Engine>();
    auto g = e->Group("/");
    g.GET("sid", [](http::Context& c) { c.String(200, currentSessionID(c)); });
    g.GET("uid", [](http::Context& c) { c.String(200, std::to_string(getSessionUint(c, kSessionUserID))); });
    g.GET("bind", [](http::Context& c) {
      UpdateSessionDatabase(c, std::stoull(c.Query("id")));
      c.String(200, "ok");
    });
    g.GET("identity", [](http::Context& c) {
      SessionIdentity user{42, "neo", "admin"};
      updateSessionIdentity(c, &user);
      c.String(200, "ok");
    });
    g.GET("cookie", [](http::Context& c) { c.String(200, hasCookie(c, kSessionCookie) ? "yes" : "no"); });
    server_ = new testhttp::ServerFixture(e);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static uint16_t port() { return server_->port(); }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* SessionHTTPTest::server_ = nullptr;

TEST_F(SessionHTTPTest, IdComesFromHeaderThenCookieThenQuery) {
  struct Case {
    std::string name;
    testhttp::Headers headers;
    std::string query;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"none", {}, "", ""},
      {"header", {{"X-Session-ID", "h1"}}, "", "h1"},
      {"cookie", {{"Cookie", "other=1; session_id=c1"}}, "", "c1"},
      {"query", {}, "?session_id=q1", "q1"},
      {"header_wins", {{"X-Session-ID", "h1"}, {"Cookie", "session_id=c1"}}, "?session_id=q1", "h1"},
      {"empty_header_to_cookie", {{"X-Session-ID", ""}, {"Cookie", "session_id=c1"}}, "?session_id=q1", "c1"},
      {"empty_cookie_to_query", {{"Cookie", "session_id="}}, "?session_id=q1", "q1"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(Fetch(port(), "GET", "/sid" + tc.query, tc.headers).body, tc.want);
  }
  EXPECT_EQ(Fetch(port(), "GET", "/cookie", {{"Cookie", "session_id="}}).body, "yes");
  EXPECT_EQ(Fetch(port(), "GET", "/cookie", {{"Cookie", "x=1"}}).body, "no");
}

TEST_F(SessionHTTPTest, UnknownOrMissingSessionReadsAsNoUser) {
  EXPECT_EQ(Fetch(port(), "GET", "/uid").body, "0");
  EXPECT_EQ(Fetch(port(), "GET", "/uid", {{"X-Session-ID", generateSessionID()}}).body, "0");
  const std::string id = generateSessionID();
  SetSession(id, {{kSessionUserID, uint64_t{9}}});
  EXPECT_EQ(Fetch(port(), "GET", "/uid?session_id=" + id).body, "9");
  DeleteSession(id);
}

TEST_F(SessionHTTPTest, UpdateSessionDatabaseMarksTheChoice) {
  const std::string id = generateSessionID();
  ASSERT_EQ(Fetch(port(), "GET", "/bind?id=5", {{"X-Session-ID", id}}).body, "ok");
  auto s = GetSessionData(id);
  ASSERT_TRUE(s);  // made for an unknown id, without a user
  EXPECT_EQ(SessionUint(*s, kSessionDatabaseID), 5u);
  EXPECT_EQ(std::get<bool>(s->at(kSessionDatabaseBound)), true);
  EXPECT_EQ(std::get<bool>(s->at(kSessionDatabaseCleared)), false);
  EXPECT_EQ(SessionUint(*s, kSessionUserID), 0u);

  Fetch(port(), "GET", "/bind?id=0", {{"X-Session-ID", id}});
  s = GetSessionData(id);
  EXPECT_EQ(SessionUint(*s, kSessionDatabaseID), 0u);
  EXPECT_EQ(std::get<bool>(s->at(kSessionDatabaseBound)), true);
  EXPECT_EQ(std::get<bool>(s->at(kSessionDatabaseCleared)), true);

  const size_t before = SessionCount();
  Fetch(port(), "GET", "/bind?id=3");  // no session id: nothing happens
  EXPECT_EQ(SessionCount(), before);
  DeleteSession(id);
}

TEST_F(SessionHTTPTest, IdentityIsRewrittenButNeverCreated) {
  const std::string id = generateSessionID();
  Fetch(port(), "GET", "/identity", {{"X-Session-ID", id}});
  EXPECT_FALSE(GetSessionData(id));
  SetSession(id,
             {{kSessionUserID, uint64_t{42}}, {kSessionRole, std::string("user")}, {kSessionDatabaseID, uint64_t{3}}});
  Fetch(port(), "GET", "/identity", {{"X-Session-ID", id}});
  auto s = GetSessionData(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(std::get<std::string>(s->at(kSessionRole)), "admin");
  EXPECT_EQ(std::get<std::string>(s->at(kSessionUsername)), "neo");
  EXPECT_EQ(SessionUint(*s, kSessionDatabaseID), 3u);
  DeleteSession(id);
}

TEST(SessionStore, UintReadsNumbersOnly) {
  struct Case {
    std::string name;
    SessionValue value;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"unsigned", uint64_t{7}, 7},
      {"signed", int64_t{7}, 7},
      {"float", 7.0, 7},
      {"float_truncated", 7.9, 7},
      {"text", std::string("7"), 0},
      {"bool", true, 0},
      {"negative_signed_wraps", int64_t{-1}, UINT64_MAX},
      {"negative_float", -3.0, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(SessionUint({{kSessionUserID, tc.value}}, kSessionUserID), tc.want);
  }
  EXPECT_EQ(SessionUint({}, kSessionUserID), 0u);
}

TEST(SessionStore, SetReplacesAndReadsAreCopies) {
  const std::string id = generateSessionID();
  SetSession(id, {{kSessionUserID, uint64_t{1}}, {kSessionRole, std::string("user")}});
  SetSession(id, {{kSessionUserID, uint64_t{2}}});
  auto s = GetSessionData(id);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 1u);
  (*s)[kSessionUserID] = uint64_t{99};
  EXPECT_EQ(SessionUint(*GetSessionData(id), kSessionUserID), 2u);
  EXPECT_FALSE(GetSessionData(""));
  DeleteSession("");
  DeleteSession(id);
  DeleteSession(id);  // not held: no error
  EXPECT_FALSE(GetSessionData(id));
}

TEST(SessionStore, DeleteUserSessionsRemovesOnlyThatUser) {
  const std::string a = generateSessionID(), b = generateSessionID(), c = generateSessionID();
  SetSession(a, {{kSessionUserID, uint64_t{501}}});
  SetSession(b, {{kSessionUserID, int64_t{501}}});
  SetSession(c, {{kSessionUserID, uint64_t{502}}});
  DeleteUserSessions(501);
  EXPECT_FALSE(GetSessionData(a));
  EXPECT_FALSE(GetSessionData(b));
  EXPECT_TRUE(GetSessionData(c));
  DeleteSession(c);
}

TEST(SessionStore, SnapshotHoldsEverySessionById) {
  const std::string a = generateSessionID();
  SetSession(a, {{kSessionUserID, uint64_t{601}}, {kSessionUsername, std::string("ann")}});
  auto all = SnapshotSessions();
  auto it = std::find_if(all.begin(), all.end(), [&](const auto& kv) { return kv.first == a; });
  ASSERT_NE(it, all.end());
  EXPECT_EQ(std::get<std::string>(it->second.at(kSessionUsername)), "ann");
  DeleteSession(a);
}

TEST(SessionStore, IdsAre64LowercaseHexAndDistinct) {
  const std::regex hex("^[0-9a-f]{64}$");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = generateSessionID();
    EXPECT_TRUE(std::regex_match(id, hex)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 100u);
}

TEST(SessionStore, ConcurrentUseIsSafe) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = "concurrent-" + std::to_string(t) + "-" + std::to_string(i % 10);
        SetSession(id, {{kSessionUserID, uint64_t(700 + t)}});
        auto s = GetSessionData(id);
        if (s) {
          EXPECT_EQ(SessionUint(*s, kSessionUserID), uint64_t(700 + t));
        }
        if (i % 7 == 0) DeleteUserSessions(700 + t);
      }
      DeleteUserSessions(700 + t);
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 10; ++i)
      EXPECT_FALSE(GetSessionData("concurrent-" + std::to_string(t) + "-" + std::to_string(i)));
}

}  // namespace
