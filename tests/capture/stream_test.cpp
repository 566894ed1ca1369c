#include "capture/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"

namespace {
using capture::ConnState;
using fixtures::Bytes;
using namespace std::chrono_literals;

const std::string kDev = "lo";
const std::string kKey = "127.0.0.1:8001|127.0.0.1:40000";
const capture::TimePoint kNow = capture::TimePoint(500s);

struct Stream {
  ConnState s;
  std::vector<Bytes> frames;
  capture::TimePoint now = kNow;  // the capture time of the next segment
  void Feed(const Bytes& b, uint32_t seq) {
    for (auto& f : capture::feedTCPStreamLocked(s, b, seq, kDev, kKey, now)) frames.push_back(std::move(f.Bytes));
  }
  void Take(capture::FrameBatch& batch) {
    for (auto& e : batch.frames) {
      auto b = batch.Bytes(e);
      frames.emplace_back(b.begin(), b.end());
    }
  }
  // The capture's timer between segments.
  bool Tick() {
    capture::FrameBatch batch;
    const bool skipped = capture::giveUpStaleHolesLocked(s, kDev, kKey, now, batch);
    Take(batch);
    return skipped;
  }
  // The sender ends the direction; its holes wait out the grace, then the timer gives them up.
  void End(std::string_view reason) {
    capture::noteStreamEndLocked(s, reason, now);
    now += capture::kEndGrace - 1ms;
    EXPECT_FALSE(Tick()) << "given up within the grace";
    now += 1ms;
    Tick();
  }
  // Feeds bytes [from, to) of the stream that starts at base.
  void FeedPart(const Bytes& stream, uint32_t base, size_t from, size_t to) {
    Feed(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from), stream.begin() + static_cast<std::ptrdiff_t>(to)),
         base + static_cast<uint32_t>(from));
  }
};

Bytes ThreeFrames() {
  return fixtures::Concat({fixtures::MaskedFrame(1001, std::string(40, 'a')), fixtures::ZlibFrame(103, "[[1,2]]"),
                           fixtures::MaskedFrame(1003, std::string(30, 'c'))});
}

TEST(TcpStream, FirstSegmentAnchorsAnywhere) {
  Bytes f = fixtures::MaskedFrame(5, "{}");
  for (uint32_t seq : {0u, 1u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
    Stream st;
    st.Feed(f, seq);
    ASSERT_EQ(st.frames.size(), 1u) << seq;
    EXPECT_EQ(st.s.LastTCPSeq(), seq + static_cast<uint32_t>(f.size()));
    EXPECT_EQ(st.s.StreamStarted, kNow);
  }
}

TEST(TcpStream, InOrderAcrossSegmentsAndWrap) {
  Bytes stream = ThreeFrames();
  // Sequence numbers wrap past 2^32 in the middle of the stream.
  const uint32_t base = 0xFFFFFFFFu - 20;
  Stream st;
  for (size_t off = 0; off < stream.size(); off += 7) st.FeedPart(stream, base, off, std::min(stream.size(), off + 7));
  ASSERT_EQ(st.frames.size(), 3u);
  EXPECT_EQ(fixtures::Concat({st.frames[0], st.frames[1], st.frames[2]}), stream);
  EXPECT_EQ(st.s.FramesParsed, 3);
}

TEST(TcpStream, OutOfOrderHeldUntilGapCloses) {
  fixtures::LogCapture log;
  Bytes stream = ThreeFrames();
  const uint32_t base = 5000;
  Stream st;
  st.FeedPart(stream, base, 0, 10);
  // Four segments after a gap [10, 20): three are noted, the fourth is held silently.
  st.FeedPart(stream, base, 50, 60);
  st.FeedPart(stream, base, 30, 40);
  st.FeedPart(stream, base, 20, 30);
  st.FeedPart(stream, base, 40, 50);
  EXPECT_TRUE(st.frames.empty());
  EXPECT_EQ(st.s.OOSegments.size(), 4u);
  EXPECT_EQ(log.Count("buffer out-of-order segment"), 3u);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] buffer out-of-order segment conn=" + kKey +
                      " gap=40 seq=5050 len=10 oo_count=1 buffered=10"));
  st.FeedPart(stream, base, 10, 20);
  EXPECT_TRUE(st.s.OOSegments.empty());
  EXPECT_EQ(st.s.LastTCPSeq(), base + 60);
  st.FeedPart(stream, base, 60, stream.size());
  ASSERT_EQ(st.frames.size(), 3u);
  EXPECT_EQ(fixtures::Concat({st.frames[0], st.frames[1], st.frames[2]}), stream);
}

TEST(TcpStream, HeldSegmentsAlwaysNotedBehindLargeCommand) {
  fixtures::LogCapture log;
  Bytes big = fixtures::Frame(103, 3, Bytes(5000, 0x33));
  Stream st;
  st.FeedPart(big, 1, 0, 100);
  for (size_t i = 0; i < 5; ++i) st.FeedPart(big, 1, 200 + i * 100, 300 + i * 100);
  EXPECT_EQ(log.Count("buffer out-of-order segment"), 5u);
}

