#include "capture/frame_handler.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "common/crypto.h"
#include "common/log.h"
#include "common/zlib.h"

namespace capture {

void UnmaskType5(std::span<const uint8_t> payload, std::string& out) {
  out.resize(payload.size());
  // Plain pointers let the compiler vectorise the loop.
  const uint8_t* in = payload.data();
  char* o = out.data();
  const size_t n = payload.size();
  for (size_t i = 0; i < n; ++i) o[i] = static_cast<char>(in[i] ^ kType5Mask);
}

std::string DecodeType5(std::span<const uint8_t> frame) {
  std::string out;
  if (frame.size() < kFrameHeaderLen || frame[12] != kDataTypeMasked) return out;
  UnmaskType5(frame.subspan(kFrameHeaderLen), out);
  return out;
}

std::string packetPayloadHash(int64_t cmd_id, std::span<const uint8_t> payload) {
  unsigned char digest[kDigestLen] = {};
  PayloadDigest(payload, digest);
  std::string key = std::to_string(cmd_id);
  key += '-';
  key += std::to_string(payload.size());
  key += '-';
  key += common::HexLower(std::string_view(reinterpret_cast<const char*>(digest), kDigestLen));
  return key;
}

FrameHandler::FrameHandler(FrameHooks hooks, DecodePool* pool) : hooks_(std::move(hooks)), pool_(pool) {
  if (!hooks_.bind_main_book) return;
  PoolFence fence;
  if (pool_) {
    fence.fence = [pool = pool_] { return pool->Fence(); };
    fence.passed = [pool = pool_](uint64_t mark) { return pool->Passed(mark); };
  }
  bindings_ = std::make_unique<BindingQueue>(
      hooks_.bind_main_book,
      [this](std::vector<DecodeJob>& jobs) {
        for (DecodeJob& job : jobs) {
          if (pool_) {
            pool_->Submit(std::move(job), seen_);
          } else {
            (void)checkAndMarkPacket(
                job.dst_ip, job.cmd_id,
                std::span(reinterpret_cast<const uint8_t*>(job.payload.data()), job.payload.size()));
          }
        }
      },
      kMaxHeldBehindBindings, std::move(fence));
}

bool FrameHandler::checkAndMarkPacket(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload) {
  return seen_->CheckAndMark(dst_ip, cmd_id, payload);
}

void FrameHandler::WaitIdle() {
  if (bindings_) bindings_->WaitIdle();
  if (pool_) pool_->WaitIdle();
}

size_t FrameHandler::SeenCount() {
  WaitIdle();
  return seen_->Count();
}

int64_t FrameHandler::DroppedBehindBindings() const { return bindings_ ? bindings_->DroppedFrames() : 0; }

// A failing hook costs its frame, never the capture thread.
template <typename F>
void FrameHandler::guarded(const char* what, int64_t cmd_id, F&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    LOGF("[pcap] {} failed cmd={} err={}", what, cmd_id, e.what());
  } catch (...) {
    LOGF("[pcap] {} failed cmd={} with an unknown error", what, cmd_id);
  }
}

void FrameHandler::handleProtocolFrame(protocolFrame&& frame, const std::string& src_ip, const std::string& dst_ip,
                                       const std::string& device) {
  handleFrame(frame.CmdID, frame.PacketSize, frame.DataType, frame.Bytes, &frame.Bytes, src_ip, dst_ip, device,
              nullptr);
}

void FrameHandler::handleProtocolFrame(int64_t cmd_id, int64_t packet_size, uint8_t data_type, std::span<uint8_t> bytes,
                                       const std::string& src_ip, const std::string& dst_ip,
                                       const std::string& device) {
  Deferred one;
  handleFrame(cmd_id, packet_size, data_type, bytes, nullptr, src_ip, dst_ip, device, &one);
  if (one.count > 0) pool_->Submit(std::span<const FrameCopy>(one.jobs.data(), one.count), dst_ip, seen_);
}

void FrameHandler::handleProtocolFrames(FrameBatch& batch, const std::string& src_ip, const std::string& dst_ip,
                                        const std::string& device) {
  thread_local Deferred deferred;
  deferred.count = 0;
  for (const auto& f : batch.frames) {
    handleFrame(f.CmdID, f.PacketSize, f.DataType, batch.Bytes(f), nullptr, src_ip, dst_ip, device, &deferred);
  }
  if (deferred.count > 0) {
    pool_->Submit(std::span<const FrameCopy>(deferred.jobs.data(), deferred.count), dst_ip, seen_);
  }
}

void FrameHandler::handleFrame(int64_t cmd_id, int64_t packet_size, uint8_t data_type, std::span<uint8_t> bytes,
                               std::vector<uint8_t>* owner, const std::string& src_ip, const std::string& dst_ip,
                               const std::string& device, Deferred* deferred) {
  if (hooks_.ingest_reassembled_frame) {
    guarded("capture store", cmd_id,
            [&] { hooks_.ingest_reassembled_frame(cmd_id, packet_size, src_ip, dst_ip, bytes); });
  }
  if (cmd_id == kCmdWorldSceneFullInfo) return;

  // A new frame goes to the workers, which check it for a duplicate themselves; without workers it is only marked.
  auto submit = [&](size_t payload_offset) {
    if (bindings_ && bindings_->HoldBehind(dst_ip, cmd_id, bytes.subspan(payload_offset))) return;
    if (!pool_) {
      checkAndMarkPacket(dst_ip, cmd_id, bytes.subspan(payload_offset));
      return;
    }
    if (!owner) {
      if (deferred->count == deferred->jobs.size()) deferred->jobs.emplace_back();
      deferred->jobs[deferred->count++] = {cmd_id, bytes.subspan(payload_offset)};
      return;
    }
    DecodeJob job;
    job.cmd_id = cmd_id;
    job.dst_ip = dst_ip;
    job.frame = std::move(*owner);
    job.payload_offset = payload_offset;
    pool_->Submit(std::move(job), seen_);
  };
  const bool main_book = cmd_id == kCmdMainBook;
  std::string main_book_payload;
  switch (data_type) {
    case kDataTypeMasked: {
      if (bytes.size() <= kFrameHeaderLen) break;
      // The store has seen the frame, so its bytes are ours: unmask in place and hand them on whole.
      const std::span<uint8_t> text = bytes.subspan(kFrameHeaderLen);
      uint8_t* p = text.data();
      const size_t n = text.size();
      for (size_t i = 0; i < n; ++i) p[i] ^= kType5Mask;
      if (main_book) main_book_payload.assign(reinterpret_cast<const char*>(p), n);
      submit(kFrameHeaderLen);
      break;
    }
    case kDataTypeZlib: {
      if (bytes.size() <= kType3PayloadOffset) break;
      const auto payload = bytes.subspan(kType3PayloadOffset);
      if (main_book) main_book_payload = common::parseZlibData(payload);
      submit(kType3PayloadOffset);
      break;
    }
    case kDataTypeRaw:
      if (bytes.size() > kFrameHeaderLen) checkAndMarkPacket(dst_ip, cmd_id, bytes.subspan(kFrameHeaderLen));
      break;
    default:
      break;
  }
  if (main_book && bindings_) bindings_->Enqueue(std::move(main_book_payload), src_ip, dst_ip, device);
}

}  // namespace capture
