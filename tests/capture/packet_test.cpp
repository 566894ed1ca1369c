#include "capture/packet.h"

#include <gtest/gtest.h>

#include "fixtures/pcap_writer.h"

namespace {
using fixtures::Bytes;
using fixtures::Link;

struct Case {
  const char* name;
  Link link;
  fixtures::Segment seg;
  fixtures::IPOptions opts;
  bool want_tcp;
  std::string want_src, want_dst;
  size_t cut = 0;  // captured bytes dropped from the end
};

fixtures::Segment V4() { return {"10.0.0.1", 8001, "192.168.1.2", 50000, 4000000000u, fixtures::ToBytes("hello")}; }
fixtures::Segment V6() { return {"2001:db8::1", 8001, "fe80::1:2", 50001, 7, fixtures::ToBytes("world!")}; }

TEST(DecodePacket, LinkAndNetworkLayers) {
  const std::string v4s = "10.0.0.1:8001", v4d = "192.168.1.2:50000";
  const std::string v6s = "2001:db8::1:8001", v6d = "fe80::1:2:50001";
  fixtures::IPOptions frag_first;
  frag_first.more_fragments = true;
  fixtures::IPOptions frag_later;
  frag_later.fragment_offset = 185;
  fixtures::IPOptions ext;
  ext.ipv6_ext = {0, 60, 43};
  fixtures::IPOptions ext_ah;
  ext_ah.ipv6_ext = {51, 60};
  fixtures::IPOptions v6_frag_first;
  v6_frag_first.ipv6_ext = {44};
  fixtures::IPOptions v6_frag_later;
  v6_frag_later.ipv6_ext = {0, 44};
  v6_frag_later.ipv6_fragment_offset = 100;
  fixtures::IPOptions esp;
  esp.ipv6_ext = {50};
  fixtures::IPOptions udp;
  udp.protocol = 17;
  fixtures::IPOptions tcp_opts;
  tcp_opts.tcp_options = 12;
  fixtures::IPOptions padded;
  padded.trailing_pad = 20;

  Case cases[] = {
      {"ethernet v4", Link::kEthernet, V4(), {}, true, v4s, v4d},
      {"ethernet v6", Link::kEthernet, V6(), {}, true, v6s, v6d},
      {"802.1Q", Link::kEthernetVlan, V4(), {}, true, v4s, v4d},
      {"802.1ad + 802.1Q", Link::kEthernetQinQ, V6(), {}, true, v6s, v6d},
      {"linux cooked v1", Link::kCooked, V4(), {}, true, v4s, v4d},
      {"linux cooked v2", Link::kCooked2, V6(), {}, true, v6s, v6d},
      {"bsd loopback little-endian", Link::kNull, V4(), {}, true, v4s, v4d},
      {"bsd loopback big-endian v6", Link::kNullBigEndian, V6(), {}, true, v6s, v6d},
      {"openbsd loop", Link::kLoop, V6(), {}, true, v6s, v6d},
      {"raw v4", Link::kRaw, V4(), {}, true, v4s, v4d},
      {"raw v6", Link::kRaw, V6(), {}, true, v6s, v6d},
      {"v4 first fragment", Link::kEthernet, V4(), frag_first, false, "", ""},
      {"v4 later fragment", Link::kEthernet, V4(), frag_later, false, "", ""},
      {"v6 hop, dest, routing", Link::kEthernet, V6(), ext, true, v6s, v6d},
      {"v6 auth header", Link::kRaw, V6(), ext_ah, true, v6s, v6d},
      {"v6 atomic fragment", Link::kEthernet, V6(), v6_frag_first, true, v6s, v6d},
      {"v6 later fragment", Link::kEthernet, V6(), v6_frag_later, false, "", ""},
      {"v6 esp", Link::kEthernet, V6(), esp, false, "", ""},
      {"udp", Link::kEthernet, V4(), udp, false, "", ""},
      {"tcp options", Link::kEthernet, V4(), tcp_opts, true, v4s, v4d},
      {"ethernet padding", Link::kEthernet, V4(), padded, true, v4s, v4d},
  };
  for (const auto& c : cases) {
    Bytes pkt = fixtures::Packet(c.link, c.seg, c.opts);
    auto got = capture::DecodePacket(static_cast<int>(fixtures::FileLinkType(c.link)), pkt);
    ASSERT_EQ(got.has_tcp, c.want_tcp) << c.name;
    if (!c.want_tcp) continue;
    EXPECT_EQ(capture::SourceEndpoint(got), c.want_src) << c.name;
    EXPECT_EQ(capture::DestinationEndpoint(got), c.want_dst) << c.name;
    EXPECT_EQ(got.seq, c.seg.seq) << c.name;
    EXPECT_EQ(Bytes(got.payload.begin(), got.payload.end()), c.seg.payload) << c.name;
  }
}

// A fragment of TCP, the first one too, is never taken for a whole segment: it is handed on as a fragment.
TEST(DecodePacket, FragmentsOfTcp) {
  fixtures::IPOptions first;
  first.more_fragments = true;
  fixtures::IPOptions later;
  later.fragment_offset = 185;
  fixtures::IPOptions later_udp = later;
  later_udp.protocol = 17;
  fixtures::IPOptions v6_later;
  v6_later.ipv6_ext = {0, 44};
  v6_later.ipv6_fragment_offset = 100;
  const size_t v4_len = 20 + V4().payload.size(), v6_len = 20 + V6().payload.size();
  const struct {
    const char* name;
    fixtures::Segment seg;
    fixtures::IPOptions opts;
    bool present;
    uint32_t id, offset;
    bool more;
    size_t len;
  } cases[] = {
      {"v4 first", V4(), first, true, 0x1234, 0, true, v4_len},
      {"v4 later", V4(), later, true, 0x1234, 1480, false, v4_len},
      {"v4 later of udp", V4(), later_udp, false, 0, 0, false, 0},
      {"v6 later", V6(), v6_later, true, 0x42, 800, false, v6_len},
  };
  for (const auto& c : cases) {
    Bytes pkt = fixtures::Packet(Link::kEthernet, c.seg, c.opts);
    auto got = capture::DecodePacket(capture::kLinkEthernet, pkt);
    EXPECT_FALSE(got.has_tcp) << c.name;
    ASSERT_EQ(got.fragment.present, c.present) << c.name;
    if (!c.present) continue;
    EXPECT_EQ(got.fragment.id, c.id) << c.name;
    EXPECT_EQ(got.fragment.offset, c.offset) << c.name;
    EXPECT_EQ(got.fragment.more, c.more) << c.name;
    EXPECT_EQ(got.fragment.data.size(), c.len) << c.name;
  }
}

TEST(DecodePacket, LinkTypeAsLibpcapReportsRawIP) {
  Bytes pkt = fixtures::Packet(Link::kRaw, V4());
  for (int dlt : {capture::kLinkRaw, capture::kLinkRawFile, capture::kLinkIPv4}) {
    EXPECT_TRUE(capture::DecodePacket(dlt, pkt).has_tcp) << dlt;
  }
  EXPECT_TRUE(capture::DecodePacket(capture::kLinkIPv6, fixtures::Packet(Link::kRaw, V6())).has_tcp);
  EXPECT_FALSE(capture::DecodePacket(147, pkt).has_tcp) << "unknown link type";
}

TEST(DecodePacket, TruncatedPackets) {
  const Bytes full = fixtures::Packet(Link::kEthernet, V4());
  const size_t headers = 14 + 20 + 20;
  // Every cut inside the headers is refused without reading past the end.
  for (size_t len = 0; len < headers; ++len) {
    Bytes cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(capture::DecodePacket(capture::kLinkEthernet, cut).has_tcp) << len;
  }
  // A capture cut inside the payload keeps what was captured, whatever the IP length says.
  Bytes partial(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(headers + 2));
  auto got = capture::DecodePacket(capture::kLinkEthernet, partial);
  ASSERT_TRUE(got.has_tcp);
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "he");

