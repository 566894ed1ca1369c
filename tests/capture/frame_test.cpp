#include "capture/frame.h"

#include <gtest/gtest.h>

#include "capture/stream.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"

namespace {
using capture::ConnState;
using fixtures::Bytes;
using namespace std::chrono_literals;

const std::string kDev = "eth0";
const std::string kKey = "10.0.0.1:8001|192.168.1.2:50000";
const capture::TimePoint kT0 = capture::TimePoint(1000s);

std::vector<capture::protocolFrame> Cut(ConnState& s, const Bytes& add, capture::TimePoint now = kT0) {
  s.StreamBuf.Append(add);
  return capture::extractProtocolFramesLocked(s, kDev, kKey, now);
}

Bytes Buffered(const ConnState& s) { return Bytes(s.StreamBuf.data(), s.StreamBuf.data() + s.StreamBuf.size()); }

TEST(ProtocolHeader, ReadAndSearch) {
  Bytes f = fixtures::Frame(103, 5, "abc");
  auto h = capture::readProtocolHeader(f);
  EXPECT_TRUE(h.ok);
  EXPECT_EQ(h.size, 12);
  EXPECT_EQ(h.cmd, 103);
  EXPECT_EQ(h.data_type, 5);
  EXPECT_FALSE(capture::readProtocolHeader(Bytes(f.begin(), f.begin() + 12)).ok);
  EXPECT_FALSE(capture::readProtocolHeader(fixtures::Frame(0, 5, "abc")).ok) << "command 0";
  EXPECT_TRUE(capture::readProtocolHeader(fixtures::Frame(7, 9, "abc")).ok) << "type is not judged here";
  EXPECT_FALSE(capture::hasProtocolHeader(fixtures::Frame(7, 9, "abc")));
  // The search skips plausible headers whose size is out of range.
  Bytes hay = fixtures::Concat({fixtures::Garbage(5), fixtures::Frame(7, 2, "", 8), fixtures::Frame(7, 2, "x")});
  EXPECT_EQ(capture::findProtocolHeaderOffset(hay), 5 + 13);
  EXPECT_EQ(capture::findProtocolHeaderOffset(fixtures::Garbage(100)), -1);
}

TEST(FrameCutter, CompleteSplitAndPartialFrames) {
  ConnState s;
  fixtures::LogCapture log;
  // 12 bytes of a valid header: nothing yet, all kept.
  Bytes f1 = fixtures::MaskedFrame(1234, "{\"a\":1}");
  EXPECT_TRUE(Cut(s, Bytes(f1.begin(), f1.begin() + 12)).empty());
  EXPECT_EQ(s.StreamBuf.size(), 12u);
  s.StreamBuf.Release();

  Bytes f2 = fixtures::ZlibFrame(103, "[1,2,3]");
  Bytes f3 = fixtures::Frame(92, 2, "payload-three");
  Bytes half(f3.begin(), f3.begin() + static_cast<std::ptrdiff_t>(f3.size() / 2));
  auto frames = Cut(s, fixtures::Concat({f1, f2, half}));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].CmdID, 1234);
  EXPECT_EQ(frames[0].DataType, 5);
  EXPECT_EQ(frames[0].PacketSize, static_cast<int64_t>(f1.size() - 4));
  EXPECT_EQ(frames[0].Bytes, f1);
  EXPECT_EQ(frames[1].Bytes, f2);
  EXPECT_EQ(Buffered(s), half);
  EXPECT_EQ(s.FramesParsed, 2);
  EXPECT_TRUE(log.Has("[eth0] [packet-reassembly] complete cmd=103 total=" + std::to_string(f2.size())));
  EXPECT_TRUE(log.Has("[eth0] [packet-reassembly] waiting cmd=92 current=" + std::to_string(half.size()) +
                      " expected=" + std::to_string(f3.size()) + " oo=0"));
  frames = Cut(s, Bytes(f3.begin() + static_cast<std::ptrdiff_t>(half.size()), f3.end()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, f3);
  EXPECT_TRUE(s.StreamBuf.empty());
}

TEST(FrameCutter, SmallestFrameHasEmptyPayload) {
  ConnState s;
  auto frames = Cut(s, fixtures::Frame(55, 5, ""));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].PacketSize, 9);
  EXPECT_EQ(frames[0].Bytes.size(), 13u);
}

TEST(FrameCutter, InvalidLengthCostsOneByte) {
  for (uint32_t size : {8u, 16777213u}) {
    ConnState s;
    fixtures::LogCapture log;
    Bytes bad = fixtures::Frame(77, 5, "", size);
    Bytes good = fixtures::MaskedFrame(78, "ok");
    auto frames = Cut(s, fixtures::Concat({bad, good}));
    ASSERT_EQ(frames.size(), 1u) << size;
    EXPECT_EQ(frames[0].CmdID, 78);
    auto lines = log.Matching("invalid frame length");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[eth0] [tcp-stream] invalid frame length conn=" + kKey +
                            " cmd=77 type=5 expected=" + std::to_string(uint64_t{size} + 4) +
                            " buffered=" + std::to_string(bad.size() + good.size()));
    // After the lost byte the search resynchronises onto the good frame.
    EXPECT_TRUE(log.Has("[eth0] [tcp-stream] resync protocol header conn=" + kKey +
                        " dropped=" + std::to_string(bad.size() - 1) + " buffered=" + std::to_string(good.size())));
  }
}

