#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "capture/decode_pool.h"
#include "capture/filter.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "common/zlib.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/pcap_replay.h"
#include "fixtures/pcap_writer.h"
#include "fixtures/temp_dir.h"

namespace {
using fixtures::Bytes;
using fixtures::Link;

struct Pipeline {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> decoded;  // command, payload
  std::vector<int64_t> stored;
  std::vector<std::string> bound;
  capture::DecodePool pool{[this](int64_t cmd, std::string payload, std::string) {
                             std::lock_guard lock(mu);
                             decoded.emplace_back(cmd, std::move(payload));
                             return true;
                           },
                           2};
  capture::FrameHandler handler{Hooks(), &pool};
  capture::Intake intake{handler, {}};

  capture::FrameHooks Hooks() {
    capture::FrameHooks h;
    h.ingest_reassembled_frame = [this](int64_t cmd, int64_t, const std::string&, const std::string&,
                                        std::span<const uint8_t>) { stored.push_back(cmd); };
    h.bind_main_book = [this](const std::string& payload, const std::string&, const std::string& dst,
                              const std::string&) { bound.push_back(dst + " " + payload); };
    return h;
  }
  std::vector<std::pair<int64_t, std::string>> Decoded() {
    handler.WaitIdle();
    std::lock_guard lock(mu);
    auto d = decoded;
    std::sort(d.begin(), d.end());
    return d;
  }
};

std::string BigJson() {
  std::string s = "[";
  for (int i = 0; i < 600; ++i) {
    s.append("[").append(std::to_string(i)).append(",\"member-").append(std::to_string(i * 37 % 1000)).append("\"],");
  }
  s.back() = ']';
  return s;
}

// Server-to-client traffic with garbage in front, a big compressed frame over many segments, two segments
// swapped, one retransmitted late, a duplicate frame; the client's own frame; and traffic of another port.
void WriteScenario(const std::string& path, Link link, const std::string& server, const std::string& client) {
  fixtures::PcapWriter w(path, fixtures::FileLinkType(link));
  Bytes stream =
      fixtures::Concat({fixtures::Garbage(25), fixtures::MaskedFrame(103, "[[\"a\"]]"),
                        fixtures::ZlibFrame(92, BigJson()), fixtures::MaskedFrame(700, "{\"rank\":1}"),
                        fixtures::MaskedFrame(103, "[[\"a\"]]"), fixtures::MaskedFrame(3686, "{\"book\":true}")});
  fixtures::Segment base{server, 8001, client, 50000, 0xFFFFF000u, {}};  // wraps past 2^32
  auto segs = fixtures::Segments(base, stream, 300);
  ASSERT_GT(segs.size(), 6u);
  std::swap(segs[2], segs[3]);
  segs.insert(segs.begin() + 5, segs[1]);
  for (const auto& s : segs) w.Write(fixtures::Packet(link, s));

  fixtures::Segment up{client, 50000, server, 8001, 77, fixtures::MaskedFrame(4001, "{\"up\":1}")};
  w.Write(fixtures::Packet(link, up));
  fixtures::Segment other{server, 9999, client, 50001, 1, fixtures::MaskedFrame(4002, "{\"other\":1}")};
  w.Write(fixtures::Packet(link, other));
  fixtures::Segment ack{server, 8001, client, 50000, 0, {}};
  w.Write(fixtures::Packet(link, ack));
}

// In a file the filter sees the VLAN tags in the frame (live on Linux the kernel moves the outer one aside
// before filtering and libpcap puts it back), so frames behind one and two tags pass.
TEST(PcapPipeline, LinkTypesThroughLibpcap) {
  struct Case {
    Link link;
    std::string server, client;
  } cases[] = {
      {Link::kEthernet, "10.0.0.1", "192.168.1.2"},     {Link::kEthernet, "2001:db8::1", "2001:db8::2"},
      {Link::kCooked, "10.0.0.1", "192.168.1.2"},       {Link::kCooked2, "10.0.0.1", "192.168.1.2"},
      {Link::kNull, "10.0.0.1", "192.168.1.2"},         {Link::kLoop, "10.0.0.1", "192.168.1.2"},
      {Link::kRaw, "10.0.0.1", "192.168.1.2"},          {Link::kEthernetVlan, "10.0.0.1", "192.168.1.2"},
      {Link::kEthernetQinQ, "10.0.0.1", "192.168.1.2"}, {Link::kEthernetQinQ, "2001:db8::1", "2001:db8::2"},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    const std::string name = std::to_string(fixtures::FileLinkType(c.link)) + " " + c.server;
    const std::string path = dir.File("scenario-" + std::to_string(&c - cases) + ".pcap");
    WriteScenario(path, c.link, c.server, c.client);
    Pipeline p;
    fixtures::LogCapture log;
    auto r = fixtures::ReplayPcapFile(path, "file0", 8001, p.intake);
    ASSERT_TRUE(r) << name << ": " << r.error().message();
    const auto d = p.Decoded();
    ASSERT_EQ(d.size(), 5u) << name;
    EXPECT_EQ(d[0].first, 92);
    EXPECT_EQ(common::parseZlibData(d[0].second), BigJson()) << name;
    EXPECT_EQ(d[1], (std::pair<int64_t, std::string>{103, "[[\"a\"]]"}));
    EXPECT_EQ(d[2], (std::pair<int64_t, std::string>{700, "{\"rank\":1}"}));
    EXPECT_EQ(d[3].first, 3686);
    EXPECT_EQ(d[4], (std::pair<int64_t, std::string>{4001, "{\"up\":1}"}));
    EXPECT_EQ(p.stored, (std::vector<int64_t>{103, 92, 700, 103, 3686, 4001})) << name;
    EXPECT_EQ(p.bound, (std::vector<std::string>{c.client + ":50000 {\"book\":true}"})) << name;
    EXPECT_TRUE(log.Has("[pcap] start capture device=file0 filter=\"" +
                        capture::GameTrafficFilter(8001, static_cast<int>(fixtures::FileLinkType(c.link))) + "\""))
        << name;
    EXPECT_EQ(log.Count("[file0] [tcp-stream] resync protocol header conn=" + c.server + ":8001|" + c.client +
                        ":50000 dropped=25 buffered="),
              1u)
        << name;
    EXPECT_TRUE(log.Has("[pcap] capture session stopped device=file0 packets_seen=" + std::to_string(r->packets) +
                        " elapsed=0s"))
        << name;
  }
}

TEST(PcapPipeline, FilterAndZeroPacketSession) {
  fixtures::TempDir dir;
  const std::string path = dir.File("other.pcap");
  {
    fixtures::PcapWriter w(path, 1);
    fixtures::Segment other{"10.0.0.1", 9999, "10.0.0.2", 50001, 1, fixtures::MaskedFrame(4002, "{}")};
    w.Write(fixtures::Packet(Link::kEthernet, other));
  }
  Pipeline p;
  fixtures::LogCapture log;
  auto r = fixtures::ReplayPcapFile(path, "file0", 8001, p.intake);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->packets, 0);
  EXPECT_TRUE(log.Has("[pcap] capture session on device=file0 ended with 0 packets in 0s (filter=\"" +
                      capture::GameTrafficFilter(8001, capture::kLinkEthernet) +
                      "\"). "
                      "排查: 端口8001是否正确? 是否已安装 Npcap/Libpcap? 是否以管理员运行? 游戏是否正在与服务器通信?"));
  // The same file on the port it does use.
  Pipeline q;
  auto r2 = fixtures::ReplayPcapFile(path, "file0", 9999, q.intake);
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->packets, 1);
  EXPECT_EQ(q.Decoded().size(), 1u);
}

