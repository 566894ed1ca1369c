#include "capture/packet.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace capture {
namespace {

constexpr uint16_t kEtherTypeIPv4 = 0x0800;
constexpr uint16_t kEtherTypeIPv6 = 0x86DD;
constexpr uint16_t kEtherTypeVlan = 0x8100;
constexpr uint16_t kEtherTypeQinQ = 0x88A8;
constexpr uint16_t kEtherTypeVlanOld = 0x9100;
constexpr size_t kEthernetHeader = 14;
constexpr size_t kVlanTag = 4;
constexpr int kMaxVlanTags = 4;
constexpr size_t kCookedHeader = 16;
constexpr size_t kCooked2Header = 20;
constexpr size_t kNullHeader = 4;

constexpr uint32_t kFamilyInet = 2;
// AF_INET6 differs between systems: Linux, the BSDs, FreeBSD, Darwin.
constexpr uint32_t kFamilyInet6[] = {10, 24, 28, 30};

constexpr size_t kIPv4MinHeader = 20;
constexpr size_t kIPv6Header = 40;
constexpr uint8_t kProtoTCP = 6;
constexpr uint8_t kIPv6HopByHop = 0;
constexpr uint8_t kIPv6Routing = 43;
constexpr uint8_t kIPv6Fragment = 44;
constexpr uint8_t kIPv6AuthHeader = 51;
constexpr uint8_t kIPv6DestOptions = 60;
constexpr uint8_t kIPv6Mobility = 135;
constexpr uint8_t kIPv6HIP = 139;
constexpr uint8_t kIPv6Shim6 = 140;
constexpr int kMaxIPv6ExtHeaders = 16;
constexpr uint16_t kIPv4MoreFragments = 0x2000;
constexpr uint16_t kIPv4OffsetMask = 0x1FFF;
constexpr size_t kTCPMinHeader = 20;
constexpr uint8_t kTCPFlagFin = 0x01;
constexpr uint8_t kTCPFlagSyn = 0x02;
constexpr uint8_t kTCPFlagRst = 0x04;
constexpr uint8_t kTCPFlagAck = 0x10;

uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[1]) << 8 |
         p[0];
}

void DecodeTCP(std::span<const uint8_t> seg, DecodedPacket& out) {
  if (seg.size() < kTCPMinHeader) return;
  size_t data_offset = static_cast<size_t>(seg[12] >> 4) * 4;
  if (data_offset < kTCPMinHeader || data_offset > seg.size()) return;
  out.src_port = Be16(seg.data());
  out.dst_port = Be16(seg.data() + 2);
  out.seq = Be32(seg.data() + 4);
  out.ack = Be32(seg.data() + 8);
  out.has_ack = (seg[13] & kTCPFlagAck) != 0;
  out.syn = (seg[13] & kTCPFlagSyn) != 0;
  out.fin = (seg[13] & kTCPFlagFin) != 0;
  out.rst = (seg[13] & kTCPFlagRst) != 0;
  out.payload = seg.subspan(data_offset);
  out.has_tcp = true;
}

void DecodeIPv4(std::span<const uint8_t> d, DecodedPacket& out) {
  if (d.size() < kIPv4MinHeader || (d[0] >> 4) != 4) return;
  size_t header = static_cast<size_t>(d[0] & 0x0F) * 4;
  size_t total = Be16(d.data() + 2);
  // Segmentation offload past 64 KiB leaves the field 0: the packet is as long as what was captured.
  if (total == 0) total = d.size();
  if (header < kIPv4MinHeader || header > d.size() || total < header) return;
  out.network = NetworkLayer::kIPv4;
  std::memcpy(out.src_addr, d.data() + 12, 4);
  std::memcpy(out.dst_addr, d.data() + 16, 4);
  if (d[9] != kProtoTCP) return;
  const size_t end = std::min(total, d.size());
  const uint16_t frag = Be16(d.data() + 6);
  if ((frag & (kIPv4MoreFragments | kIPv4OffsetMask)) != 0) {
    out.fragment = {true, Be16(d.data() + 4), static_cast<uint32_t>(frag & kIPv4OffsetMask) * 8,
                    (frag & kIPv4MoreFragments) != 0, d.subspan(header, end - header)};
    return;
  }
  DecodeTCP(d.subspan(header, end - header), out);
}

