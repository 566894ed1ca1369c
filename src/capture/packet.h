#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

// Our own decoder of captured packets: link layer, IPv4/IPv6 and TCP. Checksums are never verified.
namespace capture {

// Link types as libpcap's pcap_datalink reports them (and as pcap files store them).
constexpr int kLinkNull = 0;  // BSD loopback, address family in host byte order
constexpr int kLinkEthernet = 1;
constexpr int kLinkRaw = 12;  // raw IP as libpcap maps it on Linux
constexpr int kLinkRawOpenBSD = 14;
constexpr int kLinkRawFile = 101;      // raw IP as stored in a pcap file
constexpr int kLinkLoop = 108;         // OpenBSD loopback, address family in network byte order
constexpr int kLinkLinuxCooked = 113;  // Linux cooked v1
constexpr int kLinkIPv4 = 228;
constexpr int kLinkIPv6 = 229;
constexpr int kLinkLinuxCooked2 = 276;  // Linux cooked v2

enum class NetworkLayer { kNone, kIPv4, kIPv6 };

// A fragment of an IP datagram that carries TCP: the bytes it holds of the datagram's payload and where they go.
struct IPFragment {
  bool present = false;
  uint32_t id = 0;      // the datagram's identification (16 bits in IPv4, 32 in IPv6)
  uint32_t offset = 0;  // in bytes
  bool more = false;    // more fragments follow
  std::span<const uint8_t> data;
};

// One decoded packet; the payload points into the captured bytes.
struct DecodedPacket {
  NetworkLayer network = NetworkLayer::kNone;
  bool has_tcp = false;
  uint8_t src_addr[16] = {};
  uint8_t dst_addr[16] = {};
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint32_t seq = 0;
  uint32_t ack = 0;      // the acknowledgement number, valid when has_ack
  bool has_ack = false;  // the TCP ACK flag: the sender tells what it has of the other direction
  bool syn = false;      // the TCP SYN flag: a connection starts here
  bool fin = false;      // the sender ends its direction
  bool rst = false;      // the sender aborts the connection
  // The capture's time stamp since the epoch; zero when the packet did not come from a capture.
  std::chrono::microseconds captured{0};
  std::span<const uint8_t> payload;
  // Set instead of the TCP fields when the packet is a fragment (a first one too): only the whole datagram
  // holds a whole segment.
  IPFragment fragment;
};

// Decodes from the link type down to TCP. A packet that is not TCP, is truncated, or is an IP fragment of a
// datagram yields has_tcp false (a fragment of TCP fills fragment). The IP length field bounds the payload (link
// padding is cut off), and the capture length bounds it too; a length field of 0 (a large offload packet, over 64 KiB)
// leaves only the capture length.
DecodedPacket DecodePacket(int link_type, std::span<const uint8_t> data);

// Decodes a TCP header and its payload into out (a reassembled datagram's payload); false when it is broken.
bool DecodeTCPSegment(std::span<const uint8_t> seg, DecodedPacket& out);

// "addr:port" with the address in its usual text form (dotted IPv4, RFC 5952 IPv6 without brackets);
// empty when the packet has no IP layer.
std::string SourceEndpoint(const DecodedPacket& pkt);
std::string DestinationEndpoint(const DecodedPacket& pkt);

}  // namespace capture
