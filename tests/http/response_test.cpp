#include "http/response.h"

#include <gtest/gtest.h>

#include <limits>

#include "fixtures/http_client.h"

namespace {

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
      {"success_keeps_message_and_data",
       {0, "保存成功", data},
       true,
       200,
       R"({"code":200,"message":"保存成功","data":{"z":1,"a":"\u003cb\u003e\u0026"}})"},
      {"error_zero", {0, "", nullptr}, false, 500, R"({"code":500,"message":"error","data":null})"},
      {"error_401", {401, "请先登录", nullptr}, false, 401, R"({"code":401,"message":"请先登录","data":null})"},
      {"error_600", {600, "x", nullptr}, false, 500, R"({"code":600,"message":"x","data":null})"},
      {"error_99", {99, "x", nullptr}, false, 500, R"({"code":99,"message":"x","data":null})"},
      {"error_negative", {-3, "x", nullptr}, false, 500, R"({"code":-3,"message":"x","data":null})"},
      {"error_599", {599, "x", nullptr}, false, 599, R"({"code":599,"message":"x","data":null})"},
      {"error_keeps_data",
       {400, "bad", nlohmann::ordered_json::array({1, 2})},
       false,
       400,
       R"({"code":400,"message":"bad","data":[1,2]})"},
      // A failure's text after the prefix, however long, is cut with a note; never inside a character.
      {"error_long_message_cut",
       {500, "创建报告失败: " + std::string(1 << 20, 'v'), nullptr},
       false,
       500,
       R"({"code":500,"message":"创建报告失败: )" + std::string(4096 - 20, 'v') +
           R"( …[cut: 1048596 bytes in all]","data":null})"},
      {"error_cut_at_a_character",
       {500, std::string(4095, 'x') + "失败", nullptr},
       false,
       500,
       R"({"code":500,"message":")" + std::string(4095, 'x') + R"( …[cut: 4101 bytes in all]","data":null})"},
      {"error_at_the_cap_kept",
       {500, std::string(4096, 'x'), nullptr},
       false,
       500,
       R"({"code":500,"message":")" + std::string(4096, 'x') + R"(","data":null})"},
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

// Raw exchange: POCO's client keeps the status in an enum that cannot hold every code up to 599.
std::pair<std::string, std::string> RawGet(uint16_t port, const std::string& path) {
  std::string raw = testhttp::RawExchange(port, "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string::npos) return {raw, ""};
  return {raw.substr(0, head_end), raw.substr(head_end + 4)};
}

TEST_F(EnvelopeTest, StatusCodeAndKeyOrder) {
  for (const auto& tc : Cases()) {
    SCOPED_TRACE(tc.name);
    auto [head, body] = RawGet(server_->port(), "/" + tc.name);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(tc.status) + " ", 0), 0u) << head;
    EXPECT_EQ(body, tc.body);
    EXPECT_NE(head.find("Content-Type: application/json; charset=utf-8"), std::string::npos) << head;
    if (!tc.success) {
      auto [same_head, same_body] = RawGet(server_->port(), "/" + tc.name + "_http");
      EXPECT_EQ(same_head.substr(0, same_head.find("\r\n")), head.substr(0, head.find("\r\n")));
      EXPECT_EQ(same_body, body);
    }
  }
}

TEST(Envelope, InvalidUTF8NeverThrows) {
  std::string body = http::EnvelopeJSON(200, "ok",
                                        nlohmann::ordered_json("a\xff"
                                                               "b"));
  EXPECT_EQ(body,
            "{\"code\":200,\"message\":\"ok\",\"data\":\"a\xEF\xBF\xBD"
            "b\"}");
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
