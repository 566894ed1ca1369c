#include "capture/seen_set.h"

// SHA1_Init and friends are deprecated in OpenSSL 3 but kept, and much faster for many small inputs.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>

namespace capture {

std::string_view LocalAddress(std::string_view dst_ip) {
  size_t colon = dst_ip.rfind(':');
  return colon == std::string_view::npos ? dst_ip : dst_ip.substr(0, colon);
}

// The low-level digest: for every frame, the EVP layer's dispatch and context cleansing cost a third again on
// small frames.
bool PayloadDigest(std::span<const uint8_t> payload, unsigned char out[kDigestLen]) {
  SHA_CTX ctx;
  return SHA1_Init(&ctx) == 1 && SHA1_Update(&ctx, payload.data(), payload.size()) == 1 && SHA1_Final(out, &ctx) == 1;
}

size_t SeenSet::slotHash(const Key& key) {
  uint64_t h = 0;
  std::memcpy(&h, key.digest, sizeof h);  // SHA-1 bits are as good a hash as any
  h ^= (static_cast<uint64_t>(key.address) << 32 | static_cast<uint64_t>(key.cmd_id)) * 0x9E3779B97F4A7C15ull;
  return static_cast<size_t>(h ^ (h >> 29));
}

uint32_t SeenSet::addressIdLocked(std::string_view local) {
  if (last_address_valid_ && local == last_address_) return last_address_id_;
  auto addr = addresses_.find(local);
  if (addr == addresses_.end()) {
    addr = addresses_.emplace(std::string(local), static_cast<uint32_t>(addresses_.size())).first;
  }
  last_address_.assign(local);
  last_address_id_ = addr->second;
  last_address_valid_ = true;
  return addr->second;
}

SeenSet::Pending SeenSet::Prepare(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload) {
  Pending p{dst_ip, {}, false};
  PayloadDigest(payload, p.key.digest);
  p.key.cmd_id = cmd_id;
  p.key.length = payload.size();
  return p;
}

bool SeenSet::CheckAndMark(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload) {
  Pending p = Prepare(dst_ip, cmd_id, payload);
  CheckAndMark(std::span(&p, 1));
  return p.seen;
}

void SeenSet::CheckAndMark(std::span<Pending> items) {
  std::lock_guard lock(seenMutex);
  for (Pending& p : items) p.seen = checkAndMarkLocked(p.dst_ip, p.key);
}

bool SeenSet::checkAndMarkLocked(std::string_view dst_ip, Key& key) {
  static_assert((kSlots & (kSlots - 1)) == 0 && kSlots > 2 * kMaxSeenPackets);
  if (slots_.empty()) {
    slots_.resize(kSlots);
    tags_.assign(kSlots, 0);
  }
  key.address = addressIdLocked(LocalAddress(dst_ip));
  const size_t hash = slotHash(key);
  const uint8_t tag = tagOf(hash);
  for (size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    if (tags_[i] == 0) {
      tags_[i] = tag;
      slots_[i] = {key, false};
      break;
    }
    if (tags_[i] != tag) continue;
    Slot& slot = slots_[i];
    if (slot.key == key) {
      if (!slot.forgotten) return true;
      slot.forgotten = false;  // a forgotten key counts as new once
      break;
    }
  }
  if (++count_ > kMaxSeenPackets) clearLocked();
  return false;
}

void SeenSet::Forget(const Key& key) {
  std::lock_guard lock(seenMutex);
  if (slots_.empty()) return;
  const size_t hash = slotHash(key);
  const uint8_t tag = tagOf(hash);
  for (size_t i = hash & (kSlots - 1);; i = (i + 1) & (kSlots - 1)) {
    if (tags_[i] == 0) return;
    if (tags_[i] != tag) continue;
    Slot& slot = slots_[i];
    if (slot.key == key) {
      if (!slot.forgotten && count_ > 0) --count_;
      slot.forgotten = true;
      return;
    }
  }
}

void SeenSet::clearLocked() {
  std::fill(tags_.begin(), tags_.end(), uint8_t{0});
  addresses_.clear();
  last_address_valid_ = false;
  count_ = 0;
}

size_t SeenSet::Count() {
  std::lock_guard lock(seenMutex);
  return count_;
}

}  // namespace capture
