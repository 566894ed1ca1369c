#pragma once
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The de-duplication set of frame payloads, shared by every device, connection and direction. The frame
// handler checks frames it does not hand over; the decoding workers check the ones they are handed, so the
// digest is never taken on a capture thread for a frame that gets decoded.
namespace capture {

constexpr size_t kMaxSeenPackets = 1000;
constexpr size_t kDigestLen = 20;  // SHA-1

class SeenSet {
 public:
  // The key in binary: the same command, length and SHA-1 as the key text, and the local address it was seen
  // for. An address is known by a number that holds until the set is next emptied.
  struct Key {
    unsigned char digest[kDigestLen];
    uint32_t address;
    int64_t cmd_id;
    uint64_t length;
    bool operator==(const Key&) const = default;
  };

  // A payload to check, with its digest taken before the set's lock.
  struct Pending {
    std::string_view dst_ip;
    Key key;
    bool seen = false;  // the answer
  };
  static Pending Prepare(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload);

  // True when the key was seen already; otherwise marks it. Past 1000 keys the set starts empty again. The key
  // is kept under the local address of dst_ip, so two clients that receive the same payload both get it.
  bool CheckAndMark(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload);
  // The same for several payloads in order, under one hold of the lock; each key gets its address.
  void CheckAndMark(std::span<Pending> items);
  // The next copy of that payload counts as new once (a frame that found no game database).
  void Forget(const Key& key);
  size_t Count();

 private:
  struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Open addressing with room for twice the keys the set may hold: no allocation per frame.
  static constexpr size_t kSlots = 2048;
  struct Slot {
    Key key;
    bool forgotten;
  };
  // One byte per slot, 0 when free, else some bits of the key's hash: a probe reads these 2 KiB, which stay in
  // the nearest cache, and touches a slot only when its tag matches.
  static constexpr uint8_t kTagUsed = 0x80;
  static size_t slotHash(const Key& key);
  static uint8_t tagOf(size_t hash) { return static_cast<uint8_t>(kTagUsed | (hash >> 56)); }
  uint32_t addressIdLocked(std::string_view local);
  bool checkAndMarkLocked(std::string_view dst_ip, Key& key);
  void clearLocked();

  std::mutex seenMutex;
  std::vector<Slot> slots_;    // kSlots slots, made at the first key
  std::vector<uint8_t> tags_;  // one per slot
  std::unordered_map<std::string, uint32_t, AddressHash, std::equal_to<>> addresses_;
  // The last address looked up: a packet's frames, and a client's run of packets, share it.
  std::string last_address_;
  uint32_t last_address_id_ = 0;
  bool last_address_valid_ = false;
  size_t count_ = 0;
};

// The SHA-1 of the payload, as the key takes it.
bool PayloadDigest(std::span<const uint8_t> payload, unsigned char out[kDigestLen]);
// The destination address without its port: the game client's own address for the server's answers.
std::string_view LocalAddress(std::string_view dst_ip);

}  // namespace capture