TEST(PcapPipeline, SnapLengthCutsAreNotInventedBytes) {
  // A segment captured short loses its tail; the stream sees only the captured bytes.
  fixtures::TempDir dir;
  const std::string path = dir.File("short.pcap");
  Bytes f = fixtures::MaskedFrame(103, std::string(400, 'q'));
  {
    fixtures::PcapWriter w(path, 1);
    fixtures::Segment s{"10.0.0.1", 8001, "10.0.0.2", 50001, 1, f};
    w.Write(fixtures::Packet(Link::kEthernet, s), 14 + 20 + 20 + 100);
  }
  Pipeline p;
  ASSERT_TRUE(fixtures::ReplayPcapFile(path, "file0", 8001, p.intake));
  auto st = p.intake.FindState("10.0.0.1:8001|10.0.0.2:50001");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->StreamBuf.size(), 100u);
  EXPECT_TRUE(p.Decoded().empty());
}

// Packets cut by the snap length are counted and noted, so the loss is never silent; after the first five, the
// notes are held back within ten seconds (by capture time) and their count is told at the session's end.
TEST(PcapPipeline, SnapLengthCutsCountedAndNoted) {
  fixtures::TempDir dir;
  const std::string path = dir.File("cut.pcap");
  const Bytes f = fixtures::MaskedFrame(103, std::string(400, 'q'));
  const size_t whole = 14 + 20 + 20 + f.size();
  {
    fixtures::PcapWriter w(path, 1);
    for (uint32_t i = 0; i < 8; ++i) {
      fixtures::Segment s{"10.0.0.1", 8001, "10.0.0.2", 50001, 1 + i * static_cast<uint32_t>(f.size()), f};
      w.Write(fixtures::Packet(Link::kEthernet, s), i == 0 ? UINT32_MAX : 154);
    }
  }
  Pipeline p;
  fixtures::LogCapture log;
  ASSERT_TRUE(fixtures::ReplayPcapFile(path, "file0", 8001, p.intake));
  const std::string note = "[pcap] packet longer than the snap length, its tail not captured device=file0 ";
  EXPECT_EQ(log.Count(note), 5u);
  EXPECT_TRUE(log.Has(note + "captured=154 length=" + std::to_string(whole) +
                      " cut_packets=1 unseen_bytes=" + std::to_string(whole - 154)));
  EXPECT_TRUE(log.Has("[pcap] held back notes device=file0 kind=snap-length count=2 cut_packets=7 unseen_bytes=" +
                      std::to_string(7 * (whole - 154))));
}