void DecodeIPv6(std::span<const uint8_t> d, DecodedPacket& out) {
  if (d.size() < kIPv6Header || (d[0] >> 4) != 6) return;
  out.network = NetworkLayer::kIPv6;
  std::memcpy(out.src_addr, d.data() + 8, 16);
  std::memcpy(out.dst_addr, d.data() + 24, 16);
  size_t payload_len = Be16(d.data() + 4);
  // A zero length is a jumbogram (or a broken packet): take what was captured.
  size_t end = payload_len == 0 ? d.size() : std::min(kIPv6Header + payload_len, d.size());
  uint8_t next = d[6];
  size_t off = kIPv6Header;
  for (int i = 0; i < kMaxIPv6ExtHeaders; ++i) {
    if (next == kProtoTCP) {
      DecodeTCP(d.subspan(off, end - off), out);
      return;
    }
    if (off + 2 > end) return;
    const uint8_t* h = d.data() + off;
    size_t len = 0;
    switch (next) {
      case kIPv6HopByHop:
      case kIPv6Routing:
      case kIPv6DestOptions:
      case kIPv6Mobility:
      case kIPv6HIP:
      case kIPv6Shim6:
        len = (static_cast<size_t>(h[1]) + 1) * 8;
        break;
      case kIPv6Fragment: {
        len = 8;
        if (off + len > end) return;
        const uint16_t frag = Be16(h + 2);
        if ((frag & 0xFFF9) == 0) break;  // an atomic fragment: the whole datagram
        if (h[0] == kProtoTCP) {
          out.fragment = {true, Be32(h + 4), static_cast<uint32_t>(frag >> 3) * 8, (frag & 1) != 0,
                          d.subspan(off + len, end - off - len)};
        }
        return;
      }
      case kIPv6AuthHeader:
        len = (static_cast<size_t>(h[1]) + 2) * 4;
        break;
      default:
        return;  // ESP, no next header, or another protocol
    }
    if (off + len > end) return;
    next = h[0];
    off += len;
  }
}

void DecodeByEtherType(uint16_t type, std::span<const uint8_t> d, DecodedPacket& out) {
  if (type == kEtherTypeIPv4)
    DecodeIPv4(d, out);
  else if (type == kEtherTypeIPv6)
    DecodeIPv6(d, out);
}

void DecodeByFamily(uint32_t family, std::span<const uint8_t> d, DecodedPacket& out) {
  if (family == kFamilyInet) {
    DecodeIPv4(d, out);
    return;
  }
  for (uint32_t f : kFamilyInet6) {
    if (family == f) {
      DecodeIPv6(d, out);
      return;
    }
  }
}

void DecodeRawIP(std::span<const uint8_t> d, DecodedPacket& out) {
  if (d.empty()) return;
  if ((d[0] >> 4) == 4)
    DecodeIPv4(d, out);
  else if ((d[0] >> 4) == 6)
    DecodeIPv6(d, out);
}

// Appends n in decimal.
void AppendDecimal(std::string& out, unsigned n) {
  char buf[8];
  int len = 0;
  do {
    buf[len++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n);
  while (len) out += buf[--len];
}

std::string Endpoint(NetworkLayer net, const uint8_t* addr, uint16_t port) {
  std::string out;
  if (net == NetworkLayer::kIPv4) {
    // Every packet needs this text; inet_ntop is several times slower for the dotted form.
    out.reserve(21);
    for (int i = 0; i < 4; ++i) {
      if (i) out += '.';
      AppendDecimal(out, addr[i]);
    }
  } else if (net == NetworkLayer::kIPv6) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, addr, buf, sizeof buf);
    out = buf;
  } else {
    return out;
  }
  out += ':';
  AppendDecimal(out, port);
  return out;
}

}  // namespace

DecodedPacket DecodePacket(int link_type, std::span<const uint8_t> data) {
  DecodedPacket out;
  switch (link_type) {
    case kLinkEthernet: {
      if (data.size() < kEthernetHeader) return out;
      size_t off = 12;
      uint16_t type = Be16(data.data() + off);
      for (int tags = 0;
           tags < kMaxVlanTags && (type == kEtherTypeVlan || type == kEtherTypeQinQ || type == kEtherTypeVlanOld);
           ++tags) {
        off += kVlanTag;
        if (off + 2 > data.size()) return out;
        type = Be16(data.data() + off);
      }
      DecodeByEtherType(type, data.subspan(off + 2), out);
      break;
    }
    case kLinkLinuxCooked:
      if (data.size() < kCookedHeader) return out;
      DecodeByEtherType(Be16(data.data() + 14), data.subspan(kCookedHeader), out);
      break;
    case kLinkLinuxCooked2:
      if (data.size() < kCooked2Header) return out;
      DecodeByEtherType(Be16(data.data()), data.subspan(kCooked2Header), out);
      break;
    case kLinkNull: {
      if (data.size() < kNullHeader) return out;
      // Host byte order of the capturing machine, which may not be ours.
      uint32_t le = Le32(data.data());
      DecodeByFamily(le <= 0xFFFF ? le : Be32(data.data()), data.subspan(kNullHeader), out);
      break;
    }
    case kLinkLoop:
      if (data.size() < kNullHeader) return out;
      DecodeByFamily(Be32(data.data()), data.subspan(kNullHeader), out);
      break;
    case kLinkRaw:
    case kLinkRawOpenBSD:
    case kLinkRawFile:
      DecodeRawIP(data, out);
      break;
    case kLinkIPv4:
      DecodeIPv4(data, out);
      break;
    case kLinkIPv6:
      DecodeIPv6(data, out);
      break;
    default:
      break;
  }
  return out;
}

bool DecodeTCPSegment(std::span<const uint8_t> seg, DecodedPacket& out) {
  DecodeTCP(seg, out);
  return out.has_tcp;
}

std::string SourceEndpoint(const DecodedPacket& pkt) { return Endpoint(pkt.network, pkt.src_addr, pkt.src_port); }
std::string DestinationEndpoint(const DecodedPacket& pkt) { return Endpoint(pkt.network, pkt.dst_addr, pkt.dst_port); }

}  // namespace capture
