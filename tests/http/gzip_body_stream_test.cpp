// The compressing body of a streamed reply: whatever way the bytes are written, the sink's pieces inflate to them.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "fixtures/http_client.h"
#include "http/gzip_reply.h"

namespace {

// Text that deflates to neither nothing nor its own size.
std::string Piece(int i, size_t size) {
  constexpr std::string_view kChars = "{\"name\":\"成员\",0123456789xyz";
  std::string s;
  uint32_t x = 2463534242u + static_cast<uint32_t>(i);
  for (size_t k = 0; k < size; ++k) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s += kChars[x % kChars.size()];
  }
  return s;
}

TEST(GzipBodyStreamTest, PiecesInflateToWhatWasWritten) {
  enum class Way { kPut, kInsert, kChars };
  struct Case {
    std::string name;
    Way way;
    size_t size;
    int count;
    int flush_every;  // 0: never
  };
  const std::vector<Case> cases = {
      {"small puts", Way::kPut, 1000, 200, 0},
      {"puts past the buffer", Way::kPut, 150000, 6, 0},
      {"inserted text", Way::kInsert, 3000, 100, 0},
      {"one char at a time", Way::kChars, 700, 200, 0},
      {"flushed now and then", Way::kInsert, 2000, 100, 7},
      {"nothing", Way::kPut, 0, 0, 0},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string wire, plain;
    http::GzipBodyStream gz([&](std::string_view d) {
      EXPECT_FALSE(d.empty());
      wire += d;
      return true;
    });
    ASSERT_TRUE(gz.Ready());
    for (int i = 0; i < tc.count; ++i) {
      const std::string s = Piece(i, tc.size);
      if (tc.way == Way::kPut) {
        EXPECT_TRUE(gz.Put(s));
      } else if (tc.way == Way::kInsert) {
        gz << s;
      } else {
        for (char ch : s) gz.put(ch);
      }
      plain += s;
      if (tc.flush_every && i % tc.flush_every == 0) {
        gz.flush();
        // Everything so far reaches the sink and reads back before the stream ends.
        std::string head = testhttp::Gunzip(wire);
        EXPECT_EQ(head.size(), plain.size());
      }
    }
    EXPECT_TRUE(gz.Close());
    EXPECT_TRUE(gz);
    const std::string back = testhttp::Gunzip(wire);
    EXPECT_EQ(back.size(), plain.size());
    EXPECT_TRUE(back == plain);
  }
}

TEST(GzipBodyStreamTest, AClientGoneLeavesTheStreamFailed) {
  int calls = 0;
  http::GzipBodyStream gz([&](std::string_view) {
    ++calls;
    return false;
  });
  for (int i = 0; i < 40 && gz; ++i) gz << Piece(i, 50000);
  EXPECT_FALSE(gz);
  EXPECT_FALSE(gz.Put("more"));
  EXPECT_FALSE(gz.Close());
  EXPECT_EQ(calls, 1);
}

}  // namespace
