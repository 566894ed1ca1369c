#include "capture/stream.h"

#include <cstring>

#include "common/log.h"

namespace capture {

void StreamBuffer::Append(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  // Move the live bytes down once the dead front outweighs them, so the vector does not grow forever.
  if (head_ > 0 && head_ >= data_.size() - head_) {
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(head_));
    head_ = 0;
  }
  data_.insert(data_.end(), bytes.begin(), bytes.end());
}

void StreamBuffer::Prepend(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return;
  if (head_ >= bytes.size()) {
    head_ -= bytes.size();
    std::memcpy(data_.data() + head_, bytes.data(), bytes.size());
    return;
  }
  std::vector<uint8_t> joined;
  joined.reserve(bytes.size() + size());
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  joined.insert(joined.end(), data_.begin() + static_cast<std::ptrdiff_t>(head_), data_.end());
  data_.swap(joined);
  head_ = 0;
}

void StreamBuffer::Consume(size_t n) {
  if (n >= size()) {
    data_.clear();
    head_ = 0;
    return;
  }
  head_ += n;
}

void StreamBuffer::Release() {
  std::vector<uint8_t>().swap(data_);
  head_ = 0;
}

size_t ooBytesLocked(const ConnState& s) { return s.oo_bytes; }

size_t bufferedBytesLocked(const ConnState& s) { return s.StreamBuf.size() + s.oo_bytes; }

void resetCaptureStateLocked(ConnState& s) {
  s.StreamBuf.Release();
  s.LastTCPSeq = 0;
  s.FramesParsed = 0;
  s.StreamStarted = TimePoint{};
  s.ResyncDropLogs = 0;
  s.OOSegments.clear();
  s.oo_bytes = 0;
}

void storeOOSegmentLocked(ConnState& s, uint32_t seq, std::span<const uint8_t> payload, const std::string& device,
                          const std::string& key) {
  if (payload.empty()) return;
  auto it = s.OOSegments.find(seq);
  if (it != s.OOSegments.end()) {
    if (it->second.Payload.size() >= payload.size()) return;
    s.oo_bytes -= it->second.Payload.size();
    it->second.Payload.assign(payload.begin(), payload.end());
  } else {
    s.OOSegments.emplace(seq, pendingSegment{seq, std::vector<uint8_t>(payload.begin(), payload.end())});
  }
  s.oo_bytes += payload.size();
  while ((s.OOSegments.size() > kMaxHeldSegments || s.oo_bytes > kMaxHeldBytes) && !s.OOSegments.empty()) {
    auto lowest = s.OOSegments.begin();
    uint32_t dropped = lowest->first;
    s.oo_bytes -= lowest->second.Payload.size();
    s.OOSegments.erase(lowest);
    LOGF("[{}] [tcp-stream] drop overflow out-of-order segment conn={} seq={} remaining={}", device, key, dropped,
         s.OOSegments.size());
  }
}

void drainOOSegmentsLocked(ConnState& s, const std::string&, const std::string&) {
  while (!s.OOSegments.empty()) {
    uint32_t expected = s.LastTCPSeq;
    auto exact = s.OOSegments.find(expected);
    if (exact != s.OOSegments.end()) {
      s.StreamBuf.Append(exact->second.Payload);
      s.LastTCPSeq += static_cast<uint32_t>(exact->second.Payload.size());
      s.oo_bytes -= exact->second.Payload.size();
      s.OOSegments.erase(exact);
      continue;
    }
    bool appended = false;
    // Held segments are ordered, so every one that starts before the expected byte comes first.
    for (auto it = s.OOSegments.begin(); it != s.OOSegments.end() && it->first < expected;) {
      const auto& payload = it->second.Payload;
      uint32_t end = it->first + static_cast<uint32_t>(payload.size());
      if (end <= expected) {  // old data
        s.oo_bytes -= payload.size();
        it = s.OOSegments.erase(it);
        continue;
      }
      uint32_t skip = expected - it->first;
      s.StreamBuf.Append(std::span<const uint8_t>(payload).subspan(skip));
      s.LastTCPSeq += static_cast<uint32_t>(payload.size() - skip);
      s.oo_bytes -= payload.size();
      s.OOSegments.erase(it);
      appended = true;
      break;
    }
    if (!appended) break;
  }
}

