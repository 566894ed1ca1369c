#include "capture/frame_handler.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>

#include "common/log.h"
#include "parse/zlib.h"

namespace capture {
namespace {

constexpr size_t kSha1Len = 20;

struct MdCtxDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MdDeleter {
  void operator()(EVP_MD* m) const { EVP_MD_free(m); }
};

// One fetched digest and one context per thread: the implicit fetch of every one-shot call is costly.
bool Sha1(std::span<const uint8_t> data, unsigned char out[kSha1Len]) {
  static std::unique_ptr<EVP_MD, MdDeleter> md(EVP_MD_fetch(nullptr, "SHA1", nullptr));
  thread_local std::unique_ptr<EVP_MD_CTX, MdCtxDeleter> ctx(EVP_MD_CTX_new());
  if (!md || !ctx) return false;
  unsigned int len = 0;
  return EVP_DigestInit_ex(ctx.get(), md.get(), nullptr) == 1 &&
         EVP_DigestUpdate(ctx.get(), data.data(), data.size()) == 1 &&
         EVP_DigestFinal_ex(ctx.get(), out, &len) == 1 && len == kSha1Len;
}

std::span<const uint8_t> AsBytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

void UnmaskType5(std::span<const uint8_t> payload, std::string& out) {
  out.resize(payload.size());
  for (size_t i = 0; i < payload.size(); ++i) out[i] = static_cast<char>(payload[i] ^ kType5Mask);
}

std::string DecodeType5(std::span<const uint8_t> frame) {
  std::string out;
  if (frame.size() < kFrameHeaderLen || frame[12] != kDataTypeMasked) return out;
  UnmaskType5(frame.subspan(kFrameHeaderLen), out);
  return out;
}

std::string packetPayloadHash(int64_t cmd_id, std::span<const uint8_t> payload) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned char digest[kSha1Len] = {};
  Sha1(payload, digest);
  std::string key = std::to_string(cmd_id);
  key += '-';
  key += std::to_string(payload.size());
  key += '-';
  for (unsigned char c : digest) {
    key += kDigits[c >> 4];
    key += kDigits[c & 0x0F];
  }
  return key;
}

std::string_view LocalAddress(std::string_view dst_ip) {
  size_t colon = dst_ip.rfind(':');
  return colon == std::string_view::npos ? dst_ip : dst_ip.substr(0, colon);
}

size_t FrameHandler::SeenKeyHash::operator()(const SeenKey& k) const {
  size_t h = 0;
  std::memcpy(&h, k.digest, sizeof h);  // SHA-1 bits are as good a hash as any
  return h ^ static_cast<size_t>(k.cmd_id) * 0x9E3779B97F4A7C15ull ^ k.length;
}

FrameHandler::FrameHandler(FrameHooks hooks, DecodePool* pool) : hooks_(std::move(hooks)), pool_(pool) {
  if (pool_) pool_->SetForgetKey([this](const std::string& key) { forgetPacket(key); });
}

FrameHandler::~FrameHandler() {
  if (pool_) pool_->SetForgetKey(nullptr);
}

bool FrameHandler::checkAndMarkPacket(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload,
                                      std::string* key_out) {
  SeenKey key{};
  Sha1(payload, key.digest);
  key.cmd_id = cmd_id;
  key.length = payload.size();
  const std::string_view local = LocalAddress(dst_ip);
  std::lock_guard lock(seenMutex);
  auto it = seenPackets.find(local);
  if (it == seenPackets.end()) it = seenPackets.emplace(std::string(local), KeySet()).first;
  if (!it->second.insert(key).second) return true;
  if (++seen_count_ > kMaxSeenPackets) {
    seenPackets.clear();
    seen_count_ = 0;
  }
  if (key_out) {
    // The local address, a NUL, then the binary key: enough to find the key again.
    key_out->assign(local);
    key_out->push_back('\0');
    key_out->append(reinterpret_cast<const char*>(&key), sizeof key);
  }
  return false;
}

void FrameHandler::forgetPacket(const std::string& encoded) {
  size_t nul = encoded.find('\0');
  if (nul == std::string::npos || encoded.size() - nul - 1 != sizeof(SeenKey)) return;
  SeenKey key;
  std::memcpy(&key, encoded.data() + nul + 1, sizeof key);
  std::lock_guard lock(seenMutex);
  auto it = seenPackets.find(std::string_view(encoded.data(), nul));
  if (it == seenPackets.end()) return;
  if (it->second.erase(key) > 0 && seen_count_ > 0) --seen_count_;
}

size_t FrameHandler::SeenCount() {
  std::lock_guard lock(seenMutex);
  return seen_count_;
}

void FrameHandler::submit(int64_t cmd_id, std::string payload, const std::string& dst_ip, std::string seen_key) {
  if (!pool_) return;
  pool_->Submit(DecodeJob{cmd_id, std::move(payload), dst_ip, std::move(seen_key)});
}

void FrameHandler::handleProtocolFrame(protocolFrame&& frame, const std::string& src_ip, const std::string& dst_ip,
                                       const std::string& device) {
  const std::span<const uint8_t> bytes(frame.Bytes);
  if (hooks_.ingest_reassembled_frame) {
    hooks_.ingest_reassembled_frame(frame.CmdID, frame.PacketSize, src_ip, dst_ip, bytes);
  }
  if (frame.CmdID == kCmdWorldSceneFullInfo) return;

  const bool main_book = frame.CmdID == kCmdMainBook;
  std::string main_book_payload;
  switch (frame.DataType) {
    case kDataTypeMasked: {
      std::string text;
      UnmaskType5(bytes.subspan(std::min(bytes.size(), kFrameHeaderLen)), text);
      if (main_book) main_book_payload = text;
      std::string key;
      if (!text.empty() && !checkAndMarkPacket(dst_ip, frame.CmdID, AsBytes(text), &key)) {
        submit(frame.CmdID, std::move(text), dst_ip, std::move(key));
      }
      break;
    }
    case kDataTypeZlib: {
      if (bytes.size() <= kType3PayloadOffset) break;
      const auto payload = bytes.subspan(kType3PayloadOffset);
      if (main_book) main_book_payload = parse::parseZlibData(payload);
      std::string key;
      if (!checkAndMarkPacket(dst_ip, frame.CmdID, payload, &key)) {
        submit(frame.CmdID, std::string(reinterpret_cast<const char*>(payload.data()), payload.size()), dst_ip,
               std::move(key));
      }
      break;
    }
    case kDataTypeRaw:
      if (bytes.size() > kFrameHeaderLen) checkAndMarkPacket(dst_ip, frame.CmdID, bytes.subspan(kFrameHeaderLen));
      break;
    default:
      break;
  }
  if (main_book && hooks_.bind_main_book) hooks_.bind_main_book(main_book_payload, src_ip, dst_ip, device);
}

}  // namespace capture
