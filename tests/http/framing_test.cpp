#include "http/framing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// An HTTP/1.0 request may carry no transfer coding, however its request line is spaced: POCO reads the version as
// the line's third word, so a blank, a tab or a carriage return after it still makes HTTP/1.0.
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

}  // namespace
