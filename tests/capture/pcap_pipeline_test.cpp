#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "capture/decode_pool.h"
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
    pool.WaitIdle();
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

// 802.1Q is left to the decoder's own tests: in a file, a BPF "tcp port" filter does not look past the tag
// (live on Linux the kernel moves the tag aside before filtering and libpcap puts it back).
TEST(PcapPipeline, LinkTypesThroughLibpcap) {
  struct Case {
    Link link;
    std::string server, client;
  } cases[] = {
      {Link::kEthernet, "10.0.0.1", "192.168.1.2"}, {Link::kEthernet, "2001:db8::1", "2001:db8::2"},
      {Link::kCooked, "10.0.0.1", "192.168.1.2"},   {Link::kCooked2, "10.0.0.1", "192.168.1.2"},
      {Link::kNull, "10.0.0.1", "192.168.1.2"},     {Link::kLoop, "10.0.0.1", "192.168.1.2"},
      {Link::kRaw, "10.0.0.1", "192.168.1.2"},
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
    EXPECT_TRUE(log.Has("[pcap] start capture device=file0 filter=\"tcp port 8001\"")) << name;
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
  EXPECT_TRUE(
      log.Has("[pcap] capture session on device=file0 ended with 0 packets in 0s (filter=\"tcp port 8001\"). "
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

}  // namespace
