#include "capture/stream.h"

#include <algorithm>
#include <cstring>
#include <string_view>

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

bool restartStreamAtSynLocked(ConnState& s, uint32_t syn_seq, const std::string& device, const std::string& key) {
  if (s.SynSeq == syn_seq) return false;
  if (s.LastTCPSeq != 0 || !s.StreamBuf.empty() || !s.OOSegments.empty()) {
    LOGF("[{}] [tcp-stream] new connection restarts stream conn={} seq={} buffered={} oo={}", device, key, syn_seq,
         s.StreamBuf.size(), s.OOSegments.size());
  }
  resetCaptureStateLocked(s);
  s.SynSeq = syn_seq;
  s.LastTCPSeq = syn_seq + 1;  // the SYN takes one sequence number
  return true;
}

namespace {

// Holds a private copy of a segment, with no limit applied; false when a held copy at least as long stays.
bool holdSegmentLocked(ConnState& s, uint32_t seq, std::span<const uint8_t> payload, TimePoint now) {
  if (payload.empty()) return false;
  auto it = s.OOSegments.find(seq);
  if (it != s.OOSegments.end()) {
    if (it->second.Payload.size() >= payload.size()) return false;
    s.oo_bytes -= it->second.Payload.size();
    it->second.Payload.assign(payload.begin(), payload.end());
  } else {
    s.OOSegments.emplace(seq, pendingSegment{seq, std::vector<uint8_t>(payload.begin(), payload.end()), now});
  }
  s.oo_bytes += payload.size();
  return true;
}

bool overHeldLimitsLocked(const ConnState& s) {
  return s.OOSegments.size() > kMaxHeldSegments || s.oo_bytes > kMaxHeldBytes;
}

void dropOverflowLocked(ConnState& s, const std::string& device, const std::string& key) {
  while (overHeldLimitsLocked(s) && !s.OOSegments.empty()) {
    auto lowest = s.OOSegments.begin();
    uint32_t dropped = lowest->first;
    s.oo_bytes -= lowest->second.Payload.size();
    s.OOSegments.erase(lowest);
    LOGF("[{}] [tcp-stream] drop overflow out-of-order segment conn={} seq={} remaining={}", device, key, dropped,
         s.OOSegments.size());
  }
}

}  // namespace