// A lossy burst must not fill the log: of each kind of note the first five are written, then at most one per
// ten seconds, and the count of those held back is told before the next one or once the interval has passed.
TEST(TcpStream, HeldAndSkipNotesThrottledPerDirection) {
  fixtures::LogCapture log;
  // Member-list frames (a large command, whose held segments are always noted) in 300-byte segments, every
  // fourth segment missing: 500 holes in one burst.
  const Bytes stream = fixtures::FramesOfCommand(103, 1500);
  Stream st;
  size_t holes = 0;
  for (size_t i = 0; i * 300 < stream.size(); ++i) {
    st.now += 1ms;
    if (i % 4 == 2 && holes < 500) {
      ++holes;
      continue;
    }
    st.FeedPart(stream, 1000, i * 300, std::min(stream.size(), i * 300 + 300));
  }
  st.now += capture::kMaxHoleWait + 1ms;
  st.Tick();
  EXPECT_TRUE(st.s.OOSegments.empty());
  EXPECT_EQ(log.Count("buffer out-of-order segment"), 5u);
  EXPECT_EQ(log.Count("skip missing segment"), 5u);
  EXPECT_EQ(log.Count("held back notes"), 0u);
  EXPECT_GT(st.frames.size(), 400u);

  // Once the interval has passed, the timer tells what was held back, each kind once.
  st.now += capture::NoteThrottle::kInterval;
  capture::logDueHeldBackNotesLocked(st.s, kDev, kKey, st.now);
  capture::logDueHeldBackNotesLocked(st.s, kDev, kKey, st.now);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] held back notes conn=" + kKey + " kind=skip count=495"));
  ASSERT_EQ(log.Count("held back notes conn=" + kKey + " kind=out-of-order count="), 1u);
  // A note after a further interval is written again, each line's text as before.
  st.now += capture::NoteThrottle::kInterval;
  const uint32_t end = 1000 + static_cast<uint32_t>(stream.size());
  st.Feed(fixtures::MaskedFrame(103, "[[\"late\"]]"), end + 10);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] buffer out-of-order segment conn=" + kKey +
                      " gap=10 seq=" + std::to_string(end + 10) + " len=23 oo_count=1 buffered=0"));
  EXPECT_EQ(log.Count("held back notes"), 2u);
}

TEST(TcpStream, RetransmissionsNeverDuplicateBytes) {
  Bytes stream = ThreeFrames();
  const uint32_t base = 100;
  Stream st;
  st.FeedPart(stream, base, 0, 30);
  st.FeedPart(stream, base, 5, 25);   // wholly inside the buffer
  st.FeedPart(stream, base, 20, 45);  // overlaps the end: only the tail is new
  EXPECT_EQ(st.s.StreamBuf.size(), 45u);
  st.FeedPart(stream, base, 0, stream.size());  // everything again, overlapping both ends of nothing new
  ASSERT_EQ(st.frames.size(), 3u);
  st.FeedPart(stream, base, 0, 60);  // old data after frames were cut: held, then dropped by the next drain
  EXPECT_EQ(st.s.OOSegments.size(), 1u);
  Bytes next = fixtures::MaskedFrame(77, "n");
  st.Feed(next, base + static_cast<uint32_t>(stream.size()));
  ASSERT_EQ(st.frames.size(), 4u);
  EXPECT_EQ(st.frames[3], next);
  EXPECT_TRUE(st.s.OOSegments.empty());
}

TEST(TcpStream, OverlapOnBothEndsPrependsAndAppends) {
  // Ten bytes of noise, then a large frame that stays incomplete, so the cutter leaves the buffer alone.
  Bytes stream = fixtures::Concat({fixtures::Garbage(10), fixtures::Frame(103, 3, Bytes(200, 0x61))});
  const uint32_t base = 9000;
  Stream st;
  st.FeedPart(stream, base, 20, 30);  // under 13 bytes: not cut, not searched
  Bytes overlap(stream.begin() + 10, stream.begin() + 40);
  overlap[12] ^= 0xFF;  // a byte the buffer already holds: the buffer's byte must win
  st.Feed(overlap, base + 10);
  EXPECT_EQ(st.s.LastTCPSeq(), base + 40);
  ASSERT_EQ(st.s.StreamBuf.size(), 30u);
  EXPECT_EQ(Bytes(st.s.StreamBuf.data(), st.s.StreamBuf.data() + 30), Bytes(stream.begin() + 10, stream.begin() + 40));
  EXPECT_TRUE(st.frames.empty());
}

TEST(TcpStream, ReanchorsAtEarlierSegmentBeforeFirstFrame) {
  Bytes stream = ThreeFrames();
  const uint32_t base = 7000;
  Stream st;
  // Capture started mid-frame with a short segment.
  st.FeedPart(stream, base, 20, 30);
  EXPECT_TRUE(st.frames.empty());
  // The start of the stream arrives late (wholly before the buffer); the old buffer follows at once.
  st.FeedPart(stream, base, 0, 20);
  EXPECT_EQ(st.s.LastTCPSeq(), base + 30);
  EXPECT_TRUE(st.s.OOSegments.empty());
  st.FeedPart(stream, base, 30, stream.size());
  ASSERT_EQ(st.frames.size(), 3u);
  EXPECT_EQ(fixtures::Concat({st.frames[0], st.frames[1], st.frames[2]}), stream);
}