  const Bytes v6 = fixtures::Packet(Link::kRaw, V6(), [] {
    fixtures::IPOptions o;
    o.ipv6_ext = {0, 60};
    return o;
  }());
  for (size_t len = 0; len < 40 + 32 + 20; ++len) {
    Bytes cut(v6.begin(), v6.begin() + static_cast<std::ptrdiff_t>(len));
    EXPECT_FALSE(capture::DecodePacket(capture::kLinkRawFile, cut).has_tcp) << len;
  }
}

TEST(DecodePacket, BrokenIPv4Headers) {
  Bytes good = fixtures::Packet(Link::kRaw, V4());
  Bytes bad_ihl = good;
  bad_ihl[0] = 0x44;  // 16-byte header
  EXPECT_FALSE(capture::DecodePacket(capture::kLinkRawFile, bad_ihl).has_tcp);
  Bytes short_total = good;
  short_total[2] = 0;
  short_total[3] = 10;  // shorter than its own header
  EXPECT_FALSE(capture::DecodePacket(capture::kLinkRawFile, short_total).has_tcp);
  Bytes bad_offset = good;
  bad_offset[20 + 12] = 0xF0;  // TCP data offset 60 > segment
  EXPECT_FALSE(capture::DecodePacket(capture::kLinkRawFile, bad_offset).has_tcp);
}

