#include "capture/intake.h"

#include <gtest/gtest.h>

#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/pcap_writer.h"

namespace {
using fixtures::Bytes;
using namespace std::chrono_literals;

const capture::TimePoint kT0 = capture::TimePoint(10000s);

struct Harness {
  std::vector<std::pair<std::string, int64_t>> frames;  // device, command
  capture::FrameHooks Hooks() {
    capture::FrameHooks h;
    h.ingest_reassembled_frame = [this](int64_t cmd, int64_t, const std::string&, const std::string&,
                                        std::span<const uint8_t>) { frames.emplace_back(last_device, cmd); };
    return h;
  }
  std::string last_device;
  capture::FrameHandler handler{Hooks(), nullptr};
  std::unique_ptr<capture::Intake> intake;
  std::vector<Bytes> keep;  // decoded packets point into these

  explicit Harness(std::vector<std::string> priority = {}, capture::IntakeLimits limits = {})
      : intake(std::make_unique<capture::Intake>(handler, std::move(priority), limits)) {}

  void Send(const std::string& device, const Bytes& payload, uint32_t seq, capture::TimePoint now,
            uint16_t client_port = 50000, uint8_t flags = fixtures::kTcpPshAck) {
    fixtures::Segment s;
    s.flags = flags;
    s.dst_port = client_port;
    s.seq = seq;
    s.payload = payload;
    keep.push_back(fixtures::Packet(fixtures::Link::kRaw, s));
    last_device = device;
    intake->handlePacketAt(capture::DecodePacket(capture::kLinkRawFile, keep.back()), device, now);
  }
  // The client acknowledges the server's bytes before ack.
  void SendAck(uint32_t ack, capture::TimePoint now, uint16_t client_port = 50000) {
    fixtures::Segment s;
    s.src_ip = "192.168.1.2";
    s.src_port = client_port;
    s.dst_ip = "10.0.0.1";
    s.dst_port = 8001;
    s.flags = 0x10;
    s.seq = 77;
    s.ack = ack;
    keep.push_back(fixtures::Packet(fixtures::Link::kRaw, s));
    intake->handlePacketAt(capture::DecodePacket(capture::kLinkRawFile, keep.back()), "eth0", now);
  }
  std::vector<int64_t> Commands() const {
    std::vector<int64_t> cmds;
    for (const auto& f : frames) cmds.push_back(f.second);
    return cmds;
  }
};

std::vector<int64_t> Numbered(size_t n, std::vector<int64_t> lost = {}) {
  std::vector<int64_t> cmds;
  for (size_t i = 0; i < n; ++i) {
    const int64_t cmd = 5000 + static_cast<int64_t>(i);
    if (std::find(lost.begin(), lost.end(), cmd) == lost.end()) cmds.push_back(cmd);
  }
  return cmds;
}

const std::string kKey = "10.0.0.1:8001|192.168.1.2:50000";

TEST(Intake, PacketWithoutPayloadChangesNothing) {
  Harness h;
  fixtures::LogCapture log;
  h.Send("eth0", {}, 1, kT0);
  EXPECT_EQ(h.intake->ConnStateCount(), 0u);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(Intake, NonIPPacketsShareTheEmptyKey) {
  Harness h;
  capture::DecodedPacket pkt;
  pkt.has_tcp = true;
  Bytes payload = fixtures::MaskedFrame(1, "x");
  pkt.payload = payload;
  h.intake->handlePacketAt(pkt, "eth0", kT0);
  EXPECT_NE(h.intake->FindState("|"), nullptr);
  EXPECT_EQ(h.frames.size(), 1u);
}

TEST(Intake, DeviceOwnershipAndPriority) {
  struct Case {
    std::vector<std::string> priority;
    std::string first, second;
    bool takes_over;
  } cases[] = {
      {{}, "eth0", "wlan0", false},
      {{"wg", "eth0"}, "eth0", "wg0", true},
      {{"wg", "eth0"}, "wg0", "eth0", false},
      {{"wg", "eth0"}, "docker0", "eth0", true},
      {{"wg", "eth0"}, "eth0", "docker0", false},
      {{"wg", "eth0"}, "docker0", "lo", false},
  };
  for (const auto& c : cases) {
    Harness h(c.priority);
    fixtures::LogCapture log;
    Bytes f1 = fixtures::MaskedFrame(11, "one");
    Bytes f2 = fixtures::MaskedFrame(12, "two");
    h.Send(c.first, Bytes(f1.begin(), f1.begin() + 10), 100, kT0);
    h.Send(c.second, f2, 500, kT0 + 1s);
    auto state = h.intake->FindState(kKey);
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->LastPacketAt, kT0 + 1s) << "a dropped packet still refreshes the idle time";
    if (c.takes_over) {
      EXPECT_EQ(state->DeviceName, c.second);
      ASSERT_EQ(h.frames.size(), 1u) << c.second;
      EXPECT_EQ(h.frames[0].second, 12);
      EXPECT_TRUE(log.Has("[priority] switch capture device conn=" + kKey + " from=" + c.first + " to=" + c.second +
                          " (buffer reset)"));
      h.Send(c.first, f1, 100, kT0 + 2s);  // the old owner is dropped from now on
      EXPECT_EQ(h.frames.size(), 1u);
    } else {
      EXPECT_EQ(state->DeviceName, c.first);
      EXPECT_TRUE(h.frames.empty());
      EXPECT_EQ(log.Count("[priority]"), 0u);
      EXPECT_EQ(state->StreamBuf.size(), 10u);
    }
  }
}

TEST(Intake, DevicePriorityRanks) {
  Harness none;
  EXPECT_EQ(none.intake->getDevicePriority("eth0"), 0);
  Harness h({"wg", "eth0", "en"});
  EXPECT_EQ(h.intake->getDevicePriority("wg0"), 3);
  EXPECT_EQ(h.intake->getDevicePriority("eth0"), 2);
  EXPECT_EQ(h.intake->getDevicePriority("wlp0s20f3"), -1);
  EXPECT_EQ(h.intake->getDevicePriority("ETH0"), -1) << "case-sensitive";
  EXPECT_EQ(h.intake->getDevicePriority("veth-wg"), 3) << "first matching entry wins";
}

TEST(Intake, IdleStreamResetAfterThirtySeconds) {
  Harness h;
  fixtures::LogCapture log;
  Bytes f = fixtures::MaskedFrame(11, "one");
  h.Send("eth0", Bytes(f.begin(), f.begin() + 10), 100, kT0);
  h.Send("eth0", f, 5000, kT0 + 31s);  // anchors afresh after the reset
  EXPECT_TRUE(log.Has("[eth0] [tcp-stream] reset stale stream conn=" + kKey + " idle=31s buffered=10 oo=0"));
  ASSERT_EQ(h.frames.size(), 1u);
  // Idle again but nothing buffered: reset without a line.
  log.Clear();
  h.Send("eth0", f, 9000, kT0 + 62s);
  EXPECT_EQ(log.Count("reset stale stream"), 0u);
  EXPECT_EQ(h.frames.size(), 2u);
  // Exactly thirty seconds is not yet idle.
  h.Send("eth0", Bytes(f.begin(), f.begin() + 10), 100, kT0 + 100s);
  h.Send("eth0", Bytes(f.begin() + 10, f.end()), 110, kT0 + 130s);
  EXPECT_EQ(h.frames.size(), 3u);
}

TEST(Intake, StateExpiresAfterTwoMinutes) {
  Harness h;
  Bytes f = fixtures::MaskedFrame(11, "one");
  h.Send("eth0", Bytes(f.begin(), f.begin() + 10), 100, kT0);
  auto first = h.intake->FindState(kKey);
  h.Send("eth0", Bytes(f.begin(), f.begin() + 5), 100, kT0 + 121s);
  EXPECT_EQ(h.intake->FindState(kKey), nullptr) << "purged, yet the packet went into the old state";
  EXPECT_EQ(first->StreamBuf.size(), 5u);
  h.Send("eth0", f, 100, kT0 + 122s);
  auto fresh = h.intake->FindState(kKey);
  ASSERT_NE(fresh, nullptr);
  EXPECT_NE(fresh, first);
  EXPECT_EQ(h.frames.size(), 1u);
  // Other idle directions go at the next sweep.
  h.Send("eth0", f, 100, kT0 + 123s, 50001);
  h.Send("eth0", f, 200, kT0 + 300s, 50002);
  EXPECT_EQ(h.intake->ConnStateCount(), 1u);
}

TEST(Intake, GamePacketLogThrottle) {
  Harness h;
  fixtures::LogCapture log;
  Bytes junk = fixtures::Garbage(20);
  for (int i = 0; i < 250; ++i) h.Send("eth0", junk, 100 + static_cast<uint32_t>(i) * 20, kT0);
  auto lines = log.Matching("[pcap] game packet device=eth0");
  ASSERT_EQ(lines.size(), 5u);
  for (auto [i, n] : std::vector<std::pair<int, int>>{{0, 1}, {1, 2}, {2, 3}, {3, 100}, {4, 200}}) {
    EXPECT_EQ(lines[static_cast<size_t>(i)],
              "[pcap] game packet device=eth0 count=" + std::to_string(n) +
                  " src=10.0.0.1:8001 dst=192.168.1.2:50000 payload=20 multi_user=true only_device=");
  }
  // Without addresses only the first and every hundredth.
  capture::Intake& in = *h.intake;
  log.Clear();
  for (int i = 0; i < 5; ++i) in.logCapturedGamePacket("lo", "", "", 1);
  EXPECT_EQ(log.Count("device=lo"), 1u);
}

TEST(Intake, ConnectionTableCapEvictsLongestIdle) {
  capture::IntakeLimits limits;
  limits.max_conn_states = 16;
  Harness h({}, limits);
  fixtures::LogCapture log;
  Bytes part = fixtures::Frame(103, 3, "", 1000);
  for (uint16_t i = 0; i < 40; ++i) h.Send("eth0", part, 1, kT0 + std::chrono::milliseconds(i), 40000 + i);
  EXPECT_LE(h.intake->ConnStateCount(), 16u);
  EXPECT_GE(log.Count("connection table full"), 1u);
  // The newest directions survive.
  EXPECT_NE(h.intake->FindState("10.0.0.1:8001|192.168.1.2:40039"), nullptr);
  EXPECT_EQ(h.intake->FindState("10.0.0.1:8001|192.168.1.2:40000"), nullptr);
  EXPECT_EQ(h.intake->BufferedBytes(), h.intake->ConnStateCount() * part.size());
}

TEST(Intake, BufferedBytesCapResetsIdleStreams) {
  capture::IntakeLimits limits;
  limits.max_buffered_total = size_t{64} * 1024;
  Harness h({}, limits);
  fixtures::LogCapture log;
  Bytes part = fixtures::Frame(103, 3, Bytes(10000, 0x31), 100000);
  for (uint16_t i = 0; i < 20; ++i) h.Send("eth0", part, 1, kT0 + std::chrono::milliseconds(i), 40000 + i);
  EXPECT_LE(h.intake->BufferedBytes(), limits.max_buffered_total);
  EXPECT_GE(log.Count("buffered bytes over limit"), 1u);
  EXPECT_EQ(h.intake->FindState("10.0.0.1:8001|192.168.1.2:40019")->StreamBuf.size(), part.size());
  EXPECT_TRUE(h.intake->FindState("10.0.0.1:8001|192.168.1.2:40000")->StreamBuf.empty());
}

// Many small held segments cost far more memory than their payloads: the total cap counts what each costs.
TEST(Intake, HeldSegmentsCountTowardsTheBufferedCap) {
  capture::IntakeLimits limits;
  limits.max_buffered_total = size_t{128} * 1024;
  Harness h({}, limits);
  fixtures::LogCapture log;
  const Bytes part = fixtures::Frame(103, 3, "", 100000);  // waits for a large frame
  for (uint16_t port : {40000, 40001}) {
    h.Send("eth0", part, 1, kT0 + std::chrono::milliseconds(port - 40000), port);
    for (uint32_t i = 0; i < 600; ++i) h.Send("eth0", Bytes(1, 0x41), 1000 + i * 10, kT0 + 1s, port);
  }
  EXPECT_EQ(log.Count("buffered bytes over limit"), 1u);
  EXPECT_TRUE(h.intake->FindState("10.0.0.1:8001|192.168.1.2:40000")->OOSegments.empty());
  EXPECT_EQ(h.intake->FindState("10.0.0.1:8001|192.168.1.2:40001")->OOSegments.size(), 600u);
  EXPECT_LE(h.intake->BufferedBytes(), limits.max_buffered_total);
}

TEST(Intake, SynStartsAndRestartsADirection) {
  Harness h;
  fixtures::LogCapture log;
  // A SYN of a direction not seen yet starts it at its first byte, without a line.
  h.Send("eth0", {}, 500, kT0, 50000, fixtures::kTcpSynAck);
  EXPECT_EQ(h.intake->ConnStateCount(), 1u);
  EXPECT_TRUE(log.Lines().empty());
  Bytes f = fixtures::MaskedFrame(11, "one");
  h.Send("eth0", f, 501, kT0);
  h.Send("eth0", Bytes(f.begin(), f.begin() + 5), 501 + static_cast<uint32_t>(f.size()), kT0);
  // The client port used again a second later: the new stream starts right after its SYN, even when its
  // first segments come swapped and its numbers lie behind the old stream's.
  h.Send("eth0", {}, 300, kT0 + 1s, 50000, fixtures::kTcpSynAck);
  EXPECT_TRUE(log.Has("[eth0] [tcp-stream] new connection restarts stream conn=" + kKey + " seq=300 buffered=5 oo=0"));
  Bytes g = fixtures::MaskedFrame(12, "two");
  h.Send("eth0", Bytes(g.begin() + 7, g.end()), 308, kT0 + 1s);
  h.Send("eth0", Bytes(g.begin(), g.begin() + 7), 301, kT0 + 1s);
  ASSERT_EQ(h.frames.size(), 2u);
  EXPECT_EQ(h.frames[1].second, 12);
  // Data on a SYN starts after it.
  Bytes k = fixtures::MaskedFrame(13, "three");
  h.Send("eth0", k, 900, kT0 + 2s, 50000, fixtures::kTcpSyn);
  ASSERT_EQ(h.frames.size(), 3u);
  EXPECT_EQ(h.frames[2].second, 13);
}

// A hole with frames behind it and nothing more of the direction: the timer gives it up once it has waited,
// for the owning device only, or once the short grace after a FIN or RST of the direction has passed; a FIN or
// RST without data of a direction not seen makes no state.
TEST(Intake, HoleGivenUpWithoutLaterData) {
  constexpr uint8_t kFinAck = 0x11;
  constexpr uint8_t kRstAck = 0x14;
  enum class By { kTimer, kFin, kRst, kFinWithData };
  const struct {
    const char* name;
    By by;
    const char* reason;
  } cases[] = {
      {"timer", By::kTimer, "held-too-long"},
      {"fin", By::kFin, "fin"},
      {"rst", By::kRst, "rst"},
      {"fin on the last data", By::kFinWithData, "fin"},
  };
  for (const auto& c : cases) {
    Harness h;
    fixtures::LogCapture log;
    h.Send("eth0", {}, 7, kT0, 50000, kFinAck);
    h.Send("eth0", {}, 7, kT0, 50000, kRstAck);
    EXPECT_EQ(h.intake->ConnStateCount(), 0u) << c.name;

    const Bytes stream = fixtures::NumberedFrames(8);
    // The segment with bytes 1500..3000 (inside frames 5001 and 5002) is never seen.
    for (size_t off = 0; off < stream.size(); off += 1500) {
      const bool last = off + 1500 >= stream.size();
      if (off == 1500 || (last && c.by == By::kFinWithData)) continue;
      const auto from = stream.begin() + static_cast<std::ptrdiff_t>(off);
      h.Send("eth0", Bytes(from, from + static_cast<std::ptrdiff_t>(std::min<size_t>(1500, stream.size() - off))),
             1 + static_cast<uint32_t>(off), kT0);
    }
    ASSERT_EQ(h.frames.size(), 1u) << c.name;
    const uint32_t end = 1 + static_cast<uint32_t>(stream.size());
    switch (c.by) {
      case By::kTimer:
        h.intake->giveUpStaleHoles("eth0", kT0 + capture::kMaxHoleWait);
        h.intake->giveUpStaleHoles("wlan0", kT0 + 1min);
        EXPECT_EQ(h.frames.size(), 1u) << c.name << ": not yet, or not the owner";
        h.intake->giveUpStaleHoles("eth0", kT0 + capture::kMaxHoleWait + 1ms);
        break;
      case By::kFin:
        h.Send("eth0", {}, end, kT0, 50000, kFinAck);
        break;
      case By::kRst:
        h.Send("eth0", {}, end, kT0, 50000, kRstAck);
        break;
      case By::kFinWithData:
        h.Send("eth0", Bytes(stream.begin() + 7500, stream.end()), 7501, kT0, 50000, kFinAck | 0x08);
        break;
    }
    if (c.by != By::kTimer) {
      // The end gives the holes up after a short grace, for a segment it may have overtaken.
      h.intake->giveUpStaleHoles("eth0", kT0 + capture::kEndGrace - 1ms);
      EXPECT_EQ(h.frames.size(), 1u) << c.name << ": within the grace";
      h.intake->giveUpStaleHoles("eth0", kT0 + capture::kEndGrace);
    }
    std::vector<int64_t> cmds;
    cmds.reserve(h.frames.size());
    for (const auto& f : h.frames) cmds.push_back(f.second);
    EXPECT_EQ(cmds, (std::vector<int64_t>{5000, 5003, 5004, 5005, 5006, 5007})) << c.name;
    EXPECT_EQ(log.Count("[eth0] [tcp-stream] skip missing segment conn=" + kKey +
                        " seq=1501 gap=1500 lost=500 "
                        "oo_count=0 reason=" +
                        c.reason),
              1u)
        << c.name;
    EXPECT_EQ(h.intake->BufferedBytes(), 0u) << c.name;
  }
}

// A copy of data already cut is held until the next drain; when the timer's give-up after a FIN drains it, the
// process-wide count of held bytes drops with it (a count left high would soon shed healthy streams).
TEST(Intake, OldDataDrainedByTheTimerLeavesNoBytesCounted) {
  Harness h;
  const Bytes frame = fixtures::NumberedFrames(1);
  h.Send("eth0", frame, 1, kT0);
  ASSERT_EQ(h.frames.size(), 1u);
  h.Send("eth0", frame, 1, kT0);  // a retransmission
  h.Send("eth0", {}, 1 + static_cast<uint32_t>(frame.size()), kT0, 50000, 0x11);
  ASSERT_GT(h.intake->BufferedBytes(), 0u);
  h.intake->giveUpStaleHoles("eth0", kT0 + capture::kEndGrace);
  EXPECT_EQ(h.intake->BufferedBytes(), 0u);
  EXPECT_EQ(h.frames.size(), 1u);
}

// The first data segment comes after those behind it. With the handshake seen the direction starts right after
// the SYN, so the late segment fills an ordinary hole; without it, the direction is anchored at the first data
// seen and only a re-anchor before any frame was cut can place the late one.
TEST(Intake, LateFirstSegment) {
  const struct {
    const char* name;
    bool handshake;
    size_t first_len;   // bytes of the first segment: a whole frame, or part of one
    size_t second_end;  // where the second segment ends; 1400-byte segments follow
    std::vector<int64_t> lost;
  } cases[] = {
      {"handshake, the first frame whole in it", true, 1000, 2400, {}},
      {"handshake, the first frame split across two", true, 700, 1000, {}},
      // Re-anchored at the late segment, which comes before any frame was cut; the header search over the second
      // segment has dropped most of it already, so that hole is given up with the first frame.
      {"no handshake, the first frame split across two", false, 700, 1000, {5000}},
  };
  for (const auto& c : cases) {
    for (const auto late : {5ms, 600ms}) {
      Harness h;
      fixtures::LogCapture log;
      const Bytes stream = fixtures::NumberedFrames(6);
      if (c.handshake) h.Send("eth0", {}, 999, kT0, 50000, fixtures::kTcpSynAck);
      auto part = [&](size_t from, size_t to) {
        return Bytes(stream.begin() + static_cast<std::ptrdiff_t>(from),
                     stream.begin() + static_cast<std::ptrdiff_t>(to));
      };
      h.Send("eth0", part(c.first_len, c.second_end), 1000 + static_cast<uint32_t>(c.first_len), kT0);
      if (!c.handshake) h.Send("eth0", part(0, c.first_len), 1000, kT0 + late);
      for (size_t off = c.second_end; off < stream.size(); off += 1400)
        h.Send("eth0", part(off, std::min(stream.size(), off + 1400)), 1000 + static_cast<uint32_t>(off), kT0 + late);
      if (c.handshake) h.Send("eth0", part(0, c.first_len), 1000, kT0 + late);
      h.intake->giveUpStaleHoles("eth0", kT0 + late + capture::kMaxHoleWait + 1ms);
      EXPECT_EQ(h.Commands(), Numbered(6, c.lost)) << c.name << " " << late.count() << " ms";
      EXPECT_EQ(log.Count("skip missing segment"), c.lost.size()) << c.name;
    }
  }
}

// The client's ACKs on the same connection tell whether it has the bytes of a hole: once an ACK passes it, the
// capture missed them and the hole is given up at once; while the ACKs stay below it, its retransmission is on
// its way and the hole waits for it well past the wait of a stream whose ACKs are not seen.
TEST(Intake, ClientAcksDecideWhenAHoleIsGivenUp) {
  const Bytes stream = fixtures::NumberedFrames(8);
  const uint32_t end = 1 + static_cast<uint32_t>(stream.size());
  auto send_all_but = [&](Harness& h, size_t missing_off) {
    for (size_t off = 0; off < stream.size(); off += 1500) {
      if (off == missing_off) continue;
      const auto from = stream.begin() + static_cast<std::ptrdiff_t>(off);
      h.Send("eth0", Bytes(from, from + static_cast<std::ptrdiff_t>(std::min<size_t>(1500, stream.size() - off))),
             1 + static_cast<uint32_t>(off), kT0);
    }
  };
  {
    Harness h;
    fixtures::LogCapture log;
    send_all_but(h, 1500);
    h.SendAck(1501, kT0);  // below the hole: nothing
    EXPECT_EQ(h.frames.size(), 1u);
    h.SendAck(end, kT0 + 1ms);
    EXPECT_EQ(h.Commands(), Numbered(8, {5001, 5002}));
    EXPECT_EQ(log.Count("[eth0] [tcp-stream] skip missing segment conn=" + kKey +
                        " seq=1501 gap=1500 lost=500 oo_count=0 reason=acked-past"),
              1u);
    EXPECT_EQ(h.intake->BufferedBytes(), 0u);
  }
  {
    Harness h;
    fixtures::LogCapture log;
    send_all_but(h, 1500);
    h.SendAck(1501, kT0);
    h.intake->giveUpStaleHoles("eth0", kT0 + 4s);
    h.Send("eth0", Bytes(stream.begin() + 1500, stream.begin() + 3000), 1501, kT0 + 4s);
    EXPECT_EQ(h.Commands(), Numbered(8));
    EXPECT_EQ(log.Count("skip missing segment"), 0u);
    // Still bounded: a hole the ACKs never pass is given up after the long wait.
    send_all_but(h, 1500);
    h.Send("eth0", stream, end + 100, kT0 + 5s);
    h.intake->giveUpStaleHoles("eth0", kT0 + 5s + capture::kMaxAckedHoleWait + 1ms);
    EXPECT_EQ(log.Count("reason=held-too-long"), 1u);
  }
}

}  // namespace