TEST(TcpStream, EarlierSegmentHeldWhenBufferStartsWithHeader) {
  Bytes stream = ThreeFrames();
  Stream st;
  st.FeedPart(stream, 100, 53, 60);  // 7 bytes of the second frame's header
  st.FeedPart(stream, 100, 60, 80);  // now the buffer begins with a plausible header
  st.FeedPart(stream, 100, 0, 53);   // wholly before: held, not re-anchored
  EXPECT_EQ(st.s.OOSegments.size(), 1u);
  EXPECT_EQ(st.s.LastTCPSeq(), 180u);
}

TEST(TcpStream, HeldSegmentLimits) {
  fixtures::LogCapture log;
  Stream st;
  st.Feed(fixtures::Frame(103, 3, "", 100000), 1);  // waits for a large frame
  // Holding one segment over the count directly drops the lowest one with one line.
  for (uint32_t i = 0; i <= capture::kMaxHeldSegments; ++i)
    capture::storeOOSegmentLocked(st.s, 1000 + i * 100, Bytes(10, 0x44), kDev, kKey, kNow);
  EXPECT_EQ(st.s.OOSegments.size(), capture::kMaxHeldSegments);
  EXPECT_EQ(st.s.OOSegments.begin()->first, 1100u);
  ASSERT_EQ(log.Count("drop overflow out-of-order segment"), 1u);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] drop overflow out-of-order segment conn=" + kKey +
                      " seq=1000 remaining=" + std::to_string(capture::kMaxHeldSegments)));
  // A longer copy replaces a shorter one at the same number; a shorter one is ignored.
  st.Feed(Bytes(20, 0x45), 1100);
  EXPECT_EQ(st.s.OOSegments.at(1100).Payload.size(), 20u);
  st.Feed(Bytes(5, 0x46), 1100);
  EXPECT_EQ(st.s.OOSegments.at(1100).Payload, Bytes(20, 0x45));

  // Held bytes over the cap: the first hole is skipped instead, and what follows it goes on.
  Stream bytes;
  bytes.Feed(fixtures::Frame(103, 3, "", 100000), 1);
  constexpr uint32_t kMiB = 1u << 20;
  const uint32_t held = capture::kMaxHeldBytes / kMiB;
  for (uint32_t i = 0; i <= held; ++i) bytes.Feed(Bytes(kMiB, 0x55), 100000 + i * 2 * kMiB);
  EXPECT_EQ(bytes.s.OOSegments.size(), held);
  EXPECT_EQ(capture::ooBytesLocked(bytes.s), capture::kMaxHeldBytes);
  EXPECT_EQ(bytes.s.LastTCPSeq(), 100000u + kMiB);
  EXPECT_EQ(log.Count("skip missing segment conn=" + kKey +
                      " seq=18 gap=99982 lost=22 oo_count=" + std::to_string(held) + " reason=held-limit"),
            1u);
}

std::vector<int64_t> Commands(const std::vector<Bytes>& frames) {
  std::vector<int64_t> cmds;
  cmds.reserve(frames.size());
  for (const auto& f : frames) cmds.push_back(capture::readProtocolHeader(f).cmd);
  return cmds;
}

std::vector<int64_t> CommandsExcept(size_t count, std::vector<int64_t> lost) {
  std::vector<int64_t> cmds;
  for (size_t i = 0; i < count; ++i) {
    const int64_t cmd = 5000 + static_cast<int64_t>(i);
    if (std::find(lost.begin(), lost.end(), cmd) == lost.end()) cmds.push_back(cmd);
  }
  return cmds;
}

TEST(TcpStream, MissingSegmentIsSkipped) {
  // 300-byte segments over 1000-byte frames; one segment never arrives.
  struct Case {
    std::string name;
    size_t missing;  // index of the missing segment
    size_t frames;
    std::chrono::milliseconds spacing;  // capture time between segments
    std::vector<int64_t> lost;
    std::string reason;
  } cases[] = {
      // Bytes 3300..3600 lie inside the fourth frame, whose end is known: only it is lost, with no search.
      {"inside a frame, many segments follow", 11, 40, 1ms, {5003}, "held-too-long"},
      // Bytes 3000..3300 begin the fourth frame: the cutter searches its tail for the fifth.
      {"start of a frame, slow traffic", 10, 14, 400ms, {5003}, "held-too-long"},
      // Bytes 2700..3000 end the third frame: the next frame starts right after the hole.
      {"end of a frame", 9, 14, 400ms, {5002}, "held-too-long"},
      // Bytes 3900..4200 end the fourth frame and begin the fifth: both lost, the cutter finds the sixth.
      {"across two frames", 13, 40, 1ms, {5003, 5004}, "held-too-long"},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture log;
    const Bytes stream = fixtures::NumberedFrames(c.frames);
    Stream st;
    for (size_t i = 0; i * 300 < stream.size(); ++i) {
      st.now += c.spacing;
      if (i != c.missing) st.FeedPart(stream, 70000, i * 300, std::min(stream.size(), i * 300 + 300));
    }
    st.now += capture::kMaxHoleWait + 1ms;
    st.Tick();
    EXPECT_EQ(Commands(st.frames), CommandsExcept(c.frames, c.lost)) << c.name;
    EXPECT_TRUE(st.s.OOSegments.empty()) << c.name;
    EXPECT_TRUE(st.s.StreamBuf.empty()) << c.name;
    EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment conn=" + kKey +
                        " seq=" + std::to_string(70000 + c.missing * 300) + " gap=300 lost="),
              1u)
        << c.name;
    EXPECT_EQ(log.Count("reason=" + c.reason), 1u) << c.name;
    EXPECT_EQ(log.Count("invalid frame length"), 0u) << c.name;
  }
}