// The size field's bounds are valid themselves: the smallest frame is cut, the largest is waited for and found
// by the search after garbage.
TEST(FrameCutter, SizeFieldBoundsAreValid) {
  for (uint32_t size : {uint32_t{capture::kMinFrameSize}, uint32_t{capture::kMaxFrameSize}}) {
    SCOPED_TRACE("size field " + std::to_string(size));
    ConnState s;
    fixtures::LogCapture log;
    Bytes head = fixtures::Frame(103, 5, "", size);
    Bytes stream = fixtures::Concat({fixtures::Garbage(20), head});
    EXPECT_EQ(capture::findProtocolHeaderOffset(stream), 20);
    auto frames = Cut(s, stream);
    EXPECT_EQ(log.Count("invalid frame length"), 0u);
    if (size == capture::kMinFrameSize) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].Bytes, head);
      continue;
    }
    EXPECT_TRUE(frames.empty());
    EXPECT_EQ(Buffered(s), head) << "the largest frame is waited for, not cut short by a byte";
    EXPECT_TRUE(log.Has("[eth0] [packet-reassembly] waiting cmd=103 current=13 expected=16777216 oo=0"));
  }
}

TEST(FrameCutter, LargeCommandsAreWaitedForOrdinaryOnesGivenUp) {
  struct Case {
    uint32_t cmd;
    uint32_t size;
    size_t buffered;
    bool waits;
  } cases[] = {
      {103, 200000, 70000, true},
      {1234, 200000, 70000, false},
      {1234, 50000, 40000, true},
      {1234, 200000, 65536, true},
  };
  for (const auto& c : cases) {
    ConnState s;
    fixtures::LogCapture log;
    Bytes head = fixtures::Frame(c.cmd, 3, "", c.size);
    head.resize(c.buffered, 0x11);  // filler has no plausible header
    auto frames = Cut(s, head);
    EXPECT_TRUE(frames.empty());
    if (c.waits) {
      EXPECT_EQ(s.StreamBuf.size(), c.buffered) << c.cmd;
      EXPECT_TRUE(log.Has("[eth0] [packet-reassembly] waiting cmd=" + std::to_string(c.cmd) + " current=" +
                          std::to_string(c.buffered) + " expected=" + std::to_string(c.size + 4) + " oo=0"))
          << c.cmd;
    } else {
      EXPECT_TRUE(log.Has("[eth0] [tcp-stream] resync suspicious pending frame conn=" + kKey +
                          " cmd=" + std::to_string(c.cmd) + " type=3 expected=" + std::to_string(c.size + 4) +
                          " buffered=" + std::to_string(c.buffered)));
      EXPECT_EQ(s.StreamBuf.size(), capture::kResyncKeepBytes) << "the rest is searched and dropped";
    }
  }
}

TEST(FrameCutter, GarbageKeepsLastTwelveBytes) {
  ConnState s;
  fixtures::LogCapture log;
  Bytes junk = fixtures::Garbage(1000);
  EXPECT_TRUE(Cut(s, junk).empty());
  EXPECT_EQ(Buffered(s), Bytes(junk.end() - 12, junk.end()));
  EXPECT_EQ(s.ResyncDropLogs, 1);
  EXPECT_TRUE(log.Has("[eth0] [tcp-stream] drop invalid bytes while searching protocol header conn=" + kKey +
                      " dropped=988 keep=12"));
  // The kept tail plus the rest of a header that began in it is found again.
  s.StreamBuf.Release();
  Bytes f = fixtures::MaskedFrame(42, "x");
  Bytes stream = fixtures::Concat({fixtures::Garbage(30), f});
  EXPECT_TRUE(Cut(s, Bytes(stream.begin(), stream.begin() + 36)).empty());
  auto frames = Cut(s, Bytes(stream.begin() + 36, stream.end()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].Bytes, f);
}

TEST(FrameCutter, GarbageThenFrameInOnePass) {
  ConnState s;
  fixtures::LogCapture log;
  Bytes f = fixtures::MaskedFrame(42, "x");
  auto frames = Cut(s, fixtures::Concat({fixtures::Garbage(37), f}));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_TRUE(log.Has("[eth0] [tcp-stream] resync protocol header conn=" + kKey +
                      " dropped=37 buffered=" + std::to_string(f.size())));
}

TEST(FrameCutter, ResyncNotesThrottledAfterFive) {
  ConnState s;
  fixtures::LogCapture log;
  Bytes f = fixtures::MaskedFrame(42, "x");
  // Seven resyncs, one second apart. The first complete note moved the gate at kT0, so the sixth and seventh
  // resyncs, less than 10 seconds later, write nothing; their bytes are dropped all the same.
  for (int i = 0; i < 7; ++i) {
    auto frames = Cut(s, fixtures::Concat({fixtures::Garbage(20), f}), kT0 + std::chrono::seconds(i));
    EXPECT_EQ(frames.size(), 1u);
  }
  EXPECT_EQ(s.ResyncDropLogs, 7);
  EXPECT_EQ(log.Count("resync protocol header"), 5u);
  EXPECT_EQ(log.Count("complete cmd=42"), 1u);
  // Ten seconds after the gate last passed it opens again, for the resync note first.
  Cut(s, fixtures::Concat({fixtures::Garbage(20), f}), kT0 + 10s);
  EXPECT_EQ(log.Count("resync protocol header"), 6u);
  EXPECT_EQ(log.Count("complete cmd=42"), 1u);
}

TEST(FrameCutter, LargeCommandNotesNeverThrottled) {
  ConnState s;
  fixtures::LogCapture log;
  for (int i = 0; i < 5; ++i) Cut(s, fixtures::MaskedFrame(3686, "{}"));
  EXPECT_EQ(log.Count("[eth0] [packet-reassembly] complete cmd=3686 total=15"), 5u);
  for (int i = 0; i < 5; ++i) Cut(s, fixtures::MaskedFrame(1111, "{}"));
  EXPECT_EQ(log.Count("complete cmd=1111"), 1u);
}

}  // namespace
