#include "capture/filter.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include "capture/packet.h"
#include "fixtures/pcap_writer.h"

namespace {
using fixtures::Bytes;
using fixtures::Link;

// The filter compiled by libpcap for Ethernet and run over whole frames, as a capture of a file runs it.
bool Passes(const Bytes& frame) {
  pcap_t* dead = pcap_open_dead(DLT_EN10MB, 65535);
  bpf_program prog{};
  const std::string filter = capture::GameTrafficFilter(8001, capture::kLinkEthernet);
  EXPECT_EQ(pcap_compile(dead, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN), 0) << pcap_geterr(dead);
  pcap_pkthdr hdr{};
  hdr.caplen = hdr.len = static_cast<bpf_u_int32>(frame.size());
  const bool pass = pcap_offline_filter(&prog, &hdr, frame.data()) != 0;
  pcap_freecode(&prog);
  pcap_close(dead);
  return pass;
}

TEST(GameTrafficFilter, PortBehindTagsAndLaterFragments) {
  const fixtures::Segment game{"10.0.0.1", 8001, "192.168.1.2", 50000, 1, Bytes(40, 0x11)};
  const fixtures::Segment game6{"2001:db8::1", 8001, "2001:db8::2", 50000, 1, Bytes(40, 0x11)};
  const fixtures::Segment other{"10.0.0.1", 9999, "192.168.1.2", 50000, 1, Bytes(40, 0x11)};
  fixtures::IPOptions later;
  later.fragment_offset = 100;
  fixtures::IPOptions first;
  first.more_fragments = true;
  fixtures::IPOptions udp_later = later;
  udp_later.protocol = 17;
  fixtures::IPOptions frag6;
  frag6.ipv6_ext = {44};
  frag6.ipv6_fragment_offset = 100;
  const struct {
    const char* name;
    Bytes frame;
    bool pass;
  } cases[] = {
      {"untagged", fixtures::Packet(Link::kEthernet, game), true},
      {"802.1Q", fixtures::Packet(Link::kEthernetVlan, game), true},
      {"802.1ad outside 802.1Q", fixtures::Packet(Link::kEthernetQinQ, game), true},
      {"IPv6 behind 802.1ad and 802.1Q", fixtures::Packet(Link::kEthernetQinQ, game6), true},
      {"another port", fixtures::Packet(Link::kEthernet, other), false},
      {"another port behind two tags", fixtures::Packet(Link::kEthernetQinQ, other), false},
      {"first IPv4 fragment", fixtures::Packet(Link::kEthernet, game, first), true},
      {"later IPv4 fragment", fixtures::Packet(Link::kEthernet, other, later), true},
      {"later IPv4 fragment of UDP", fixtures::Packet(Link::kEthernet, other, udp_later), false},
      {"IPv6 fragment", fixtures::Packet(Link::kEthernet, game6, frag6), true},
  };
  for (const auto& c : cases) EXPECT_EQ(Passes(c.frame), c.pass) << c.name;
}

}  // namespace