// The frames (of 1000 bytes, numbered from 5000) that the missing segments touch.
std::vector<int64_t> TouchedFrames(const std::vector<size_t>& missing, size_t mss) {
  std::vector<int64_t> touched;
  for (size_t i : missing) {
    for (size_t f = i * mss / 1000; f <= (i * mss + mss - 1) / 1000; ++f)
      touched.push_back(5000 + static_cast<int64_t>(f));
  }
  return touched;
}

// Several holes given up in one go, a few segments apart: only the frames that the holes break are lost, whether
// a later segment, the timer or the end of the direction gives them up.
TEST(TcpStream, SeveralHolesGivenUpInOneGo) {
  enum class By { kLaterSegment, kTimer, kFin, kRst };
  struct Case {
    std::string name;
    std::vector<size_t> missing;  // 1400-byte segments never seen
    size_t holes;
    By by;
    std::string reason;
  } cases[] = {
      {"two holes, later segment", {3, 6}, 2, By::kLaterSegment, "held-too-long"},
      {"three holes, later segment", {3, 6, 9}, 3, By::kLaterSegment, "held-too-long"},
      {"two holes, timer", {3, 7}, 2, By::kTimer, "held-too-long"},
      {"three holes, timer", {2, 5, 8}, 3, By::kTimer, "held-too-long"},
      {"three holes, fin", {3, 6, 9}, 3, By::kFin, "fin"},
      {"two holes, rst", {4, 6}, 2, By::kRst, "rst"},
      {"two segments in a row, timer", {4, 5}, 1, By::kTimer, "held-too-long"},
  };
  constexpr size_t kFrames = 30;
  for (const auto& c : cases) {
    fixtures::LogCapture log;
    const Bytes stream = fixtures::NumberedFrames(kFrames);
    Stream st;
    for (size_t i = 0; i * 1400 < stream.size(); ++i) {
      if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) {
        st.FeedPart(stream, 70000, i * 1400, std::min(stream.size(), i * 1400 + 1400));
      }
    }
    std::vector<int64_t> expected = CommandsExcept(kFrames, TouchedFrames(c.missing, 1400));
    if (c.by == By::kFin || c.by == By::kRst) {
      st.End(c.reason);  // after the grace, not the wait of a hole
    } else {
      st.now += capture::kMaxHoleWait;
      EXPECT_FALSE(st.Tick()) << c.name << ": not yet waited too long";
      st.now += 1ms;
      if (c.by == By::kTimer) {
        EXPECT_TRUE(st.Tick()) << c.name;
      } else {
        st.Feed(fixtures::MaskedFrame(9999, "next"), 70000 + static_cast<uint32_t>(stream.size()));
        expected.push_back(9999);
      }
    }
    EXPECT_EQ(Commands(st.frames), expected) << c.name;
    EXPECT_TRUE(st.s.OOSegments.empty()) << c.name;
    EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment conn=" + kKey), c.holes) << c.name;
    EXPECT_EQ(log.Count(" reason=" + c.reason), c.holes) << c.name;
    for (const auto& line : log.Matching("skip missing segment")) {
      // What a skip loses is at most the one frame it breaks (and what the hole itself took).
      const size_t lost = std::stoul(line.substr(line.find("lost=") + 5));
      EXPECT_LT(lost, 1000u) << c.name << ": " << line;
    }
    EXPECT_FALSE(st.Tick()) << c.name << ": nothing left to give up";
  }
}

TEST(TcpStream, ReorderedSegmentsWithinTheWaitAreNotSkipped) {
  fixtures::LogCapture log;
  Bytes stream = ThreeFrames();
  Stream st;
  st.FeedPart(stream, 5000, 0, 10);
  st.FeedPart(stream, 5000, 20, 40);
  st.now += capture::kMaxHoleWait;  // exactly the wait: still waiting
  st.FeedPart(stream, 5000, 40, 60);
  EXPECT_EQ(st.s.OOSegments.size(), 2u);
  st.FeedPart(stream, 5000, 10, 20);
  st.FeedPart(stream, 5000, 60, stream.size());
  EXPECT_EQ(st.frames.size(), 3u);
  EXPECT_EQ(log.Count("skip missing segment"), 0u);
}

