#include "capture/fragments.h"

#include <algorithm>
#include <cstring>

#include "common/log.h"

namespace capture {
namespace {

std::string AddressText(NetworkLayer net, const uint8_t* addr) {
  DecodedPacket p;
  p.network = net;
  std::memcpy(p.src_addr, addr, sizeof p.src_addr);
  std::string text = SourceEndpoint(p);
  return text.substr(0, text.rfind(':'));  // without the port, which a fragment does not carry
}

}  // namespace

void FragmentTable::dropLocked(Table::iterator it, std::string_view reason, const std::string& device, TimePoint now) {
  const Key& k = it->first;
  if (drop_notes_.Pass(now)) {
    if (const int64_t n = drop_notes_.TakeHeldBack(now); n > 0) {
      LOGF("[{}] [ip-fragments] held back notes kind=drop count={}", device, n);
    }
    LOGF("[{}] [ip-fragments] drop incomplete datagram src={} dst={} id={} held={} reason={}", device,
         AddressText(static_cast<NetworkLayer>(k.network), k.src),
         AddressText(static_cast<NetworkLayer>(k.network), k.dst), k.id, it->second.bytes, reason);
  }
  held_bytes_ -= it->second.bytes;
  datagrams_.erase(it);
}

void FragmentTable::expireLocked(const std::string& device, TimePoint now) {
  for (auto it = datagrams_.begin(); it != datagrams_.end();) {
    auto cur = it++;
    if (now > cur->second.first_seen && now - cur->second.first_seen > kFragmentTimeout) {
      ++totals_.timed_out;
      dropLocked(cur, "timed-out", device, now);
    }
  }
}

bool FragmentTable::storeLocked(Datagram& d, uint32_t offset, std::span<const uint8_t> data) {
  const uint32_t end = offset + static_cast<uint32_t>(data.size());
  // The first part that may reach into [offset, end).
  auto it = d.parts.upper_bound(offset);
  if (it != d.parts.begin()) {
    auto prev = std::prev(it);
    if (prev->first + prev->second.size() > offset) it = prev;
  }
  std::vector<std::pair<uint32_t, uint32_t>> gaps;  // the bytes of [offset, end) no part holds
  uint32_t cur = offset;
  for (; it != d.parts.end() && it->first < end; ++it) {
    if (it->first > cur) gaps.emplace_back(cur, it->first);
    cur = std::max(cur, it->first + static_cast<uint32_t>(it->second.size()));
  }
  if (cur < end) gaps.emplace_back(cur, end);
  size_t stored = 0;
  for (const auto& [from, to] : gaps) {
    const auto first = data.begin() + (from - offset);
    d.parts.emplace(from, std::vector<uint8_t>(first, first + (to - from)));
    stored += to - from;
  }
  d.bytes += stored;
  held_bytes_ += stored;
  return stored < data.size();
}

bool FragmentTable::wholeLocked(const Datagram& d) {
  if (!d.end) return false;
  uint32_t cur = 0;
  for (const auto& [off, bytes] : d.parts) {
    if (off > cur) return false;
    cur = off + static_cast<uint32_t>(bytes.size());
  }
  return cur == *d.end;
}

std::optional<std::vector<uint8_t>> FragmentTable::Add(const DecodedPacket& pkt, const std::string& device,
                                                       TimePoint now) {
  if (!datagrams_.empty()) expireLocked(device, now);
  const IPFragment& f = pkt.fragment;
  Key key;
  key.network = static_cast<uint8_t>(pkt.network);
  key.id = f.id;
  std::memcpy(key.src, pkt.src_addr, sizeof key.src);
  std::memcpy(key.dst, pkt.dst_addr, sizeof key.dst);
  auto it = datagrams_.find(key);
  if (it == datagrams_.end()) {
    if (datagrams_.size() >= kMaxFragmentDatagrams) {
      auto oldest = std::min_element(datagrams_.begin(), datagrams_.end(),
                                     [](const auto& a, const auto& b) { return a.second.order < b.second.order; });
      ++totals_.over_limit;
      dropLocked(oldest, "over-limit", device, now);
    }
    it = datagrams_.emplace(key, Datagram{{}, 0, std::nullopt, now, next_order_++}).first;
  }
  Datagram& d = it->second;
  const uint64_t end = uint64_t{f.offset} + f.data.size();
  const bool bad_end = !f.more && d.end && *d.end != end;
  if (end > kMaxDatagramPayload || bad_end || (d.end && end > *d.end) ||
      (!f.more && !d.parts.empty() &&
       std::prev(d.parts.end())->first + std::prev(d.parts.end())->second.size() > end)) {
    ++totals_.broken;
    dropLocked(it, "broken", device, now);
    return std::nullopt;
  }
  if (!f.more) d.end = static_cast<uint32_t>(end);
  if (storeLocked(d, f.offset, f.data)) {
    ++totals_.overlapping;
    if (overlap_notes_.Pass(now)) {
      if (const int64_t n = overlap_notes_.TakeHeldBack(now); n > 0) {
        LOGF("[{}] [ip-fragments] held back notes kind=overlap count={}", device, n);
      }
      LOGF("[{}] [ip-fragments] overlapping fragment src={} dst={} id={} offset={} len={} (bytes held first kept)",
           device, AddressText(pkt.network, pkt.src_addr), AddressText(pkt.network, pkt.dst_addr), f.id, f.offset,
           f.data.size());
    }
  }
  // The caps hold for everything else: the oldest other datagrams go first, then this one.
  while (held_bytes_ > kMaxFragmentBytes) {
    auto oldest = std::min_element(datagrams_.begin(), datagrams_.end(), [&](const auto& a, const auto& b) {
      const bool a_this = a.first == key, b_this = b.first == key;
      return a_this != b_this ? b_this : a.second.order < b.second.order;
    });
    const bool self = oldest->first == key;
    ++totals_.over_limit;
    dropLocked(oldest, "over-limit", device, now);
    if (self) return std::nullopt;
  }
  if (!wholeLocked(d)) return std::nullopt;
  std::vector<uint8_t> whole;
  whole.reserve(*d.end);
  for (const auto& [off, bytes] : d.parts) whole.insert(whole.end(), bytes.begin(), bytes.end());
  held_bytes_ -= d.bytes;
  datagrams_.erase(it);
  ++totals_.reassembled;
  return whole;
}

}  // namespace capture