std::vector<int64_t> NumberedCommands(size_t count, std::vector<int64_t> lost = {}) {
  std::vector<int64_t> cmds;
  for (size_t i = 0; i < count; ++i) {
    const int64_t cmd = 5000 + static_cast<int64_t>(i);
    if (std::find(lost.begin(), lost.end(), cmd) == lost.end()) cmds.push_back(cmd);
  }
  return cmds;
}

// Writes bytes [from, to) of a stream that starts at base as one segment.
void WritePart(fixtures::PcapWriter& w, const fixtures::Segment& base, const Bytes& stream, size_t from, size_t to) {
  fixtures::Segment s = base;
  s.seq = base.seq + static_cast<uint32_t>(from);
  s.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(from),
                   stream.begin() + static_cast<std::ptrdiff_t>(to));
  w.Write(fixtures::Packet(Link::kEthernet, s));
}

// A second connection from the same client port, ten seconds after the first: its frames are all cut, whether
// its numbers lie close to the old stream's (a SYN restarts it) or far from them (no SYN captured).
TEST(PcapPipeline, ReusedClientPort) {
  struct Case {
    std::string name;
    bool syn;
    uint32_t offset;  // of the second stream's first byte from where the first stream ended
  } cases[] = {
      {"SYN, just ahead", true, 65539},
      {"SYN, just behind", true, 0u - 2500},
      {"no SYN, far away", false, 0x80000000u},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.File("reuse.pcap");
    const Bytes first = fixtures::NumberedFrames(3);
    const Bytes second = fixtures::NumberedFrames(6, 5003);
    {
      fixtures::PcapWriter w(path, fixtures::FileLinkType(Link::kEthernet));
      fixtures::Segment syn{"10.0.0.1", 8001, "10.0.0.2", 40000, 7000, {}, fixtures::kTcpSynAck};
      w.Write(fixtures::Packet(Link::kEthernet, syn));
      const fixtures::Segment one{"10.0.0.1", 8001, "10.0.0.2", 40000, 7001, {}};
      for (size_t off = 0; off < first.size(); off += 1400)
        WritePart(w, one, first, off, std::min(first.size(), off + 1400));
      w.Advance(10000000);
      const uint32_t start = 7001 + static_cast<uint32_t>(first.size()) + c.offset;
      syn.seq = start - 1;
      if (c.syn) w.Write(fixtures::Packet(Link::kEthernet, syn));
      const fixtures::Segment two{"10.0.0.1", 8001, "10.0.0.2", 40000, start, {}};
      // After a SYN the new stream's start is known, so its first segments may come swapped.
      if (c.syn) WritePart(w, two, second, 1400, 2800);
      WritePart(w, two, second, 0, 1400);
      if (!c.syn) WritePart(w, two, second, 1400, 2800);
      for (size_t off = 2800; off < second.size(); off += 1400)
        WritePart(w, two, second, off, std::min(second.size(), off + 1400));
    }
    Pipeline p;
    fixtures::LogCapture log;
    ASSERT_TRUE(fixtures::ReplayPcapFile(path, "file0", 8001, p.intake)) << c.name;
    EXPECT_EQ(p.stored, NumberedCommands(9)) << c.name;
    EXPECT_EQ(log.Count("new connection restarts stream conn=10.0.0.1:8001|10.0.0.2:40000"), c.syn ? 1u : 0u) << c.name;
  }
}