TEST(TcpStream, LateRetransmissionOverBufferStartAfterFramesCut) {
  fixtures::LogCapture log;
  Bytes stream = ThreeFrames();  // frames of 53, 30 and 43 bytes
  Stream st;
  st.FeedPart(stream, 100, 0, 60);  // the first frame is cut; 7 bytes of the second stay
  ASSERT_EQ(st.frames.size(), 1u);
  st.FeedPart(stream, 100, 40, 70);  // starts inside the first frame, reaches past the buffer's end
  st.FeedPart(stream, 100, 20, 65);  // starts inside the first frame, ends inside the buffer
  st.FeedPart(stream, 100, 70, stream.size());
  ASSERT_EQ(st.frames.size(), 3u);
  EXPECT_EQ(fixtures::Concat({st.frames[0], st.frames[1], st.frames[2]}), stream);
  EXPECT_EQ(log.Count("resync"), 0u);
  EXPECT_EQ(log.Count("invalid frame length"), 0u);
}

TEST(TcpStream, DistantSegmentReanchors) {
  Bytes next = fixtures::MaskedFrame(77, "new");
  for (uint32_t jump : {capture::kMaxSequenceJump + 1, 0u - capture::kMaxSequenceJump - 100, 0x80000000u}) {
    fixtures::LogCapture log;
    Stream st;
    st.Feed(fixtures::MaskedFrame(76, "old"), 1000);
    st.Feed(Bytes(5, 0x11), 1000 + 16);  // part of a frame
    const uint32_t seq = 1000 + 16 + 5 + jump;
    st.Feed(next, seq);
    ASSERT_EQ(st.frames.size(), 2u) << jump;
    EXPECT_EQ(st.frames[1], next);
    EXPECT_EQ(st.s.LastTCPSeq(), seq + static_cast<uint32_t>(next.size()));
    EXPECT_TRUE(log.Has("[lo] [tcp-stream] re-anchor stream at distant segment conn=" + kKey +
                        " seq=" + std::to_string(seq) + " expected=1021 buffered=5 oo=0"))
        << jump;
  }
  // Just inside the distance the segment is held as data ahead of a gap.
  Stream near;
  near.Feed(fixtures::MaskedFrame(76, "old"), 1000);
  near.Feed(next, 1016 + capture::kMaxSequenceJump);
  EXPECT_EQ(near.s.OOSegments.size(), 1u);
}

TEST(TcpStream, SynRestartsTheStream) {
  fixtures::LogCapture log;
  Stream st;
  st.Feed(fixtures::MaskedFrame(76, "old"), 1000);
  Bytes broken = fixtures::MaskedFrame(77, "broken by a hole");
  Bytes held = fixtures::MaskedFrame(79, "behind the hole");
  st.Feed(Bytes(broken.begin(), broken.begin() + 5), 1016);
  const uint32_t held_at = 1016 + static_cast<uint32_t>(broken.size());
  st.Feed(held, held_at);
  st.Feed(Bytes(5, 0x12), held_at + static_cast<uint32_t>(held.size()) + 50);  // a part frame after a second hole
  // A new connection on the same port, its numbers just ahead of the old stream: the old one's holes are given
  // up first, so the frame held behind them is still cut.
  capture::FrameBatch batch;
  ASSERT_TRUE(capture::restartStreamAtSynLocked(st.s, 1200, kDev, kKey, st.now, batch));
  st.Take(batch);
  ASSERT_EQ(st.frames.size(), 2u);
  EXPECT_EQ(st.frames[1], held);
  EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment conn=" + kKey + " seq=1021 "), 1u);
  EXPECT_EQ(log.Count(" reason=syn"), 2u);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] new connection restarts stream conn=" + kKey + " seq=1200 buffered=5 oo=0"));
  EXPECT_EQ(st.s.LastTCPSeq(), 1201u);
  EXPECT_TRUE(st.s.OOSegments.empty());
  EXPECT_EQ(st.s.FramesParsed, 0);
  Bytes second = fixtures::MaskedFrame(78, "second");
  st.Feed(Bytes(second.begin() + 10, second.end()), 1211);  // reordered: held until the start comes
  st.Feed(Bytes(second.begin(), second.begin() + 10), 1201);
  ASSERT_EQ(st.frames.size(), 3u);
  EXPECT_EQ(st.frames[2], second);
  // The same SYN again (a duplicate) changes nothing.
  EXPECT_FALSE(capture::restartStreamAtSynLocked(st.s, 1200, kDev, kKey, st.now, batch));
  EXPECT_EQ(st.s.FramesParsed, 1);
  // A fresh direction restarts without a line, and a SYN at the last sequence number anchors at 0.
  fixtures::LogCapture quiet;
  Stream fresh;
  EXPECT_TRUE(capture::restartStreamAtSynLocked(fresh.s, 0xFFFFFFFFu, kDev, kKey, fresh.now, batch));
  EXPECT_TRUE(quiet.Lines().empty());
  Bytes f = fixtures::MaskedFrame(80, "after the syn");
  fresh.Feed(Bytes(f.begin() + 9, f.end()), 9);  // overtakes the first segment
  fresh.Feed(Bytes(f.begin(), f.begin() + 9), 0);
  ASSERT_EQ(fresh.frames.size(), 1u);
  EXPECT_EQ(fresh.frames[0], f);
}

