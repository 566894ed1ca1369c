#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "capture/frame.h"
#include "capture/note_throttle.h"
#include "capture/packet.h"

// Reassembly of fragmented IP datagrams of TCP, bounded in memory and time: a datagram whose fragments do not
// all come is dropped, never taken for a whole segment.
namespace capture {

// Datagrams waiting for fragments; the oldest is dropped to make room.
constexpr size_t kMaxFragmentDatagrams = 256;
// Fragment bytes held over all datagrams.
constexpr size_t kMaxFragmentBytes = 4u << 20;
// Fragments of one datagram come within moments of each other; one still incomplete after this never completes.
constexpr auto kFragmentTimeout = std::chrono::seconds(30);
// No IP datagram's payload goes past this.
constexpr uint32_t kMaxDatagramPayload = 65535;

struct FragmentTotals {
  int64_t reassembled = 0;
  int64_t overlapping = 0;  // fragments that overlapped bytes already held: the bytes held first stay
  int64_t timed_out = 0;    // datagrams dropped incomplete after kFragmentTimeout
  int64_t over_limit = 0;   // datagrams dropped to stay within the caps
  int64_t broken = 0;       // datagrams dropped for a fragment past the end or two different ends
};

class FragmentTable {
 public:
  // Takes a fragment (pkt.fragment present); the datagram's payload once it is whole, when the datagram leaves
  // the table. now is the capture time.
  std::optional<std::vector<uint8_t>> Add(const DecodedPacket& pkt, const std::string& device, TimePoint now);
  size_t HeldBytes() const { return held_bytes_; }
  size_t Datagrams() const { return datagrams_.size(); }
  const FragmentTotals& Totals() const { return totals_; }

 private:
  struct Key {
    uint8_t network = 0;
    uint32_t id = 0;
    uint8_t src[16] = {};
    uint8_t dst[16] = {};
    auto operator<=>(const Key&) const = default;
  };
  struct Datagram {
    std::map<uint32_t, std::vector<uint8_t>> parts;  // by offset, never overlapping
    size_t bytes = 0;
    std::optional<uint32_t> end;  // known from the last fragment
    TimePoint first_seen{};
    uint64_t order = 0;  // arrival of its first fragment, for dropping the oldest
  };
  using Table = std::map<Key, Datagram>;

  void expireLocked(const std::string& device, TimePoint now);
  void dropLocked(Table::iterator it, std::string_view reason, const std::string& device, TimePoint now);
  // Stores the bytes of [offset, offset + data) that no part holds yet; true when some were held already.
  bool storeLocked(Datagram& d, uint32_t offset, std::span<const uint8_t> data);
  static bool wholeLocked(const Datagram& d);

  Table datagrams_;
  size_t held_bytes_ = 0;
  uint64_t next_order_ = 0;
  FragmentTotals totals_;
  NoteThrottle drop_notes_;
  NoteThrottle overlap_notes_;
};

}  // namespace capture
