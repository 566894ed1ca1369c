#include "capture/frame_handler.h"

// SHA1_Init and friends are deprecated in OpenSSL 3 but kept, and much faster for many small inputs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>

#include "common/crypto.h"
#include "common/log.h"
#include "common/zlib.h"

namespace capture {
namespace {

constexpr size_t kSha1Len = 20;

// The low-level digest: hashing every frame on the capture thread, the EVP layer's dispatch and context
// cleansing cost a third again on small frames.
bool Sha1(std::span<const uint8_t> data, unsigned char out[kSha1Len]) {
  SHA_CTX ctx;
  return SHA1_Init(&ctx) == 1 && SHA1_Update(&ctx, data.data(), data.size()) == 1 && SHA1_Final(out, &ctx) == 1;
}

}  // namespace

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
  unsigned char digest[kSha1Len] = {};
  Sha1(payload, digest);
  std::string key = std::to_string(cmd_id);
  key += '-';
  key += std::to_string(payload.size());
  key += '-';
  key += common::HexLower(std::string_view(reinterpret_cast<const char*>(digest), kSha1Len));
  return key;
}

std::string_view LocalAddress(std::string_view dst_ip) {
  size_t colon = dst_ip.rfind(':');
  return colon == std::string_view::npos ? dst_ip : dst_ip.substr(0, colon);
}

FrameHandler::FrameHandler(FrameHooks hooks, DecodePool* pool) : hooks_(std::move(hooks)), pool_(pool) {
  if (pool_) pool_->SetForgetKey([this](const std::string& key) { forgetPacket(key); });
}

FrameHandler::~FrameHandler() {
  if (pool_) pool_->SetForgetKey(nullptr);
}