TEST(TcpStream, OversizedBufferResetsDirection) {
  fixtures::LogCapture log;
  Stream st;
  Bytes big = fixtures::Frame(103, 3, Bytes(5 << 20, 0x21));
  for (size_t off = 0; off < big.size(); off += 60000) st.FeedPart(big, 1, off, std::min(big.size(), off + 60000));
  EXPECT_TRUE(st.frames.empty());
  EXPECT_EQ(log.Count("reset oversized stream buffer conn=" + kKey + " size="), 1u);
  // The segment after the reset anchors again; the rest of the big frame is garbage to the cutter.
  EXPECT_LT(st.s.StreamBuf.size(), capture::kMaxStreamBuffer);
}

TEST(TcpStream, BufferOfExactlyTheLimitIsKeptOneByteMoreResets) {
  fixtures::LogCapture log;
  Stream st;
  // A large command that is waited for, however long: its bytes stay buffered.
  Bytes big = fixtures::Frame(103, 3, Bytes(capture::kMaxStreamBuffer, 0x21));
  const size_t limit = capture::kMaxStreamBuffer;
  for (size_t off = 0; off < limit; off += 60000) st.FeedPart(big, 1, off, std::min(limit, off + 60000));
  EXPECT_EQ(st.s.StreamBuf.size(), limit) << "a buffer of exactly 4 MiB is kept";
  EXPECT_EQ(log.Count("reset oversized stream buffer"), 0u);
  st.FeedPart(big, 1, limit, limit + 1);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] reset oversized stream buffer conn=" + kKey + " size=4194305"));
  EXPECT_TRUE(st.s.StreamBuf.empty());
  EXPECT_EQ(st.s.LastTCPSeq(), 0u);
  EXPECT_TRUE(st.frames.empty());
}

TEST(TcpStream, GapThatNeverClosesStopsCuttingUntilReset) {
  Bytes stream = ThreeFrames();
  Stream st;
  st.FeedPart(stream, 0x100, 0, 10);
  st.FeedPart(stream, 0x100, 20, stream.size());
  EXPECT_TRUE(st.frames.empty());
  capture::resetCaptureStateLocked(st.s);
  EXPECT_EQ(st.s.LastTCPSeq(), 0u);
  EXPECT_TRUE(st.s.OOSegments.empty());
  st.Feed(fixtures::MaskedFrame(9, "z"), 0x99999);
  EXPECT_EQ(st.frames.size(), 1u);
}

// The segments of one stream of numbered frames at one initial sequence number, sent as a scenario says.
struct Wire {
  static constexpr size_t kMss = 1400;
  Stream st;
  Bytes stream;
  uint32_t isn;
  std::chrono::microseconds step = 1ms;  // capture time between segments
  Wire(size_t frames, uint32_t isn) : stream(fixtures::NumberedFrames(frames)), isn(isn) {}
  size_t Count() const { return (stream.size() + kMss - 1) / kMss; }
  void Send(size_t i) {
    st.now += step;
    st.FeedPart(stream, isn, i * kMss, std::min(stream.size(), i * kMss + kMss));
  }
  // Every segment in order, but those in skip.
  void SendAll(const std::vector<size_t>& skip = {}) {
    for (size_t i = 0; i < Count(); ++i) {
      if (std::find(skip.begin(), skip.end(), i) == skip.end()) Send(i);
    }
  }
  void Wait(std::chrono::milliseconds d) {
    st.now += d;
    st.Tick();
  }
  // The handshake: the stream starts right after the SYN.
  void Syn() {
    capture::FrameBatch batch;
    capture::restartStreamAtSynLocked(st.s, isn - 1, kDev, kKey, st.now, batch);
  }
  // The receiver acknowledges the first n bytes.
  void Ack(size_t n) {
    capture::FrameBatch batch;
    capture::noteReceiverAckLocked(st.s, isn + static_cast<uint32_t>(n), kDev, kKey, st.now, batch);
    st.Take(batch);
  }
  void AckSegments(size_t segments) { Ack(segments * kMss); }
  void Fin() { capture::noteStreamEndLocked(st.s, "fin", st.now); }
};

