#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/binding_queue.h"
#include "capture/decode_pool.h"
#include "capture/frame.h"

// What happens to each cut frame: the capture store, unmasking, de-duplication, the decoding hand-off and
// the main-book binding.
namespace capture {

constexpr uint8_t kType5Mask = 0x98;
constexpr int64_t kCmdWorldSceneFullInfo = 5026;  // recorded only, never decoded
constexpr int64_t kCmdMainBook = 3686;

// The calls frame handling makes into other parts of the system. An empty hook is skipped.
struct FrameHooks {
  // The capture store (IngestReassembledFrame): every cut frame, whole, duplicates included.
  std::function<void(int64_t cmd_id, int64_t packet_size, const std::string& src_ip, const std::string& dst_ip,
                     std::span<const uint8_t> frame)>
      ingest_reassembled_frame;
  // The main-book binding (bindGameDatabaseFromMainBook), for every frame of command 3686, on the handler's
  // binding thread: the frames that follow it for its local address wait behind it.
  std::function<void(const std::string& payload, const std::string& src_ip, const std::string& dst_ip,
                     const std::string& device)>
      bind_main_book;
};

// The text of a type-5 frame's payload, unmasked; empty for any other frame.
std::string DecodeType5(std::span<const uint8_t> frame);
void UnmaskType5(std::span<const uint8_t> payload, std::string& out);
// "%d-%d-%x": command id, payload length, SHA-1 of the payload.
std::string packetPayloadHash(int64_t cmd_id, std::span<const uint8_t> payload);

class FrameHandler {
 public:
  // pool may be null: new frames are then de-duplicated but not decoded.
  FrameHandler(FrameHooks hooks, DecodePool* pool);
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
  // True when the key was seen already; otherwise marks it (see SeenSet). Frames handed to the workers are
  // checked there instead, off the capture thread.
  bool checkAndMarkPacket(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload);
  // The keys in the set, once the workers have checked every frame handed to them.
  size_t SeenCount();
  // Blocks until every main book handed on is bound and every frame handed on has been decoded.
  void WaitIdle();
  // Frames dropped because the bytes held behind bindings reached their bound.
  int64_t DroppedBehindBindings() const;

 private:
  // Decoding jobs that wait for the end of their packet.
  struct Deferred {
    std::vector<FrameCopy> jobs;
    size_t count = 0;
  };
  // owner, when not null, holds bytes and may be handed to a decoding job whole instead of copied. deferred,
  // when not null, collects the job instead of submitting it.
  void handleFrame(int64_t cmd_id, int64_t packet_size, uint8_t data_type, std::span<uint8_t> bytes,
                   std::vector<uint8_t>* owner, const std::string& src_ip, const std::string& dst_ip,
                   const std::string& device, Deferred* deferred);
  template <typename F>
  void guarded(const char* what, int64_t cmd_id, F&& call);

  FrameHooks hooks_;
  DecodePool* pool_;
  // Shared with the batches that carry its frames, which may outlive the handler.
  std::shared_ptr<SeenSet> seen_ = std::make_shared<SeenSet>();
  // Last: its thread hands frames to the pool and the seen set, so it ends first.
  std::unique_ptr<BindingQueue> bindings_;
};

}  // namespace capture
