// The framing rules over bytes in memory: which heads frame a body and how, and which chunked bodies read whole.
// The sockets' side of each behaviour is in server_connections_test and request_smuggling_test.
#include "http/framing.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fixtures/byte_source.h"

namespace {

using Kind = http::BodyFraming::Kind;

struct HeadCase {
  std::string name;
  std::string head;  // through its blank line
  int refusal;       // 0 when framed
  Kind kind = Kind::kNone;
  uint64_t length = 0;
};

const std::string kPost = "POST / HTTP/1.1\r\nHost: x\r\n";

TEST(FrameRequest, HeaderRules) {
  const std::vector<HeadCase> cases = {
      {"no framing", kPost + "\r\n", 0},
      {"a length", kPost + "Content-Length: 3\r\n\r\n", 0, Kind::kLength, 3},
      {"a repeated equal length in another case", kPost + "Content-Length: 0\r\ncontent-length: 0\r\n\r\n", 0,
       Kind::kLength, 0},
      {"chunked in any case", kPost + "Transfer-Encoding: ChUnKeD\r\n\r\n", 0, Kind::kChunked},
      {"empty elements around chunked", kPost + "Transfer-Encoding: , chunked ,\r\n\r\n", 0, Kind::kChunked},
      {"bare line feeds end lines", "POST / HTTP/1.1\nContent-Length: 2\n\n", 0, Kind::kLength, 2},
      {"two different lengths", kPost + "Content-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"a length over 64 bits", kPost + "Content-Length: 99999999999999999999999\r\n\r\n", 400},
      {"a negative length", kPost + "Content-Length: -1\r\n\r\n", 400},
      {"a length list", kPost + "Content-Length: 1, 1\r\n\r\n", 400},
      {"a length and chunked", kPost + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"an unknown coding with a length", kPost + "Transfer-Encoding: xchunked\r\nContent-Length: 5\r\n\r\n", 400},
      {"an unknown coding alone", kPost + "Transfer-Encoding: xchunked\r\n\r\n", 400},
      {"chunked then identity", kPost + "Transfer-Encoding: chunked, identity\r\n\r\n", 400},
      {"chunked on two lines", kPost + "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n", 400},
      {"chunked twice", kPost + "Transfer-Encoding: chunked, chunked\r\n\r\n", 400},
      {"chunked with a parameter", kPost + "Transfer-Encoding: chunked;q=1\r\n\r\n", 400},
      {"only empty codings", kPost + "Transfer-Encoding: ,\r\n\r\n", 400},
      {"a quoted coding", kPost + "Transfer-Encoding: \"chunked\"\r\n\r\n", 400},
      {"a coding before chunked", kPost + "Transfer-Encoding: deflate, chunked\r\n\r\n", 501},
      {"gzip before chunked", kPost + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a blank before the colon", kPost + "Content-Length : 3\r\n\r\n", 400},
      {"a folded field", kPost + "Transfer-Encoding: gzip\r\n chunked\r\n\r\n", 400},
      {"a field without a colon", kPost + "Content-Length\r\n\r\n", 400},
      {"no blank line", kPost + "Content-Length: 3\r\n", 400},
      {"a request line of two words", "POST /\r\nX: HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a request line of one word", "POST\r\n/ HTTP/1.1\r\n\r\n", 400},
      {"a bare CR before a length in the request line", "POST / HTTP/1.1\rContent-Length: 3\r\n\r\n", 400},
      {"a bare CR before chunked in the request line", "POST / HTTP/1.1\rTransfer-Encoding: chunked\r\n\r\n", 400},
      {"a bare CR between the request line's words", "POST\r/ HTTP/1.1\r\n\r\n", 400},
      {"a bare CR in a field value", kPost + "X: a\rContent-Length: 3\r\n\r\n", 400},
      {"a CR before the CR LF", kPost + "X: a\r\r\n\r\n", 400},
      {"a bare CR as the blank line", kPost + "\r\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto framing = http::FrameRequest(c.head + "0\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    if (c.refusal != 0) {
      ASSERT_FALSE(framing);
      EXPECT_EQ(framing.error(), c.refusal);
      continue;
    }
    ASSERT_TRUE(framing) << framing.error();
    EXPECT_EQ(framing->kind, c.kind);
    EXPECT_EQ(framing->length, c.length);
  }
}

// An HTTP/1.0 request may carry no transfer coding, however its request line is spaced: POCO reads the version as
// the line's third word, so a blank or a tab after it still makes HTTP/1.0.
TEST(FrameRequest, ChunkedIsRefusedForHTTP10HoweverTheLineIsSpaced) {
  struct Case {
    std::string request_line;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"POST / HTTP/1.0", true},     {"POST / HTTP/1.0 ", true},       {"POST\t/\tHTTP/1.0", true},
      {"POST / HTTP/1.0\tx", true},  {"POST / HTTP/1.0\rX: y", true},  {"POST  /  HTTP/1.0", true},
      {"POST / HTTP/1.1", false},    {"POST / HTTP/1.1 ", false},      {"POST /HTTP/1.0 HTTP/1.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request_line);
    const auto framing = http::FrameRequest(c.request_line + "\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n");
    if (c.refused) {
      ASSERT_FALSE(framing);
      EXPECT_EQ(framing.error(), 400);
    } else {
      ASSERT_TRUE(framing);
      EXPECT_EQ(framing->kind, http::BodyFraming::Kind::kChunked);
    }
  }
  // A length still frames an HTTP/1.0 body.
  const auto sized = http::FrameRequest("POST / HTTP/1.0 \r\nContent-Length: 3\r\n\r\nabc");
  ASSERT_TRUE(sized);
  EXPECT_EQ(sized->kind, http::BodyFraming::Kind::kLength);
  EXPECT_EQ(sized->length, 3u);
}

struct BodyCase {
  std::string name;
  std::string body;                 // the chunked body, then the next request
  std::optional<std::string> data;  // what reads whole; none when refused for its framing
};

// A chunked body reads to its exact end, however its bytes arrive, and the next request's bytes stay unread; a body
// whose lines do not all end in CR LF, or whose sizes are not plain 64-bit hex numbers, is refused.
TEST(BodyReader, ChunkedBodies) {
  const std::vector<BodyCase> cases = {
      {"plain", "5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"several chunks", "2\r\nhe\r\n3\r\nllo\r\n0\r\n\r\n", "hello"},
      {"leading zeros and capitals", "000A\r\n0123456789\r\n00\r\n\r\n", "0123456789"},
      {"extensions and a trailer", "5 ; a=b;c=\"x;y\"\r\nhello\r\n0;z\r\nX-T: 1\r\nY: \r\n\r\n", "hello"},
      {"high bytes in the trailer", "5\r\nhello\r\n0\r\nX-T: caf\xC3\xA9 \xFF\r\n\r\n", "hello"},
      {"a size of 16 hex digits", "0000000000000005\r\nhello\r\n0\r\n\r\n", "hello"},
      {"a bare LF after the size", "5\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a bare LF after the data", "5\r\nhello\n0\r\n\r\n", std::nullopt},
      {"a CR alone after the size", "5\rhello\r\n0\r\n\r\n", std::nullopt},
      {"data longer than its size", "3\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a bare LF ending the body", "0\r\n\n", std::nullopt},
      {"bare LFs throughout", "1\nx\n0\n\n", std::nullopt},
      {"a bare LF in the trailer", "0\r\nX: 1\n\r\n", std::nullopt},
      {"a folded trailer", "0\r\nX: 1\r\n 2\r\n\r\n", std::nullopt},
      {"a trailer without a colon", "0\r\nX\r\n\r\n", std::nullopt},
      {"a size missing", "\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a size over 64 bits that wraps to 0", "10000000000000000\r\n", std::nullopt},
      {"a size over 64 bits that wraps to 5", "10000000000000005\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a signed size", "+5\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a bad extension", "5 x\r\nhello\r\n0\r\n\r\n", std::nullopt},
      {"a high byte in place of the line end", "5\r\nhello\xFF\n0\r\n\r\n", std::nullopt},
  };
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const uint8_t seed : {0, 7}) {
      const std::string wire = c.body + next;
      fixtures::Bytes source(wire, seed);
      http::BodyReader reader({Kind::kChunked, 0}, source);
      std::string data;
      char buf[3];
      common::Result<size_t> got = 0;
      while ((got = reader.Read(buf, sizeof buf)) && *got > 0) data.append(buf, *got);
      if (!c.data) {
        ASSERT_FALSE(got) << data;
        EXPECT_TRUE(reader.Malformed()) << got.error().message();
        continue;
      }
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(data, *c.data);
      EXPECT_TRUE(reader.Done());
      EXPECT_EQ(source.At(), c.body.size());
    }
  }
}

// A length reads that many bytes and no more; a connection that ends first is a failure, not a malformed body.
TEST(BodyReader, LengthBodies) {
  fixtures::Bytes source("abcdef", 3);
  http::BodyReader reader({Kind::kLength, 4}, source);
  std::string data;
  char buf[8];
  for (auto n = reader.Read(buf, sizeof buf); n && *n > 0; n = reader.Read(buf, sizeof buf)) data.append(buf, *n);
  EXPECT_EQ(data, "abcd");
  EXPECT_EQ(source.At(), 4u);

  fixtures::Bytes cut("ab");
  http::BodyReader short_body({Kind::kLength, 4}, cut);
  ASSERT_TRUE(short_body.Read(buf, sizeof buf));
  const auto end = short_body.Read(buf, sizeof buf);
  ASSERT_FALSE(end);
  EXPECT_FALSE(short_body.Malformed());
}

}  // namespace