// The same segments give the same frames wherever the sequence numbers start: passing 2^32 in the middle of a
// burst changes nothing, whether segments are held, overtaken, duplicated late or given up.
TEST(TcpStream, SameFramesWhereverTheSequenceNumbersStart) {
  const struct Scenario {
    std::string name;
    size_t frames;
    std::function<void(Wire&)> play;
    std::vector<size_t> broken;  // segments whose frames are lost
    std::string reason;          // of every skip; none when empty
  } scenarios[] = {
      {"in order", 300, [](Wire& w) { w.SendAll(); }, {}, ""},
      {"swapped pairs and duplicates",
       300,
       [](Wire& w) {
         for (size_t i = 0; i < w.Count(); ++i) {
           const size_t j = i % 9 == 3 && i + 1 < w.Count() ? i + 1 : i % 9 == 4 ? i - 1 : i;
           w.Send(j);
           if (i % 7 == 0) w.Send(j);
         }
       },
       {},
       ""},
      {"a hole given up by the timer",
       300,
       [](Wire& w) {
         w.SendAll({100});
         w.Wait(capture::kMaxHoleWait + 1ms);
       },
       {100},
       "held-too-long"},
      {"a retransmission after 200 further segments",
       330,
       [](Wire& w) {
         for (size_t i = 0; i < w.Count(); ++i) {
           if (i != 20) w.Send(i);
           if (i == 220) w.Send(20);
         }
       },
       {},
       ""},
      {"a late duplicate of an early segment, then a pause",
       300,
       [](Wire& w) {
         const size_t last = w.Count() - 1;
         for (size_t i = 0; i < last; ++i) w.Send(i);
         w.Send(2);
         w.Wait(3s);
         w.Send(last);
       },
       {},
       ""},
      {"the FIN on the last segment overtakes the one before",
       300,
       [](Wire& w) {
         const size_t last = w.Count() - 1;
         for (size_t i = 0; i + 1 < last; ++i) w.Send(i);
         w.Send(last);
         capture::noteStreamEndLocked(w.st.s, "fin", w.st.now);
         w.Wait(100ms);
         w.Send(last - 1);
         w.Wait(capture::kEndGrace);
       },
       {},
       ""},
      {"the first segment 5 ms late after the handshake",
       300,
       [](Wire& w) {
         w.Syn();
         for (size_t i = 1; i < 5; ++i) w.Send(i);
         w.Wait(5ms);
         w.Send(0);
         w.SendAll({0, 1, 2, 3, 4});
       },
       {},
       ""},
      {"the first segment 600 ms late after the handshake, the receiver's ACK still at the start",
       300,
       [](Wire& w) {
         w.Syn();
         w.Ack(0);
         for (size_t i = 1; i < 5; ++i) w.Send(i);
         w.Wait(600ms);
         w.Send(0);
         w.SendAll({0, 1, 2, 3, 4});
       },
       {},
       ""},
      {"two holes, the first filled once the second is due after the FIN",
       60,
       [](Wire& w) {
         w.SendAll({5, 12});
         w.Fin();
         w.st.now += capture::kEndGrace;
         w.Send(5);
       },
       {12},
       "fin"},
      {"two holes, the first filled once the second has waited too long",
       60,
       [](Wire& w) {
         w.SendAll({5, 12});
         w.st.now += capture::kMaxHoleWait;
         w.Send(5);
       },
       {12},
       "held-too-long"},
      {"segments retransmitted 0.7 s and 1.3 s after the FIN, no ACKs seen",
       60,
       [](Wire& w) {
         const size_t last = w.Count() - 1;
         w.SendAll({last - 2, last - 1});
         w.Fin();
         w.Wait(700ms);
         w.Send(last - 1);
         w.Wait(600ms);
         w.Send(last - 2);
         w.Wait(capture::kEndGrace);
       },
       {},
       ""},
      {"a hole the receiver's ACK has passed is given up at once",
       60,
       [](Wire& w) {
         w.SendAll({5});
         w.AckSegments(w.Count());
       },
       {5},
       "acked-past"},
      {"a hole filled 4 s later, the receiver's ACK below it",
       60,
       [](Wire& w) {
         w.SendAll({5});
         w.AckSegments(5);
         w.Wait(4000ms);
         w.Send(5);
       },
       {},
       ""},
      {"a hole filled 2 s after the FIN, the receiver's ACK below it",
       60,
       [](Wire& w) {
         const size_t last = w.Count() - 1;
         w.SendAll({last - 1});
         w.AckSegments(last - 1);
         w.Fin();
         w.Wait(2000ms);
         w.Send(last - 1);
       },
       {},
       ""},
      {"a hole behind more than the held bytes",
       capture::kMaxHeldBytes / 1000 + 300,
       [](Wire& w) {
         w.step = 100us;  // a fast link: the cap binds before the wait
         w.SendAll({3});
         w.Wait(capture::kMaxHoleWait + 1ms);
       },
       {3},
       "held-limit"},
  };
  const uint32_t isns[] = {0, 0x80000000u, 0xFFFFFFFFu - 999, 0xFFFFFFFFu, 0xFFFFFFFFu - 99999};
  for (const auto& sc : scenarios) {
    std::optional<size_t> resyncs;  // a hole at a frame's start makes the cutter search: the same for every start
    for (const uint32_t isn : isns) {
      fixtures::LogCapture log;
      Wire w(sc.frames, isn);
      sc.play(w);
      const std::string what = sc.name + " from " + std::to_string(isn);
      EXPECT_EQ(Commands(w.st.frames), CommandsExcept(sc.frames, TouchedFrames(sc.broken, Wire::kMss))) << what;
      EXPECT_TRUE(w.st.s.OOSegments.empty()) << what;
      EXPECT_EQ(log.Count("skip missing segment"), sc.broken.size()) << what;
      if (!sc.reason.empty()) {
        EXPECT_EQ(log.Count(" reason=" + sc.reason), sc.broken.size()) << what;
      }
      EXPECT_EQ(log.Count("drop overflow"), 0u) << what;
      EXPECT_EQ(log.Count("re-anchor"), 0u) << what;
      if (!resyncs) resyncs = log.Count("resync");
      EXPECT_EQ(log.Count("resync"), *resyncs) << what;
    }
  }
}

