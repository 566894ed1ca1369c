#pragma once
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "capture/decode_pool.h"
#include "capture/frame.h"

// What happens to each cut frame: the capture store, unmasking, de-duplication, the decoding hand-off and
// the main-book binding.
namespace capture {

constexpr uint8_t kType5Mask = 0x98;
constexpr int64_t kCmdWorldSceneFullInfo = 5026;  // recorded only, never decoded
constexpr int64_t kCmdMainBook = 3686;
constexpr size_t kMaxSeenPackets = 1000;

// The calls frame handling makes into other parts of the system. An empty hook is skipped.
struct FrameHooks {
  // The capture store (IngestReassembledFrame): every cut frame, whole, duplicates included.
  std::function<void(int64_t cmd_id, int64_t packet_size, const std::string& src_ip, const std::string& dst_ip,
                     std::span<const uint8_t> frame)>
      ingest_reassembled_frame;
  // The main-book binding (bindGameDatabaseFromMainBook), on the capture thread, for every frame of command 3686.
  std::function<void(const std::string& payload, const std::string& src_ip, const std::string& dst_ip,
                     const std::string& device)>
      bind_main_book;
};

// The text of a type-5 frame's payload, unmasked; empty for any other frame.
std::string DecodeType5(std::span<const uint8_t> frame);
void UnmaskType5(std::span<const uint8_t> payload, std::string& out);
// "%d-%d-%x": command id, payload length, SHA-1 of the payload.
std::string packetPayloadHash(int64_t cmd_id, std::span<const uint8_t> payload);
// The destination address without its port: the game client's own address for the server's answers.
std::string_view LocalAddress(std::string_view dst_ip);

class FrameHandler {
 public:
  // pool may be null: new frames are then de-duplicated but not decoded.
  FrameHandler(FrameHooks hooks, DecodePool* pool);
  ~FrameHandler();
  FrameHandler(const FrameHandler&) = delete;
  FrameHandler& operator=(const FrameHandler&) = delete;

  void handleProtocolFrame(protocolFrame&& frame, const std::string& src_ip, const std::string& dst_ip,
                           const std::string& device);
  // The same for frame bytes the caller keeps: they are changed (type 5 is unmasked in place) and copied only
  // when a decoding job takes them.
  void handleProtocolFrame(int64_t cmd_id, int64_t packet_size, uint8_t data_type, std::span<uint8_t> bytes,
                           const std::string& src_ip, const std::string& dst_ip, const std::string& device);
  // The frames cut from one packet, each as above; their decoding jobs go to the pool together.
  void handleProtocolFrames(FrameBatch& batch, const std::string& src_ip, const std::string& dst_ip,
                            const std::string& device);
  // True when the key was seen already; otherwise marks it. Past 1000 keys the set starts empty again.
  // The key is kept under the local address of dst_ip, so two clients that receive the same payload both
  // get it decoded.
  // key_out receives the key of a new packet, for forgetPacket.
  bool checkAndMarkPacket(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload,
                          std::string* key_out = nullptr);
  // The next copy of that frame counts as new once (a frame that found no game database).
  void forgetPacket(const std::string& key);
  size_t SeenCount();

  // The de-duplication key in binary: the same command, length and SHA-1 as the key text, and the local
  // address it was seen for.
  struct SeenKey {
    unsigned char digest[20];
    uint32_t address;
    int64_t cmd_id;
    uint64_t length;
    bool operator==(const SeenKey&) const = default;
  };

 private:
  struct AddressHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Open addressing with room for twice the keys the set may hold: no allocation per frame.
  static constexpr size_t kSeenSlots = 2048;
  struct SeenSlot {
    SeenKey key;
    bool forgotten;
  };
  // One byte per slot, 0 when free, else some bits of the key's hash: a probe reads these 2 KiB, which stay in
  // the nearest cache, and touches a slot only when its tag matches.
  static constexpr uint8_t kTagUsed = 0x80;
  static size_t slotHash(const SeenKey& key);
  static uint8_t tagOf(size_t hash) { return static_cast<uint8_t>(kTagUsed | (hash >> 56)); }
  uint32_t addressIdLocked(std::string_view local);

  // Decoding jobs that wait for the end of their packet; the keys keep their buffers from packet to packet.
  struct Deferred {
    std::vector<FrameCopy> jobs;
    size_t count = 0;
  };
  // owner, when not null, holds bytes and may be handed to a decoding job whole instead of copied. deferred,
  // when not null, collects the job instead of submitting it.
  void handleFrame(int64_t cmd_id, int64_t packet_size, uint8_t data_type, std::span<uint8_t> bytes,
                   std::vector<uint8_t>* owner, const std::string& src_ip, const std::string& dst_ip,
                   const std::string& device, Deferred* deferred);
  void clearSeenLocked();
  template <typename F>
  void guarded(const char* what, int64_t cmd_id, F&& call);

  FrameHooks hooks_;
  DecodePool* pool_;
  std::mutex seenMutex;
  // The keys of all local addresses; emptied together once they number more than 1000.
  std::vector<SeenSlot> seenPackets;  // kSeenSlots slots, made at the first key
  std::vector<uint8_t> seen_tags_;    // one per slot
  std::unordered_map<std::string, uint32_t, AddressHash, std::equal_to<>> seen_addresses_;
  // The last address looked up: a packet's frames, and a client's run of packets, share it.
  std::string last_address_;
  uint32_t last_address_id_ = 0;
  bool last_address_valid_ = false;
  size_t seen_count_ = 0;
};

}  // namespace capture