// A large offload packet (over 64 KiB) carries 0 in the IPv4 length field: what was captured is the packet.
TEST(DecodePacket, IPv4LengthFieldZeroTakesCapturedLength) {
  Bytes pkt = fixtures::Packet(Link::kEthernet, V4());
  pkt[14 + 2] = 0;
  pkt[14 + 3] = 0;
  auto got = capture::DecodePacket(capture::kLinkEthernet, pkt);
  ASSERT_TRUE(got.has_tcp);
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "hello");
  // Cut by the snap length: the captured part of the payload.
  got = capture::DecodePacket(capture::kLinkEthernet, std::span<const uint8_t>(pkt).first(pkt.size() - 2));
  ASSERT_TRUE(got.has_tcp);
  EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "hel");
}

TEST(DecodePacket, TcpFlags) {
  const struct {
    uint8_t flags;
    bool syn, fin, rst;
  } cases[] = {
      {0x18, false, false, false}, {0x02, true, false, false}, {0x11, false, true, false},
      {0x19, false, true, false},  {0x04, false, false, true}, {0x14, false, false, true},
  };
  for (const auto& c : cases) {
    fixtures::Segment seg = V4();
    seg.flags = c.flags;
    const Bytes pkt = fixtures::Packet(Link::kRaw, seg);
    const auto got = capture::DecodePacket(capture::kLinkRawFile, pkt);
    ASSERT_TRUE(got.has_tcp) << int{c.flags};
    EXPECT_EQ(got.syn, c.syn) << int{c.flags};
    EXPECT_EQ(got.fin, c.fin) << int{c.flags};
    EXPECT_EQ(got.rst, c.rst) << int{c.flags};
  }
}

TEST(DecodePacket, NonIPEtherTypeHasNoNetworkLayer) {
  Bytes pkt = fixtures::Packet(Link::kEthernet, V4());
  pkt[12] = 0x08;
  pkt[13] = 0x06;  // ARP
  auto got = capture::DecodePacket(capture::kLinkEthernet, pkt);
  EXPECT_FALSE(got.has_tcp);
  EXPECT_EQ(got.network, capture::NetworkLayer::kNone);
  EXPECT_EQ(capture::SourceEndpoint(got), "");
}

}  // namespace
