#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/strings.h"
#include "fixtures/http_client.h"

namespace {

using testhttp::Fetch;
using testhttp::RawExchange;

std::shared_ptr<http::Engine> TestEngine() {
  auto e = std::make_shared<http::Engine>();
  e->NoRoute([](http::Context& c) { c.String(404, "no-route"); });
  auto v1 = e->Group("/v1");
  v1.GET("databases", [](http::Context& c) { c.String(200, "list"); });
  v1.GET("databases/seasons", [](http::Context& c) { c.String(200, "seasons"); });
  v1.GET("databases/:id", [](http::Context& c) { c.String(200, "info:" + c.Param("id")); });
  v1.GET("databases/:id/export", [](http::Context& c) { c.String(200, "export:" + c.Param("id")); });
  v1.PUT("databases/:id", [](http::Context& c) { c.String(200, "put:" + c.Param("id")); });
  v1.DELETE("databases/:id", [](http::Context& c) { c.String(200, "delete:" + c.Param("id")); });
  v1.Any("getTaskList", [](http::Context& c) { c.String(200, "any:" + c.Method()); });
  v1.GET("daily-report/list", [](http::Context& c) { c.String(200, "reports"); });
  v1.GET("daily-report/:date", [](http::Context& c) { c.String(200, "date:" + c.Param("date")); });
  v1.GET("daily-report/:date/text", [](http::Context& c) { c.String(200, "text:" + c.Param("date")); });
  v1.GET("pattern/:id", [](http::Context& c) { c.String(200, c.FullPath()); });
  v1.GET("crash", [](http::Context&) -> void { throw std::runtime_error("boom secret"); });
  v1.GET("crash-after-write", [](http::Context& c) {
    c.String(201, "partial");
    throw std::runtime_error("boom");
  });
  v1.POST("form", [](http::Context& c) {
    c.String(200, "q=" + c.Query("a") + " f=" + c.PostForm("a") + " n=" + std::to_string(c.FormValues().Empty()));
  });
  v1.POST("body", [](http::Context& c) {
    const size_t max = std::stoul(c.Query("max"));
    auto show = [](const common::Result<std::string>& r) { return r ? *r : "err:" + r.error().message(); };
    std::string first = show(c.ReadBody(max));
    c.String(200, first + "|" + show(c.ReadBody(max)));
  });
  v1.GET("stream", [](http::Context& c) {
    c.SetHeader("Content-Type", "text/event-stream");
    std::ostream& out = c.Stream(200);
    out << "event: one\ndata: 1\n\n" << std::flush;
    out << "event: two\ndata: 2\n\n" << std::flush;
  });
  auto g = v1.Group("g", {[](http::Context& c) { c.Set("trace", std::string("a")); },
                          [](http::Context& c) {
                            if (!c.Header("X-Stop").empty()) {
                              c.String(418, "stopped");
                              c.Abort();
                              return;
                            }
                            c.Set("trace", *c.GetAs<std::string>("trace") + "b");
                          }});
  g.GET("x", [](http::Context& c) { c.String(200, *c.GetAs<std::string>("trace") + "h"); });
  return e;
}

class RouterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testhttp::ServerFixture(TestEngine()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static uint16_t port() { return server_->port(); }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* RouterTest::server_ = nullptr;

struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string location;
};

TEST_F(RouterTest, RouteTable) {
  const std::vector<RouteCase> cases = {
      {"GET", "/v1/databases", 200, "list", ""},
      {"GET", "/v1/databases/seasons", 200, "seasons", ""},  // fixed beats named
      {"GET", "/v1/databases/7", 200, "info:7", ""},
      {"GET", "/v1/databases/seasons/export", 200, "export:seasons", ""},  // named when fixed leads nowhere
      {"GET", "/v1/databases/7/export", 200, "export:7", ""},
      {"GET", "/v1/databases/a%20b", 200, "info:a b", ""},
      {"PUT", "/v1/databases/7", 200, "put:7", ""},
      {"DELETE", "/v1/databases/seasons", 200, "delete:seasons", ""},
      {"PATCH", "/v1/databases/7", 404, "no-route", ""},  // a method the path lacks: never 405
      {"POST", "/v1/databases", 404, "no-route", ""},
      {"GET", "/v1/daily-report/list", 200, "reports", ""},
      {"GET", "/v1/daily-report/2024-05-01", 200, "date:2024-05-01", ""},
      {"GET", "/v1/daily-report/2024-05-01/text", 200, "text:2024-05-01", ""},
      {"GET", "/v1/pattern/9", 200, "/v1/pattern/:id", ""},
      {"GET", "/v1/databases//export", 404, "no-route", ""},  // a named segment never matches empty
      {"GET", "/v1/nothing", 404, "no-route", ""},
      {"GET", "/v1/databases/", 301, "", "/v1/databases"},
      {"GET", "/v1/databases/7/", 301, "", "/v1/databases/7"},
      {"GET", "/v1/databases/?page=2", 301, "", "/v1/databases?page=2"},
      {"POST", "/v1/getTaskList/", 307, "", "/v1/getTaskList"},
      {"PUT", "/v1/databases/7/", 307, "", "/v1/databases/7"},
      {"PATCH", "/v1/databases/7/", 404, "no-route", ""},
      {"GET", "/v1/g/x", 200, "abh", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Fetch(port(), tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    if (tc.status < 300 || tc.status >= 400) {
      EXPECT_EQ(r.body, tc.body);
    }
    EXPECT_EQ(r.Header("Location"), tc.location);
  }
}

TEST_F(RouterTest, AnyAnswersTheNineMethods) {
  for (const auto& m : http::AnyMethods()) {
    if (m == "CONNECT") continue;  // POCO's client cannot send a CONNECT with a path
    SCOPED_TRACE(m);
    auto r = Fetch(port(), m, "/v1/getTaskList");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, m == "HEAD" ? "" : "any:" + m);
  }
  std::string raw = RawExchange(port(), "CONNECT /v1/getTaskList HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("any:CONNECT"), std::string::npos) << raw;
}

TEST_F(RouterTest, BadPathEscapeIs400) {
  auto r = Fetch(port(), "GET", "/v1/databases/%zz");
  EXPECT_EQ(r.status, 400);
}

TEST_F(RouterTest, CrashRecoveryAnswers500WithEmptyBody) {
  auto r = Fetch(port(), "GET", "/v1/crash");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  for (const auto& [k, v] : r.response) EXPECT_EQ(v.find("boom"), std::string::npos) << k;
  // A reply written before the failure stands; the server keeps serving.
  auto partial = Fetch(port(), "GET", "/v1/crash-after-write");
  EXPECT_EQ(partial.status, 201);
  EXPECT_EQ(partial.body, "partial");
  EXPECT_EQ(Fetch(port(), "GET", "/v1/databases").body, "list");
}

TEST_F(RouterTest, GroupMiddlewareRunsInOrderAndCanStopTheChain) {
  auto r = Fetch(port(), "GET", "/v1/g/x", {{"X-Stop", "1"}});
  EXPECT_EQ(r.status, 418);
  EXPECT_EQ(r.body, "stopped");
}

TEST_F(RouterTest, QueryAndFormAreSeparate) {
  auto r = Fetch(port(), "POST", "/v1/form?a=query", {}, "a=form&b=2", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, "q=query f=form n=0");
  auto json = Fetch(port(), "POST", "/v1/form?a=query", {}, "{\"a\":\"x\"}", "application/json");
  EXPECT_EQ(json.body, "q=query f= n=1");
  auto charset =
      Fetch(port(), "POST", "/v1/form", {}, "a=%E4%B8%AD+x", "application/x-www-form-urlencoded; charset=UTF-8");
  EXPECT_EQ(charset.body, "q= f=\xE4\xB8\xAD x n=0");
}

TEST_F(RouterTest, OversizedFormIsRefusedAndTheConnectionClosed) {
  std::string big = "a=" + std::string(http::Context::kMaxFormBody, 'x');
  auto r = Fetch(port(), "POST", "/v1/form", {}, big, "application/x-www-form-urlencoded");
  EXPECT_EQ(r.body, "q= f= n=1");
  EXPECT_EQ(common::ToLower(r.Header("Connection")), "close");
}

TEST_F(RouterTest, ReadBodyKeepsItsAnswer) {
  EXPECT_EQ(Fetch(port(), "POST", "/v1/body?max=10", {}, "hello").body, "hello|hello");
  auto over = Fetch(port(), "POST", "/v1/body?max=3", {}, "hello");
  EXPECT_EQ(over.body, "err:request body too large|err:request body too large");
  EXPECT_EQ(common::ToLower(over.Header("Connection")), "close");
  std::string chunked = RawExchange(port(),
                                    "POST /v1/body?max=3 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                    "5\r\nhello\r\n0\r\n\r\n");
  EXPECT_NE(chunked.find("err:request body too large|err:"), std::string::npos) << chunked;
  EXPECT_NE(common::ToLower(chunked).find("connection: close"), std::string::npos) << chunked;
}

TEST_F(RouterTest, BodyWithoutLengthIsNotWaitedFor) {
  auto start = std::chrono::steady_clock::now();
  std::string raw = RawExchange(port(),
                                "POST /v1/form HTTP/1.1\r\nHost: x\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(raw.rfind("HTTP/1.1 200", 0), 0u) << raw;
  EXPECT_NE(raw.find("f= n=1"), std::string::npos);
}

TEST_F(RouterTest, ChunkedFormIsRead) {
  std::string raw = RawExchange(port(),
                                "POST /v1/form HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                                "Content-Type: application/x-www-form-urlencoded\r\nConnection: close\r\n\r\n"
                                "4\r\na=ch\r\n0\r\n\r\n");
  EXPECT_NE(raw.find("f=ch n=0"), std::string::npos) << raw;
}

TEST_F(RouterTest, UnreadBodyDoesNotSpillIntoTheNextRequest) {
  std::string raw = RawExchange(port(),
                                "POST /v1/getTaskList HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                "GET /v1/databases/7 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(raw.find("any:POST"), std::string::npos) << raw;
  EXPECT_NE(raw.find("info:7"), std::string::npos) << raw;
}

TEST_F(RouterTest, StreamedReplyArrivesInPieces) {
  auto r = Fetch(port(), "GET", "/v1/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.body, "event: one\ndata: 1\n\nevent: two\ndata: 2\n\n");
}

TEST(RouterRegistration, ConflictsAreProgrammingErrors) {
  http::Engine e;
  auto g = e.Group("/v1");
  g.GET("a/:id", [](http::Context&) {});
  EXPECT_THROW(g.GET("a/:name/x", [](http::Context&) {}), std::logic_error);
  EXPECT_THROW(g.GET("a/:id", [](http::Context&) {}), std::logic_error);
  EXPECT_NO_THROW(g.POST("a/:id", [](http::Context&) {}));
  EXPECT_EQ(e.Routes().size(), 2u);
}

TEST(Values, SplitsPairsAndDropsBadOnes) {
  auto v = http::Values::Parse("a=1&a=2&b+c=d%20e&bad=%zz&semi;x=1&=empty&flag&&z=%41");
  ASSERT_NE(v.All("a"), nullptr);
  EXPECT_EQ(*v.All("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(v.Get("b c"), "d e");
  EXPECT_FALSE(v.Get("bad"));
  EXPECT_FALSE(v.Get("semi;x"));
  EXPECT_FALSE(v.Get("semi"));
  EXPECT_EQ(v.Get(""), "empty");
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_EQ(v.Get("z"), "A");
}

}  // namespace