// A hole given up inside a long frame breaks that frame only: the rest of it, also what arrives after the give-up,
// goes with it, and the cutter lands on the next frame without searching the broken one's bytes for a header.
TEST(TcpStream, RestOfABrokenFrameArrivingLaterIsDropped) {
  fixtures::LogCapture log;
  const Bytes broken = fixtures::MaskedFrame(1001, std::string(5000, 'x'));
  const Bytes next = fixtures::MaskedFrame(1002, "after");
  const Bytes stream = fixtures::Concat({broken, next});
  Stream st;
  st.FeedPart(stream, 100, 0, 1000);
  st.FeedPart(stream, 100, 2000, 3000);  // bytes 1000..2000 never come
  st.now += capture::kMaxHoleWait + 1ms;
  EXPECT_TRUE(st.Tick());
  st.FeedPart(stream, 100, 3000, stream.size());
  ASSERT_EQ(st.frames.size(), 1u);
  EXPECT_EQ(st.frames[0], next);
  EXPECT_EQ(log.Count("skip missing segment conn=" + kKey + " seq=1100 gap=1000 lost=2000 "), 1u);
  EXPECT_EQ(log.Count("resync"), 0u);
  EXPECT_EQ(log.Count("drop invalid bytes"), 0u);
  EXPECT_TRUE(st.s.StreamBuf.empty());
}

// The sender's FIN or RST gives the holes up after a short grace, not at once: a segment it overtook is still
// placed, and one that never comes is given up without a later segment.
TEST(TcpStream, HolesGivenUpAfterTheGraceOfTheSendersEnd) {
  for (const std::string reason : {"fin", "rst"}) {
    fixtures::LogCapture log;
    Wire w(20, 9000);
    const size_t last = w.Count() - 1;
    for (size_t i = 0; i + 1 < last; ++i) w.Send(i);
    w.Send(last);
    capture::noteStreamEndLocked(w.st.s, reason, w.st.now);
    w.Wait(capture::kEndGrace - 1ms);
    EXPECT_EQ(w.st.frames.size(), 18u) << reason << ": still waiting";
    w.Wait(1ms);
    EXPECT_EQ(Commands(w.st.frames), CommandsExcept(20, TouchedFrames({last - 1}, Wire::kMss))) << reason;
    EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment conn=" + kKey), 1u) << reason;
    EXPECT_EQ(log.Count(" reason=" + reason), 1u) << reason;
    // Late now: old data.
    w.Send(last - 1);
    EXPECT_TRUE(w.st.s.OOSegments.empty()) << reason;
    EXPECT_EQ(w.st.frames.size(), 18u) << reason;
  }
}

// The overflow drop and the re-anchor lines, which one burst could repeat thousands of times, are throttled per
// direction like the other notes, their text kept.
TEST(TcpStream, OverflowAndReanchorNotesThrottled) {
  fixtures::LogCapture log;
  Stream st;
  st.Feed(fixtures::Frame(103, 3, "", 100000), 1);  // waits for a large frame
  for (uint32_t i = 0; i < capture::kMaxHeldSegments + 100; ++i)
    capture::storeOOSegmentLocked(st.s, 1000 + i * 100, Bytes(10, 0x44), kDev, kKey, st.now);
  EXPECT_EQ(log.Count("[lo] [tcp-stream] drop overflow out-of-order segment conn=" + kKey + " seq="), 5u);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] drop overflow out-of-order segment conn=" + kKey +
                      " seq=1000 remaining=" + std::to_string(capture::kMaxHeldSegments)));
  for (uint32_t i = 0; i < 50; ++i) st.Feed(Bytes(20, 0x11), i % 2 == 0 ? 0x40000000u : 0x80000000u);
  EXPECT_EQ(log.Count("[lo] [tcp-stream] re-anchor stream at distant segment conn=" + kKey + " seq="), 5u);
  EXPECT_EQ(log.Count("held back notes"), 0u);
  st.now += capture::NoteThrottle::kInterval;
  capture::logDueHeldBackNotesLocked(st.s, kDev, kKey, st.now);
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] held back notes conn=" + kKey + " kind=overflow count=95"));
  EXPECT_TRUE(log.Has("[lo] [tcp-stream] held back notes conn=" + kKey + " kind=re-anchor count=45"));
}

}  // namespace