TEST(PcapPipeline, LateRetransmissionOverBufferStart) {
  // Frames of 1000 bytes in segments of 1400: after each segment part of a frame waits in the buffer. Every
  // second segment comes again late, starting inside frames already cut and reaching into the buffer.
  fixtures::TempDir dir;
  const std::string path = dir.File("retransmit.pcap");
  const Bytes stream = fixtures::NumberedFrames(12);
  {
    fixtures::PcapWriter w(path, fixtures::FileLinkType(Link::kEthernet));
    const fixtures::Segment base{"10.0.0.1", 8001, "10.0.0.2", 40000, 1, {}};
    for (size_t off = 0; off < stream.size(); off += 1400) {
      const size_t end = std::min(stream.size(), off + 1400);
      WritePart(w, base, stream, off, end);
      if (off >= 1400 && (off / 1400) % 2 == 0) WritePart(w, base, stream, off - 700, std::min(end, off + 300));
    }
  }
  Pipeline p;
  fixtures::LogCapture log;
  ASSERT_TRUE(fixtures::ReplayPcapFile(path, "file0", 8001, p.intake));
  EXPECT_EQ(p.stored, NumberedCommands(12));
  EXPECT_EQ(log.Count("resync"), 0u);
  EXPECT_EQ(log.Count("invalid frame length"), 0u);
}

// One segment of a long run of frames was never captured: the frame it lies in is lost, and only that one,
// whether many segments follow at once or a few follow slowly.
TEST(PcapPipeline, MissingSegmentLosesOneFrame) {
  struct Case {
    std::string name;
    size_t frames;
    uint32_t spacing_us;
    std::string reason;
  } cases[] = {
      {"burst", capture::kMaxHeldSegments * 300 / 1000 + 200, 10,
       "held-limit"},  // more segments after the hole than are held
      {"slow traffic", 12, 500000, "held-too-long"},
  };
  fixtures::TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.File("hole.pcap");
    const Bytes stream = fixtures::NumberedFrames(c.frames);
    {
      fixtures::PcapWriter w(path, fixtures::FileLinkType(Link::kEthernet));
      const fixtures::Segment base{"10.0.0.1", 8001, "10.0.0.2", 40000, 0xFFFF0000u, {}};
      for (size_t off = 0; off < stream.size(); off += 300) {
        w.Advance(c.spacing_us);
        if (off != 5100) WritePart(w, base, stream, off, std::min(stream.size(), off + 300));  // inside frame 5005
      }
    }
    Pipeline p;
    fixtures::LogCapture log;
    ASSERT_TRUE(fixtures::ReplayPcapFile(path, "file0", 8001, p.intake)) << c.name;
    EXPECT_EQ(p.stored, NumberedCommands(c.frames, {5005})) << c.name;
    EXPECT_EQ(log.Count("[file0] [tcp-stream] skip missing segment conn=10.0.0.1:8001|10.0.0.2:40000 seq=" +
                        std::to_string(0xFFFF0000u + 5100) + " gap=300 lost=700 oo_count="),
              1u)
        << c.name;
    EXPECT_EQ(log.Count("reason=" + c.reason), 1u) << c.name;
    EXPECT_EQ(log.Count("resync"), 0u) << c.name;
  }
}

}  // namespace

namespace {

// A burst whose every segment comes as two IP fragments (a tunnel with a small MTU), the second fragment of
// every third segment before its first: the filter passes the later fragments, which carry no port, and every
// frame is stored whole.
TEST(PcapPipeline, FragmentedSegmentsReassembled) {
  fixtures::TempDir dir;
  for (const std::string server : {"10.0.0.1", "2001:db8::1"}) {
    const std::string client = server == "10.0.0.1" ? "10.0.0.2" : "2001:db8::2";
    const std::string path = dir.File("fragments.pcap");
    const Bytes stream = fixtures::NumberedFrames(40);
    {
      fixtures::PcapWriter w(path, fixtures::FileLinkType(Link::kEthernet));
      const fixtures::Segment base{server, 8001, client, 40000, 1, {}};
      uint32_t id = 100;
      for (size_t off = 0; off < stream.size(); off += 1400) {
        fixtures::Segment s = base;
        s.seq = 1 + static_cast<uint32_t>(off);
        s.payload.assign(stream.begin() + static_cast<std::ptrdiff_t>(off),
                         stream.begin() + static_cast<std::ptrdiff_t>(std::min(stream.size(), off + 1400)));
        auto frags = fixtures::IPFragments(s, 576, id++);
        if (off / 1400 % 3 == 1) std::swap(frags[0], frags[1]);
        for (const auto& f : frags) w.Write(fixtures::WithLink(Link::kEthernet, f, server != "10.0.0.1"));
      }
    }
    Pipeline p;
    fixtures::LogCapture log;
    ASSERT_TRUE(fixtures::ReplayPcapFile(path, "file0", 8001, p.intake)) << server;
    EXPECT_EQ(p.stored, NumberedCommands(40)) << server;
    EXPECT_EQ(log.Count("skip missing segment"), 0u) << server;
    EXPECT_EQ(log.Count("ip-fragments"), 0u) << server;
  }
}

}  // namespace
