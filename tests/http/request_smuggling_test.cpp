// A write hidden in the body of a harmless request must never run as a request of its own, whatever the framing
// headers of the carrier say; well-framed bodies and pipelined requests still work.
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;

size_t Replies(const std::string& bytes) {
  size_t n = 0;
  for (size_t at = bytes.find("HTTP/1.1 "); at != std::string::npos; at = bytes.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

class RequestSmugglingTest : public apitest::GameApiTest {
 protected:
  void SetUp() override {
    GameApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    model::TeamUser u;
    u.Id = 12;
    u.Name = "m";
    ASSERT_TRUE(orm::Insert(*game_, u));
  }
  int64_t LedgerRows() { return *orm::Count<model::PointsLedger>(*game_); }
  std::string Adjust() const {
    const std::string form = "player_id=12&delta=1";
    return "POST /v1/points/adjust HTTP/1.1\r\nHost: x\r\nX-Session-ID: " + admin_db_ +
           "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
           "\r\n\r\n" + form;
  }
  std::string Info(const std::string& framing) const {
    return "GET /v1/user/info HTTP/1.1\r\nHost: x\r\nX-Session-ID: " + user_db_ + "\r\n" + framing + "\r\n";
  }
};

TEST_P(RequestSmugglingTest, AWriteInABodyNeverRuns) {
  struct Case {
    std::string name;
    std::string framing;  // header lines of the carrier
    std::string body;     // before the hidden request
    std::string status;
  };
  const std::vector<Case> cases = {
      {"length and chunked", "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n", "400 Bad Request"},
      {"unknown coding with a length", "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n", "", "400 Bad Request"},
      {"unknown coding alone", "Transfer-Encoding: xchunked\r\n", "", "400 Bad Request"},
      {"chunked then identity", "Transfer-Encoding: chunked, identity\r\n", "", "400 Bad Request"},
      {"chunked on two lines", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", "", "400 Bad Request"},
      {"a coding this server can't decode", "Transfer-Encoding: gzip, chunked\r\n", "", "501 Not Implemented"},
      {"blank before the colon", "Transfer-Encoding : chunked\r\n", "0\r\n\r\n", "400 Bad Request"},
      {"bare line feeds in the chunks", "Transfer-Encoding: chunked\r\n", "1\nx\n0\n\n", "400 Bad Request"},
      {"bare line feed after the last chunk", "Transfer-Encoding: chunked\r\n", "0\r\n\n", "400 Bad Request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = testhttp::Converse(server_->port(), Info(c.framing) + c.body + Adjust());
    EXPECT_TRUE(got.replies.starts_with("HTTP/1.1 " + c.status)) << got.replies.substr(0, 300);
    EXPECT_EQ(Replies(got.replies), 1u) << got.replies;
    EXPECT_NE(common::ToLower(got.replies).find("connection: close"), std::string::npos);
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(LedgerRows(), 0);
  }
}

// A carriage return alone in the request line hides the framing field behind it from a reader that ends lines at
// line feeds only, which then runs the body as a request of its own; one that ends lines there too reads the body.
TEST_P(RequestSmugglingTest, ABareCarriageReturnInTheRequestLineIsRefused) {
  const std::string hidden = Adjust();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"before a length", "Content-Length: " + std::to_string(hidden.size()) + "\r\n"},
      {"before chunked", "Transfer-Encoding: chunked\r\n"},
  };
  for (const auto& [name, field] : cases) {
    SCOPED_TRACE(name);
    const std::string carrier = "POST /v1/user/info HTTP/1.1\r" + field + "Host: x\r\nX-Session-ID: " + user_db_ +
                                "\r\n\r\n";
    const auto got = testhttp::Converse(server_->port(), carrier + hidden);
    EXPECT_TRUE(got.replies.starts_with("HTTP/1.1 400 Bad Request")) << got.replies.substr(0, 300);
    EXPECT_EQ(Replies(got.replies), 1u) << got.replies;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(LedgerRows(), 0);
  }
}

// "close" anywhere in the carrier's list of connection options ends the connection after its reply.
TEST_P(RequestSmugglingTest, AWritePipelinedAfterCloseNeverRuns) {
  for (const std::string options : {"close, x", "X, Close"}) {
    SCOPED_TRACE(options);
    const auto got = testhttp::Converse(server_->port(), Info("Connection: " + options + "\r\n") + Adjust());
    EXPECT_TRUE(got.replies.starts_with("HTTP/1.1 200 OK")) << got.replies.substr(0, 300);
    EXPECT_EQ(Replies(got.replies), 1u) << got.replies;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(LedgerRows(), 0);
  }
}

// HTTP/1.0 knows no transfer coding, so a peer may take the chunks for the next request: they are refused
// however the request line is spaced.
TEST_P(RequestSmugglingTest, AnHTTP10ChunkedBodyIsRefused) {
  for (const std::string line :
       {"GET /v1/user/info HTTP/1.0", "GET /v1/user/info HTTP/1.0 ", "GET\t/v1/user/info\tHTTP/1.0"}) {
    SCOPED_TRACE(line);
    std::string carrier = Info("Transfer-Encoding: chunked\r\n");
    carrier.replace(0, carrier.find("\r\n"), line);
    const auto got = testhttp::Converse(server_->port(), carrier + "0\r\n\r\n" + Adjust());
    EXPECT_TRUE(got.replies.starts_with("HTTP/1.1 400 Bad Request")) << got.replies.substr(0, 300);
    EXPECT_EQ(Replies(got.replies), 1u) << got.replies;
    EXPECT_TRUE(got.closed);
    EXPECT_EQ(LedgerRows(), 0);
  }
}

TEST_P(RequestSmugglingTest, WellFramedRequestsShareTheConnection) {
  const std::string form = "player_id=12&delta=1";
  const std::string chunked =
      "POST /v1/points/adjust HTTP/1.1\r\nHost: x\r\nX-Session-ID: " + admin_db_ +
      "\r\nContent-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: Chunked\r\n\r\n"
      "4;note=\"a b\"\r\nplay\r\n10\r\ner_id=12&delta=1\r\n0\r\nX-Trailer: t\r\n\r\n";
  ASSERT_EQ(form.size(), 4u + 0x10);
  // A chunked write, a write framed by its length and a read, pipelined on one kept-alive connection.
  const auto got = testhttp::Converse(server_->port(), chunked + Adjust() + Info(""));
  EXPECT_EQ(Replies(got.replies), 3u) << got.replies;
  EXPECT_EQ(got.replies.find("HTTP/1.1 4"), std::string::npos) << got.replies;
  EXPECT_EQ(got.replies.find("HTTP/1.1 5"), std::string::npos) << got.replies;
  EXPECT_FALSE(got.closed);
  EXPECT_EQ(LedgerRows(), 2);
  // A carrier with an empty chunked body and one with a zero length let the next request run as they should.
  const auto empty = testhttp::Converse(server_->port(), Info("Transfer-Encoding: chunked\r\n") + "0\r\n\r\n" +
                                                             Adjust() + Info("Content-Length: 0\r\n") + Adjust());
  EXPECT_EQ(Replies(empty.replies), 4u) << empty.replies;
  EXPECT_EQ(empty.replies.find("HTTP/1.1 4"), std::string::npos) << empty.replies;
  EXPECT_EQ(LedgerRows(), 4);
}

// Framing is decided before any database is touched: one engine shows it.
INSTANTIATE_TEST_SUITE_P(Backends, RequestSmugglingTest, ::testing::Values(testdb::Backend::kSQLite),
                         testdb::BackendName);

}  // namespace