void storeOOSegmentLocked(ConnState& s, uint32_t seq, std::span<const uint8_t> payload, const std::string& device,
                          const std::string& key, TimePoint now) {
  if (holdSegmentLocked(s, seq, payload, now)) dropOverflowLocked(s, device, key);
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

void logHeldBackLocked(NoteThrottle& notes, std::string_view kind, const std::string& device, const std::string& key,
                       TimePoint now) {
  if (const int64_t n = notes.TakeHeldBack(now); n > 0) {
    LOGF("[{}] [tcp-stream] held back notes conn={} kind={} count={}", device, key, kind, n);
  }
}

// Whether a throttled note is written now; the count held back before it is told first.
bool passNoteLocked(NoteThrottle& notes, std::string_view kind, const std::string& device, const std::string& key,
                    TimePoint now) {
  if (!notes.Pass(now)) return false;
  logHeldBackLocked(notes, kind, device, key, now);
  return true;
}

constexpr std::string_view kOutOfOrderKind = "out-of-order";
constexpr std::string_view kSkipKind = "skip";

// Where the frame at the front of the buffer ends, when the buffer begins with one.
std::optional<uint32_t> bufferedFrameEndLocked(const ConnState& s) {
  const auto buf = s.StreamBuf.view();
  if (!hasProtocolHeader(buf)) return std::nullopt;
  const ProtocolHeader h = readProtocolHeader(buf);
  if (h.size < kMinFrameSize || h.size > kMaxFrameSize) return std::nullopt;
  const uint32_t buf_start = s.LastTCPSeq - static_cast<uint32_t>(buf.size());
  return buf_start + static_cast<uint32_t>(h.size + 4);
}

bool holeAheadLocked(const ConnState& s) { return s.OOSegments.upper_bound(s.LastTCPSeq) != s.OOSegments.end(); }

// Gives up the bytes missing at the expected position: the stream goes on at the lowest held segment after it.
// The frame the hole breaks is lost; when its header is buffered, the bytes up to its end go with it, so the
// cutter lands on the next frame instead of searching for it. What the drain made whole is cut at once, so a
// following skip loses only the frame that its own hole breaks.
void skipHoleLocked(ConnState& s, const std::string& device, const std::string& key, std::string_view reason,
                    TimePoint now, FrameBatch& out) {
  auto next = s.OOSegments.upper_bound(s.LastTCPSeq);
  if (next == s.OOSegments.end()) {  // only old data is held
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  const uint32_t expected = s.LastTCPSeq;
  const uint32_t resume = next->first;
  const std::optional<uint32_t> frame_end = bufferedFrameEndLocked(s);
  size_t lost = s.StreamBuf.size();
  s.StreamBuf.Consume(lost);
  s.LastTCPSeq = resume;
  drainOOSegmentsLocked(s, device, key);
  if (frame_end) {
    const uint32_t rest = *frame_end - resume;  // bytes of the broken frame after the hole
    if (rest < kMaxSequenceJump && rest <= s.StreamBuf.size()) {
      s.StreamBuf.Consume(rest);
      lost += rest;
    }
  }
  if (passNoteLocked(s.SkipNotes, kSkipKind, device, key, now)) {
    LOGF("[{}] [tcp-stream] skip missing segment conn={} seq={} gap={} lost={} oo_count={} reason={}", device, key,
         expected, resume - expected, lost, s.OOSegments.size(), reason);
  }
  extractProtocolFramesLocked(s, device, key, now, out);
}

void skipHolesOverLimitLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                              FrameBatch& out) {
  while (overHeldLimitsLocked(s) && holeAheadLocked(s)) skipHoleLocked(s, device, key, "held-limit", now, out);
  dropOverflowLocked(s, device, key);
}

// Capture time goes backwards only across devices; such a segment has not waited at all.
bool waitedTooLong(TimePoint held_at, TimePoint now) { return now > held_at && now - held_at > kMaxHoleWait; }

bool skipHolesHeldTooLongLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                                FrameBatch& out) {
  bool skipped = false;
  for (;;) {
    auto it = s.OOSegments.upper_bound(s.LastTCPSeq);
    bool stale = false;
    for (; it != s.OOSegments.end() && !stale; ++it) stale = waitedTooLong(it->second.HeldAt, now);
    if (!stale) return skipped;
    skipHoleLocked(s, device, key, "held-too-long", now, out);
    skipped = true;
  }
}

uint32_t sequenceDistance(uint32_t a, uint32_t b) { return std::min(a - b, b - a); }

void anchorLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t end) {
  s.StreamBuf.Append(payload);
  s.LastTCPSeq = end;
}

