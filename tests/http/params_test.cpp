#include "http/params.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixtures/http_client.h"
#include "http/multipart.h"

namespace {

TEST(ParamsTest, FirstNonEmptySkipsBlankTextsAndKeepsTheChosenOneUntrimmed) {
  EXPECT_EQ(http::firstNonEmpty(std::string(""), std::string(" \t"), std::string(" a "), std::string("b")), " a ");
  EXPECT_EQ(http::firstNonEmpty(std::string(" "), std::string("")), "");
  EXPECT_EQ(http::firstNonEmpty("x"), "x");
}

TEST(ParamsTest, LenientNumbersAndPagingFallBackToTheRouteDefault) {
  EXPECT_EQ(http::IntOr("12"), 12);
  EXPECT_EQ(http::IntOr("x"), 0);
  EXPECT_EQ(http::IntOr(" 12", 9), 9);
  EXPECT_EQ(http::IntOr("99999999999999999999", 3), 3);
  EXPECT_EQ(http::FloatOr("0.5"), 0.5);
  EXPECT_EQ(http::FloatOr("nan", 1), 1);
  EXPECT_EQ(http::IntOrAbsent(std::nullopt, 1), 1);
  EXPECT_EQ(http::IntOrAbsent(std::string(""), 1), 0);

  struct Case {
    std::string page, size;
    int64_t want_page, want_size;
  };
  const Case cases[] = {
      {"3", "50", 3, 50},   {"-3", "0", 1, 20}, {"x", "101", 1, 20}, {"", "", 1, 20},
      {"0", "100", 1, 100}, {"2", "1", 2, 1},   {"1", "-5", 1, 20},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::PageNumber(c.page), c.want_page) << c.page;
    EXPECT_EQ(http::SizeWithin(c.size, 1, 100, 20), c.want_size) << c.size;
  }
  EXPECT_EQ((http::Paging{3, 20}.Offset()), 40);
  EXPECT_EQ((http::Paging{INT64_MAX, 100}.Offset()), INT64_MAX);
}

// Each route echoes what one helper read, so the sources are seen apart over real HTTP.
class ParamSourcesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto e = std::make_shared<http::Engine>();
    auto v1 = e->Group("/v1");
    v1.Any("form-or-query", [](http::Context& c) { c.String(200, http::FormOrQuery(c, "k")); });
    v1.Any("query-int", [](http::Context& c) {
      auto v = http::queryInt(c, "n");
      c.String(200, v ? std::to_string(*v) : "none");
    });
    v1.Any("json", [](http::Context& c) {
      const nlohmann::json* doc = http::JSONObjectBody(c);
      const nlohmann::json* again = http::JSONObjectBody(c);  // the body is read once
      std::string out = doc ? doc->dump() : "none";
      out += again == doc ? "" : " differs";
      out += " q=" + c.Query("k") + " f=" + http::PostFormValue(c, "k").value_or("-");
      c.String(200, out);
    });
    v1.Any("paging", [](http::Context& c) {
      auto p = http::QueryPaging(c, {.default_size = 100, .max_size = 500});
      c.String(200, std::to_string(p.page) + "/" + std::to_string(p.page_size) + "/" + std::to_string(p.Offset()));
    });
    server_ = new testhttp::ServerFixture(e);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static std::string Body(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& type = "") {
    return testhttp::Fetch(server_->port(), method, target, {}, body, type).body;
  }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* ParamSourcesTest::server_ = nullptr;

TEST_F(ParamSourcesTest, FormFieldWinsOverTheQueryUnlessBlank) {
  const std::string form = "application/x-www-form-urlencoded";
  EXPECT_EQ(Body("POST", "/v1/form-or-query?k=q", "k=f", form), "f");
  EXPECT_EQ(Body("POST", "/v1/form-or-query?k=q", "k=+", form), "q");
  EXPECT_EQ(Body("GET", "/v1/form-or-query?k=q"), "q");
  const std::string multipart = "multipart/form-data; boundary=XX";
  EXPECT_EQ(Body("POST", "/v1/form-or-query?k=q",
                 "--XX\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nm\r\n--XX--\r\n", multipart),
            "m");
  // A form field of a GET is no form field.
  EXPECT_EQ(Body("GET", "/v1/form-or-query", "k=f", form), "");
}

TEST_F(ParamSourcesTest, QueryIntTrimsAndRefusesNonNumbers) {
  EXPECT_EQ(Body("GET", "/v1/query-int?n=%2042%20"), "42");
  EXPECT_EQ(Body("GET", "/v1/query-int?n=4x"), "none");
  EXPECT_EQ(Body("GET", "/v1/query-int?n=%20"), "none");
  EXPECT_EQ(Body("GET", "/v1/query-int"), "none");
  EXPECT_EQ(Body("POST", "/v1/query-int", "n=5", "application/x-www-form-urlencoded"), "none");
}

TEST_F(ParamSourcesTest, JSONBodyIsReadWhateverItsTypeAndNeverMixedWithQueryOrForm) {
  EXPECT_EQ(Body("POST", "/v1/json?k=q", R"({"k":1})", "application/json"), R"({"k":1} q=q f=-)");
  EXPECT_EQ(Body("POST", "/v1/json", R"({"k":"t"})", "text/plain"), R"({"k":"t"} q= f=-)");
  EXPECT_EQ(Body("POST", "/v1/json", "[1,2]", "application/json"), "none q= f=-");
  EXPECT_EQ(Body("POST", "/v1/json", "{bad", "application/json"), "none q= f=-");
  EXPECT_EQ(Body("POST", "/v1/json", "k=v", "application/x-www-form-urlencoded"), "none q= f=v");
}

TEST_F(ParamSourcesTest, PagingFollowsTheRouteRule) {
  EXPECT_EQ(Body("GET", "/v1/paging?page=3&page_size=50"), "3/50/100");
  EXPECT_EQ(Body("GET", "/v1/paging?page=-1&page_size=501"), "1/100/0");
  EXPECT_EQ(Body("GET", "/v1/paging"), "1/100/0");
}

}  // namespace
