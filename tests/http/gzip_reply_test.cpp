// JSON and CSV replies go out gzip-compressed to a client that takes it, whole or streamed, with the same bytes
// inside; everything else, and every reply to a client that does not take gzip, goes out as it was.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "fixtures/http_client.h"
#include "http/server.h"

#include "http/handle/game_api_fixture.h"
#include "http/list_reply.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace {

namespace orm = sql::orm;
using testdb::Backend;

constexpr const char* kBrowserAccept = "gzip, deflate, br";

class GzipReplyTest : public apitest::GameApiTest {
 protected:
  // Members whose names fill the ranking export, and land records of `width` bytes each.
  void Seed(int members, int lands, size_t width) {
    for (int i = 1; i <= members; ++i) {
      model::TeamUser u;
      u.Id = i;
      u.Name = "成员" + std::to_string(i) + std::string(40, 'm');
      u.Group = "组" + std::to_string(i % 4);
      ASSERT_TRUE(orm::Insert(*game_, u));
    }
    for (int i = 0; i < lands; ++i) {
      model::LandRecord land;
      land.PlayerId = 1;
      land.PlayerName = "甲\"<" + std::to_string(i);
      land.DefenderName = std::to_string(i) + std::string(width, 'x') + "\"<引号>\n";
      land.LandPos = 1230045 + i;
      land.AttackTime = 1700000000 + i;
      ASSERT_TRUE(orm::Insert(*game_, land));
    }
  }

  testhttp::Reply Fetch(const std::string& target, const testhttp::Headers& extra = {}) {
    testhttp::Headers h = extra;
    h.push_back({"X-Session-ID", user_db_});
    return testhttp::Fetch(server_->port(), "GET", target, h);
  }
};

TEST_P(GzipReplyTest, CompressedWhenAcceptedWithTheSameBytesInside) {
  Seed(120, 300, 1000);
  struct Case {
    std::string name, target;
    bool streamed;
    bool compressed;  // to a client that takes gzip
  };
  const std::vector<Case> cases = {
      {"large JSON", "/v1/land/records?only_members=0&page_size=20", false, true},
      {"streamed list", "/v1/land/records?only_members=0&page_size=-1", true, true},
      {"CSV download", "/v1/points/export", false, true},
      {"small JSON", "/v1/land/records?only_members=0&page_size=1", false, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto plain = Fetch(tc.target);
    ASSERT_EQ(plain.status, 200) << plain.body.substr(0, 300);
    EXPECT_FALSE(plain.HasHeader("Content-Encoding"));
    EXPECT_EQ(plain.Header("Transfer-Encoding") == "chunked", tc.streamed);
    EXPECT_EQ(plain.Header("Vary"), tc.compressed ? "Accept-Encoding" : "");
    if (tc.streamed) {
      EXPECT_GT(plain.body.size(), 2 * http::ListReply::kChunkBytes);
    }

    const auto gz = Fetch(tc.target, {{"Accept-Encoding", kBrowserAccept}});
    ASSERT_EQ(gz.status, 200);
    EXPECT_EQ(gz.Header("Content-Type"), plain.Header("Content-Type"));
    EXPECT_EQ(gz.Header("Vary"), plain.Header("Vary"));
    EXPECT_EQ(gz.Header("Transfer-Encoding"), plain.Header("Transfer-Encoding"));
    EXPECT_EQ(gz.Header("Content-Disposition"), plain.Header("Content-Disposition"));
    if (tc.compressed) {
      EXPECT_EQ(gz.Header("Content-Encoding"), "gzip");
      EXPECT_LT(gz.body.size(), plain.body.size() / 4);
      const std::string inside = testhttp::Gunzip(gz.body);
      EXPECT_EQ(inside.size(), plain.body.size());
      EXPECT_TRUE(inside == plain.body);
    } else {
      EXPECT_FALSE(gz.HasHeader("Content-Encoding"));
      EXPECT_EQ(gz.body, plain.body);
    }

    for (const std::string refusal : {"gzip;q=0, identity", "br"}) {
      SCOPED_TRACE(refusal);
      const auto r = Fetch(tc.target, {{"Accept-Encoding", refusal}});
      EXPECT_FALSE(r.HasHeader("Content-Encoding"));
      EXPECT_TRUE(r.body == plain.body);
    }
  }
}

TEST_P(GzipReplyTest, VaryKeepsTheOriginAndWorkbooksStayZipped) {
  Seed(1, 300, 200);
  const testhttp::Headers cross = {{"Accept-Encoding", kBrowserAccept}, {"Origin", "http://elsewhere.test"}};
  for (const std::string target :
       {"/v1/land/records?only_members=0&page_size=20", "/v1/land/records?only_members=0&page_size=-1"}) {
    SCOPED_TRACE(target);
    const auto r = Fetch(target, cross);
    EXPECT_EQ(r.Header("Vary"), "Origin, Accept-Encoding");
    EXPECT_EQ(r.Header("Content-Encoding"), "gzip");
  }
  const auto book = Fetch("/v1/land/records/export?only_members=0", {{"Accept-Encoding", kBrowserAccept}});
  ASSERT_EQ(book.status, 200);
  EXPECT_GT(book.body.size(), 4096U);
  EXPECT_FALSE(book.HasHeader("Content-Encoding"));
  EXPECT_TRUE(book.body.starts_with("PK"));
}

// A body gzip would make larger goes out as it is, and says so: no Content-Encoding over plain bytes.
TEST(GzipReply, ABodyThatDoesNotShrinkGoesPlain) {
  std::string noise(16 << 10, '\0');
  uint32_t state = 20261218;
  for (char& ch : noise) {
    state = state * 1103515245u + 12345u;
    ch = static_cast<char>(state >> 24);
  }
  auto engine = http::NewRouter();
  engine->Group("/v1").GET("test/noise", [&noise](http::Context& c) { c.Data(200, "application/json", noise); });
  testhttp::ServerFixture server(engine);
  const auto r = testhttp::Fetch(server.port(), "GET", "/v1/test/noise", {{"Accept-Encoding", kBrowserAccept}});
  ASSERT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("Content-Encoding")) << r.Header("Content-Encoding");
  EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
  EXPECT_TRUE(r.body == noise);
}

INSTANTIATE_TEST_SUITE_P(Backends, GzipReplyTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