// Puts a non-empty segment in the buffer or among the held ones; cutting follows.
void takeSegmentLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                       const std::string& key, TimePoint now, FrameBatch& out) {
  if (s.StreamStarted == TimePoint{}) s.StreamStarted = now;
  const uint32_t n = static_cast<uint32_t>(payload.size());
  const uint32_t start = seq;
  const uint32_t end = start + n;
  const uint32_t expected = s.LastTCPSeq;
  const uint32_t buf_start = expected - static_cast<uint32_t>(s.StreamBuf.size());

  if (expected == 0 && s.StreamBuf.empty() && s.OOSegments.empty()) {
    anchorLocked(s, payload, end);
    return;
  }
  if (sequenceDistance(start, expected) > kMaxSequenceJump) {
    LOGF("[{}] [tcp-stream] re-anchor stream at distant segment conn={} seq={} expected={} buffered={} oo={}", device,
         key, start, expected, s.StreamBuf.size(), s.OOSegments.size());
    resetCaptureStateLocked(s);
    s.StreamStarted = now;
    anchorLocked(s, payload, end);
    return;
  }
  if (start == expected) {
    anchorLocked(s, payload, end);
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  if (start > expected) {
    holdSegmentLocked(s, start, payload, now);
    if ((isPacketLossCmdHint(s) || s.OOSegments.size() <= kLoggedHeldSegments) &&
        passNoteLocked(s.OutOfOrderNotes, kOutOfOrderKind, device, key, now)) {
      LOGF("[{}] [tcp-stream] buffer out-of-order segment conn={} gap={} seq={} len={} oo_count={} buffered={}", device,
           key, start - expected, start, n, s.OOSegments.size(), s.StreamBuf.size());
    }
    skipHolesOverLimitLocked(s, device, key, now, out);
    return;
  }
  if (buf_start < end) {
    // Retransmission or overlap: where both hold a byte, the buffer's byte stays. Once a frame was cut, the
    // bytes before the buffer are old: putting them back would make the cutter read a false header.
    const bool prepend = start < buf_start && s.FramesParsed == 0;
    if (prepend) s.StreamBuf.Prepend(payload.first(buf_start - start));
    if (expected < end) {
      s.StreamBuf.Append(payload.subspan(expected - start));
      s.LastTCPSeq = end;
    } else if (!prepend) {
      return;  // nothing the buffer lacks
    }
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  // Wholly before the buffer.
  if (s.FramesParsed > 0 || hasProtocolHeader(s.StreamBuf.view())) {
    storeOOSegmentLocked(s, start, payload, device, key, now);
    return;
  }
  // No frame cut yet and the buffer starts mid-frame: anchor again at the earlier segment.
  if (!s.StreamBuf.empty()) {
    std::vector<uint8_t> old(s.StreamBuf.data(), s.StreamBuf.data() + s.StreamBuf.size());
    s.StreamBuf.Release();
    storeOOSegmentLocked(s, buf_start, old, device, key, now);
  }
  anchorLocked(s, payload, end);
  drainOOSegmentsLocked(s, device, key);
}

// Everything a segment does before the cutter runs.
void feedSegmentLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                       const std::string& key, TimePoint now, FrameBatch& out) {
  takeSegmentLocked(s, payload, seq, device, key, now, out);
  if (!s.OOSegments.empty()) skipHolesHeldTooLongLocked(s, device, key, now, out);
}

void finishLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now, FrameBatch& out) {
  if (!resetOversizedStreamLocked(s, device, key)) extractProtocolFramesLocked(s, device, key, now, out);
}

std::vector<protocolFrame> toFrames(const FrameBatch& batch) {
  std::vector<protocolFrame> frames;
  frames.reserve(batch.frames.size());
  for (const auto& e : batch.frames) {
    const auto first = batch.bytes.begin() + static_cast<std::ptrdiff_t>(e.offset);
    frames.push_back({e.PacketSize, e.CmdID, e.DataType, {first, first + static_cast<std::ptrdiff_t>(e.length)}});
  }
  return frames;
}

}  // namespace

std::vector<protocolFrame> finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key,
                                                  TimePoint now) {
  if (resetOversizedStreamLocked(s, device, key)) return {};
  return extractProtocolFramesLocked(s, device, key, now);
}

void finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out) {
  finishLocked(s, device, key, now, out);
}

std::vector<protocolFrame> feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq,
                                               const std::string& device, const std::string& key, TimePoint now) {
  FrameBatch batch;
  feedTCPStreamLocked(s, payload, seq, device, key, now, batch);
  return toFrames(batch);
}

void feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                         const std::string& key, TimePoint now, FrameBatch& out) {
  if (payload.empty()) return;
  feedSegmentLocked(s, payload, seq, device, key, now, out);
  finishLocked(s, device, key, now, out);
}

void giveUpHolesLocked(ConnState& s, const std::string& device, const std::string& key, std::string_view reason,
                       TimePoint now, FrameBatch& out) {
  if (s.OOSegments.empty()) return;
  while (holeAheadLocked(s)) skipHoleLocked(s, device, key, reason, now, out);
  drainOOSegmentsLocked(s, device, key);  // what is left is old data
  finishLocked(s, device, key, now, out);
}

bool giveUpStaleHolesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out) {
  if (s.OOSegments.empty() || !skipHolesHeldTooLongLocked(s, device, key, now, out)) return false;
  finishLocked(s, device, key, now, out);
  return true;
}

void logDueHeldBackNotesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now) {
  if (s.OutOfOrderNotes.Due(now)) logHeldBackLocked(s.OutOfOrderNotes, kOutOfOrderKind, device, key, now);
  if (s.SkipNotes.Due(now)) logHeldBackLocked(s.SkipNotes, kSkipKind, device, key, now);
}

}  // namespace capture
