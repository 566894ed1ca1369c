#include "http/response.h"

#include <limits>

#include <gtest/gtest.h>

#include "http/test_client.h"

namespace {

using testhttp::Fetch;

struct EnvelopeCase {
  std::string name;
  http::Response resp;
  bool success;
  int status;
  std::string body;
};

std::vector<EnvelopeCase> Cases() {
  nlohmann::ordered_json data;
  data["z"] = 1;
  data["a"] = "<b>&";
  return {
      {"success_ignores_code", {404, "", nullptr}, true, 200, R"({"code":200,"message":"ok","data":null})"},
      {"success_keeps_message_and_data", {0, "保存成功", data}, true, 200,
       R"({"code":200,"message":"保存成功","data":{"z":1,"a":"\u003cb\u003e\u0026"}})"},
      {"error_zero", {0, "", nullptr}, false, 500, R"({"code":500,"message":"error","data":null})"},
      {"error_401", {401, "请先登录", nullptr}, false, 401, R"({"code":401,"message":"请先登录","data":null})"},
      {"error_600", {600, "x", nullptr}, false, 500, R"({"code":600,"message":"x","data":null})"},
      {"error_99", {99, "x", nullptr}, false, 500, R"({"code":99,"message":"x","data":null})"},
      {"error_negative", {-3, "x", nullptr}, false, 500, R"({"code":-3,"message":"x","data":null})"},
      {"error_599", {599, "x", nullptr}, false, 599, R"({"code":599,"message":"x","data":null})"},
      {"error_keeps_data", {400, "bad", nlohmann::ordered_json::array({1, 2})}, false, 400,
       R"({"code":400,"message":"bad","data":[1,2]})"},
  };
}

class EnvelopeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = std::make_shared<http::Engine>();
    auto g = e->Group("/");
    for (const auto& tc : Cases()) {
      const http::Response resp = tc.resp;
      if (tc.success) {
        g.GET(tc.name, [resp](http::Context& c) { resp.Success(c); });
      } else {
        g.GET(tc.name, [resp](http::Context& c) { resp.Error(c); });
        g.GET(tc.name + "_http", [resp](http::Context& c) { resp.ErrorWithHTTP(c); });
      }
    }
    server_ = new testhttp::ServerFixture(e);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* EnvelopeTest::server_ = nullptr;

TEST_F(EnvelopeTest, StatusCodeAndKeyOrder) {
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    auto r = Fetch(server_->port(), "GET", "/" + tc.name);
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
    if (!tc.success) {
      auto same = Fetch(server_->port(), "GET", "/" + tc.name + "_http");
      EXPECT_EQ(same.status, r.status);
      EXPECT_EQ(same.body, r.body);
    }
  }
}

TEST(Envelope, InvalidUTF8NeverThrows) {
  std::string body = http::EnvelopeJSON(200, "ok", nlohmann::ordered_json("a\xff" "b"));
  EXPECT_EQ(body, "{\"code\":200,\"message\":\"ok\",\"data\":\"a\xEF\xBF\xBD" "b\"}");
}

TEST(ParseInt, AcceptsOnlyPlainDecimal) {
  struct Case {
    std::string text;
    bool ok;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {"12", true, 12},
      {"+12", true, 12},
      {"-12", true, -12},
      {"0", true, 0},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {" 12", false, 0},
      {"12 ", false, 0},
      {"1.5", false, 0},
      {"12a", false, 0},
      {"", false, 0},
      {"+", false, 0},
      {"--1", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    int64_t v = 777;
    auto st = http::ParseInt(tc.text, v);
    EXPECT_EQ(st.has_value(), tc.ok);
    EXPECT_EQ(v, tc.ok ? tc.want : 777);
    if (!tc.ok) {
      EXPECT_FALSE(st.error().message().empty());
    }
  }
}

TEST(ParseUint, AcceptsOnlyUnsignedDecimal) {
  struct Case {
    std::string text;
    bool ok;
    uint64_t want;
  };
  const std::vector<Case> cases = {
      {"18446744073709551615", true, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"7", true, 7},
      {"-1", false, 0},
      {"+1", false, 0},
      {"", false, 0},
      {"1e3", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    uint64_t v = 777;
    EXPECT_EQ(http::ParseUint(tc.text, v).has_value(), tc.ok);
    EXPECT_EQ(v, tc.ok ? tc.want : 777u);
  }
}

}  // namespace