namespace {

// An oversized buffer is given up whole; true when that happened.
bool resetOversizedStreamLocked(ConnState& s, const std::string& device, const std::string& key) {
  if (s.StreamBuf.size() <= kMaxStreamBuffer) return false;
  LOGF("[{}] [tcp-stream] reset oversized stream buffer conn={} size={}", device, key, s.StreamBuf.size());
  resetCaptureStateLocked(s);
  return true;
}

// Puts a non-empty segment in the buffer or among the held ones; cutting follows.
void takeSegmentLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                       const std::string& key, TimePoint now) {
  if (s.StreamStarted == TimePoint{}) s.StreamStarted = now;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const uint32_t start = seq;
  const uint32_t end = start + n;
  const uint32_t expected = s.LastTCPSeq;
  const uint32_t buf_start = expected - static_cast<uint32_t>(s.StreamBuf.size());

  if (expected == 0 && s.StreamBuf.empty() && s.OOSegments.empty()) {
    s.StreamBuf.Append(payload);
    s.LastTCPSeq = end;
    return;
  }
  if (start == expected) {
    s.StreamBuf.Append(payload);
    s.LastTCPSeq = end;
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  if (start > expected) {
    storeOOSegmentLocked(s, start, payload, device, key);
    if (isPacketLossCmdHint(s) || s.OOSegments.size() <= kLoggedHeldSegments) {
      LOGF("[{}] [tcp-stream] buffer out-of-order segment conn={} gap={} seq={} len={} oo_count={} buffered={}", device,
           key, start - expected, start, n, s.OOSegments.size(), s.StreamBuf.size());
    }
    return;
  }
  if (buf_start < end) {
    // Retransmission or overlap: where both hold a byte, the buffer's byte stays.
    if (start < buf_start) s.StreamBuf.Prepend(payload.first(buf_start - start));
    if (expected < end) {
      s.StreamBuf.Append(payload.subspan(expected - start));
      s.LastTCPSeq = end;
    } else if (start >= buf_start) {
      return;  // wholly inside the buffer
    }
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  // Wholly before the buffer.
  if (s.FramesParsed > 0 || hasProtocolHeader(s.StreamBuf.view())) {
    storeOOSegmentLocked(s, start, payload, device, key);
    return;
  }
  // No frame cut yet and the buffer starts mid-frame: anchor again at the earlier segment.
  if (!s.StreamBuf.empty()) {
    std::vector<uint8_t> old(s.StreamBuf.data(), s.StreamBuf.data() + s.StreamBuf.size());
    s.StreamBuf.Release();
    storeOOSegmentLocked(s, buf_start, old, device, key);
  }
  s.StreamBuf.Append(payload);
  s.LastTCPSeq = end;
  drainOOSegmentsLocked(s, device, key);
}

}  // namespace

std::vector<protocolFrame> finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key,
                                                  TimePoint now) {
  if (resetOversizedStreamLocked(s, device, key)) return {};
  return extractProtocolFramesLocked(s, device, key, now);
}

void finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out) {
  if (!resetOversizedStreamLocked(s, device, key)) extractProtocolFramesLocked(s, device, key, now, out);
}

std::vector<protocolFrame> feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq,
                                               const std::string& device, const std::string& key, TimePoint now) {
  if (payload.empty()) return {};
  takeSegmentLocked(s, payload, seq, device, key, now);
  return finishStreamFeedLocked(s, device, key, now);
}

void feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                         const std::string& key, TimePoint now, FrameBatch& out) {
  if (payload.empty()) return;
  takeSegmentLocked(s, payload, seq, device, key, now);
  finishStreamFeedLocked(s, device, key, now, out);
}

}  // namespace capture