size_t FrameHandler::slotHash(const SeenKey& key) {
  uint64_t h = 0;
  std::memcpy(&h, key.digest, sizeof h);  // SHA-1 bits are as good a hash as any
  h ^= (static_cast<uint64_t>(key.address) << 32 | static_cast<uint64_t>(key.cmd_id)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

uint32_t FrameHandler::addressIdLocked(std::string_view local) {
  if (last_address_valid_ && local == last_address_) return last_address_id_;
  auto addr = seen_addresses_.find(local);
  if (addr == seen_addresses_.end()) {
    addr = seen_addresses_.emplace(std::string(local), static_cast<uint32_t>(seen_addresses_.size())).first;
  }
  last_address_.assign(local);
  last_address_id_ = addr->second;
  last_address_valid_ = true;
  return addr->second;
}

bool FrameHandler::checkAndMarkPacket(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload,
                                      std::string* key_out) {
  static_assert((kSeenSlots & (kSeenSlots - 1)) == 0 && kSeenSlots > 2 * kMaxSeenPackets);
  SeenKey key{};
  Sha1(payload, key.digest);
  key.cmd_id = cmd_id;
  key.length = payload.size();
  const std::string_view local = LocalAddress(dst_ip);
  std::lock_guard lock(seenMutex);
  if (seenPackets.empty()) {
    seenPackets.resize(kSeenSlots);
    seen_tags_.assign(kSeenSlots, 0);
  }
  key.address = addressIdLocked(local);
  const size_t hash = slotHash(key);
  const uint8_t tag = tagOf(hash);
  for (size_t i = hash & (kSeenSlots - 1);; i = (i + 1) & (kSeenSlots - 1)) {
    if (seen_tags_[i] == 0) {
      seen_tags_[i] = tag;
      seenPackets[i] = {key, false};
      break;
    }
    if (seen_tags_[i] != tag) continue;
    SeenSlot& slot = seenPackets[i];
    if (slot.key == key) {
      if (!slot.forgotten) return true;
      slot.forgotten = false;  // a forgotten key counts as new once
      break;
    }
  }
  // Only a new packet needs its key, and the text is too long to skip the allocation.
  if (key_out) key_out->assign(reinterpret_cast<const char*>(&key), sizeof key);
  if (++seen_count_ > kMaxSeenPackets) clearSeenLocked();
  return false;
}

void FrameHandler::forgetPacket(const std::string& encoded) {
  if (encoded.size() != sizeof(SeenKey)) return;
  SeenKey key;
  std::memcpy(&key, encoded.data(), sizeof key);
  std::lock_guard lock(seenMutex);
  if (seenPackets.empty()) return;
  const size_t hash = slotHash(key);
  const uint8_t tag = tagOf(hash);
  for (size_t i = hash & (kSeenSlots - 1);; i = (i + 1) & (kSeenSlots - 1)) {
    if (seen_tags_[i] == 0) return;
    if (seen_tags_[i] != tag) continue;
    SeenSlot& slot = seenPackets[i];
    if (slot.key == key) {
      if (!slot.forgotten && seen_count_ > 0) --seen_count_;
      slot.forgotten = true;
      return;
    }
  }
}

void FrameHandler::clearSeenLocked() {
  std::fill(seen_tags_.begin(), seen_tags_.end(), uint8_t{0});
  seen_addresses_.clear();
  last_address_valid_ = false;
  seen_count_ = 0;
}

size_t FrameHandler::SeenCount() {
  std::lock_guard lock(seenMutex);
  return seen_count_;
}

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
  if (one.count > 0) pool_->Submit(std::span<const FrameCopy>(one.jobs.data(), one.count), dst_ip);
}

void FrameHandler::handleProtocolFrames(FrameBatch& batch, const std::string& src_ip, const std::string& dst_ip,
                                        const std::string& device) {
  thread_local Deferred deferred;
  deferred.count = 0;
  for (const auto& f : batch.frames) {
    handleFrame(f.CmdID, f.PacketSize, f.DataType, batch.Bytes(f), nullptr, src_ip, dst_ip, device, &deferred);
  }
  if (deferred.count > 0) pool_->Submit(std::span<const FrameCopy>(deferred.jobs.data(), deferred.count), dst_ip);
}

void FrameHandler::handleFrame(int64_t cmd_id, int64_t packet_size, uint8_t data_type, std::span<uint8_t> bytes,
                               std::vector<uint8_t>* owner, const std::string& src_ip, const std::string& dst_ip,
                               const std::string& device, Deferred* deferred) {
  if (hooks_.ingest_reassembled_frame) {
    guarded("capture store", cmd_id,
            [&] { hooks_.ingest_reassembled_frame(cmd_id, packet_size, src_ip, dst_ip, bytes); });
  }
  if (cmd_id == kCmdWorldSceneFullInfo) return;

  // A new frame's key is written where its job carries it; a deferred slot keeps its buffer from packet to packet.
  std::string whole_key;
  std::string* key = nullptr;
  if (pool_ && !owner) {
    if (deferred->count == deferred->jobs.size()) deferred->jobs.emplace_back();
    key = &deferred->jobs[deferred->count].seen_key;
  } else if (pool_) {
    key = &whole_key;
  }
  auto submit = [&](size_t payload_offset) {
    if (!owner) {
      FrameCopy& copy = deferred->jobs[deferred->count++];
      copy.cmd_id = cmd_id;
      copy.payload = bytes.subspan(payload_offset);
      return;
    }
    DecodeJob job;
    job.seen_key = std::move(whole_key);
    job.cmd_id = cmd_id;
    job.dst_ip = dst_ip;
    job.frame = std::move(*owner);
    job.payload_offset = payload_offset;
    pool_->Submit(std::move(job));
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
      if (!checkAndMarkPacket(dst_ip, cmd_id, text, key) && pool_) submit(kFrameHeaderLen);
      break;
    }
    case kDataTypeZlib: {
      if (bytes.size() <= kType3PayloadOffset) break;
      const auto payload = bytes.subspan(kType3PayloadOffset);
      if (main_book) main_book_payload = common::parseZlibData(payload);
      if (!checkAndMarkPacket(dst_ip, cmd_id, payload, key) && pool_) submit(kType3PayloadOffset);
      break;
    }
    case kDataTypeRaw:
      if (bytes.size() > kFrameHeaderLen) checkAndMarkPacket(dst_ip, cmd_id, bytes.subspan(kFrameHeaderLen));
      break;
    default:
      break;
  }
  if (main_book && hooks_.bind_main_book) {
    guarded("main-book binding", cmd_id, [&] { hooks_.bind_main_book(main_book_payload, src_ip, dst_ip, device); });
  }
}

}  // namespace capture
