#include "capture/stream.h"

#include <algorithm>
#include <cassert>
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

size_t ooBytesLocked(const ConnState& s) { return s.OOBytes; }

size_t bufferedBytesLocked(const ConnState& s) {
  return s.StreamBuf.size() + s.OOBytes + s.OOSegments.size() * kHeldSegmentOverhead;
}

namespace {

// Where a sequence number lies in the direction's stream: the position nearest the expected byte that has those
// low 32 bits (serial-number arithmetic).
int64_t streamPositionLocked(const ConnState& s, uint32_t seq) {
  return s.NextPos + static_cast<int32_t>(seq - s.LastTCPSeq());
}

}  // namespace

void resetCaptureStateLocked(ConnState& s) {
  s.StreamBuf.Release();
  s.NextPos = 0;
  s.Anchored = false;
  s.StartKnown = false;
  s.FramesParsed = 0;
  s.StreamStarted = TimePoint{};
  s.ResyncDropLogs = 0;
  s.OOSegments.clear();
  s.OOBytes = 0;
  s.HeldSince = TimePoint{};
  s.EndSeenAt = TimePoint{};
  s.EndReason = {};
  s.AckedPos.reset();
  s.DiscardUntil.reset();
}

namespace {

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
constexpr std::string_view kOverflowKind = "overflow";
constexpr std::string_view kReanchorKind = "re-anchor";

// Holds a private copy of the segment at pos, with no limit applied; false when a held copy at least as long
// stays.
bool holdSegmentLocked(ConnState& s, int64_t pos, std::span<const uint8_t> payload, TimePoint now) {
  if (payload.empty()) return false;
  if (s.OOSegments.empty() || now < s.HeldSince) s.HeldSince = now;
  auto it = s.OOSegments.find(pos);
  if (it != s.OOSegments.end()) {
    if (it->second.Payload.size() >= payload.size()) return false;
    s.OOBytes -= it->second.Payload.size();
    it->second.Payload.assign(payload.begin(), payload.end());
  } else {
    s.OOSegments.emplace(
        pos, pendingSegment{static_cast<uint32_t>(pos), std::vector<uint8_t>(payload.begin(), payload.end()), now});
  }
  s.OOBytes += payload.size();
  return true;
}

bool overHeldLimitsLocked(const ConnState& s) {
  return s.OOSegments.size() > kMaxHeldSegments || s.OOBytes > kMaxHeldBytes;
}

// Drops the earliest held segments until the limits hold.
void dropOverflowLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now) {
  while (overHeldLimitsLocked(s) && !s.OOSegments.empty()) {
    auto lowest = s.OOSegments.begin();
    const uint32_t dropped = lowest->second.Seq;
    s.OOBytes -= lowest->second.Payload.size();
    s.OOSegments.erase(lowest);
    if (passNoteLocked(s.OverflowNotes, kOverflowKind, device, key, now)) {
      LOGF("[{}] [tcp-stream] drop overflow out-of-order segment conn={} seq={} remaining={}", device, key, dropped,
           s.OOSegments.size());
    }
  }
}

}  // namespace

void storeOOSegmentLocked(ConnState& s, uint32_t seq, std::span<const uint8_t> payload, const std::string& device,
                          const std::string& key, TimePoint now) {
  if (holdSegmentLocked(s, streamPositionLocked(s, seq), payload, now)) dropOverflowLocked(s, device, key, now);
}

namespace {

void drainOOSegmentsLocked(ConnState& s, const std::string&, const std::string&) {
  // The earliest held segment comes first: once it starts after the expected byte, so does every other.
  while (!s.OOSegments.empty()) {
    auto first = s.OOSegments.begin();
    if (first->first > s.NextPos) break;
    const auto& payload = first->second.Payload;
    const int64_t end = first->first + static_cast<int64_t>(payload.size());
    if (end > s.NextPos) {  // else old data
      s.StreamBuf.Append(std::span<const uint8_t>(payload).subspan(static_cast<size_t>(s.NextPos - first->first)));
      s.NextPos = end;
    }
    s.OOBytes -= payload.size();
    s.OOSegments.erase(first);
  }
}

// An oversized buffer is given up whole; true when that happened.
bool resetOversizedStreamLocked(ConnState& s, const std::string& device, const std::string& key) {
  if (s.StreamBuf.size() <= kMaxStreamBuffer) return false;
  LOGF("[{}] [tcp-stream] reset oversized stream buffer conn={} size={}", device, key, s.StreamBuf.size());
  resetCaptureStateLocked(s);
  return true;
}

// Where the frame at the front of the buffer ends, when the buffer begins with one.
std::optional<int64_t> bufferedFrameEndLocked(const ConnState& s) {
  const auto buf = s.StreamBuf.view();
  if (!hasProtocolHeader(buf)) return std::nullopt;
  const ProtocolHeader h = readProtocolHeader(buf);
  if (h.size < kMinFrameSize || h.size > kMaxFrameSize) return std::nullopt;
  return s.NextPos - static_cast<int64_t>(buf.size()) + h.size + 4;
}

bool holeAheadLocked(const ConnState& s) { return s.OOSegments.upper_bound(s.NextPos) != s.OOSegments.end(); }

// Drops what arrived of the frame a given-up hole broke, up to that frame's end; the bytes it dropped.
size_t discardBrokenFrameLocked(ConnState& s) {
  if (!s.DiscardUntil) return 0;
  const int64_t buf_start = s.NextPos - static_cast<int64_t>(s.StreamBuf.size());
  size_t n = 0;
  if (*s.DiscardUntil > buf_start) {
    n = static_cast<size_t>(std::min<int64_t>(*s.DiscardUntil - buf_start, static_cast<int64_t>(s.StreamBuf.size())));
    s.StreamBuf.Consume(n);
  }
  if (*s.DiscardUntil <= s.NextPos) s.DiscardUntil.reset();
  return n;
}

void cutLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now, FrameBatch& out) {
  discardBrokenFrameLocked(s);
  extractProtocolFramesLocked(s, device, key, now, out);
}

// Gives up the bytes missing at the expected position: the stream goes on at the earliest held segment after it.
// Frames already whole are cut first; the hole then breaks only the frame it falls in. When that frame's header
// is buffered, its bytes after the hole go with it (also those that arrive later), so the cutter lands on the
// next frame instead of searching for it.
void skipHoleLocked(ConnState& s, const std::string& device, const std::string& key, std::string_view reason,
                    TimePoint now, FrameBatch& out) {
  auto next = s.OOSegments.upper_bound(s.NextPos);
  if (next == s.OOSegments.end()) {  // only old data is held
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  cutLocked(s, device, key, now, out);
  const uint32_t expected = s.LastTCPSeq();
  const int64_t gap = next->first - s.NextPos;
  const int64_t resume = next->first;
  const std::optional<int64_t> frame_end = bufferedFrameEndLocked(s);
  size_t lost = s.StreamBuf.size();
  s.StreamBuf.Consume(lost);
  s.NextPos = resume;
  s.DiscardUntil.reset();
  if (frame_end && *frame_end > resume) s.DiscardUntil = frame_end;
  drainOOSegmentsLocked(s, device, key);
  lost += discardBrokenFrameLocked(s);
  if (passNoteLocked(s.SkipNotes, kSkipKind, device, key, now)) {
    LOGF("[{}] [tcp-stream] skip missing segment conn={} seq={} gap={} lost={} oo_count={} reason={}", device, key,
         expected, gap, lost, s.OOSegments.size(), reason);
  }
  extractProtocolFramesLocked(s, device, key, now, out);
}

// Every hole up; false when there was none.
bool skipAllHolesLocked(ConnState& s, const std::string& device, const std::string& key, std::string_view reason,
                        TimePoint now, FrameBatch& out) {
  bool skipped = false;
  while (holeAheadLocked(s)) {
    skipHoleLocked(s, device, key, reason, now, out);
    skipped = true;
  }
  drainOOSegmentsLocked(s, device, key);  // what is left is old data
  return skipped;
}

void skipHolesOverLimitLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                              FrameBatch& out) {
  while (overHeldLimitsLocked(s) && holeAheadLocked(s)) skipHoleLocked(s, device, key, "held-limit", now, out);
  dropOverflowLocked(s, device, key, now);
}

std::chrono::nanoseconds holeWaitLocked(const ConnState& s) { return s.AckedPos ? kMaxAckedHoleWait : kMaxHoleWait; }

// Capture time goes backwards only across devices; such a segment has not waited at all.
bool waitedTooLong(TimePoint held_at, TimePoint now, std::chrono::nanoseconds wait) {
  return now > held_at && now - held_at > wait;
}

// The furthest held segment after the hole that has waited too long, if any. The held segments are looked through
// only once HeldSince says one may have, and HeldSince becomes exact again.
std::optional<int64_t> lastHeldTooLongLocked(ConnState& s, TimePoint now) {
  const auto wait = holeWaitLocked(s);
  if (s.OOSegments.empty() || !waitedTooLong(s.HeldSince, now, wait)) return std::nullopt;
  TimePoint oldest = TimePoint::max();
  std::optional<int64_t> last;
  for (const auto& [pos, seg] : s.OOSegments) {
    oldest = std::min(oldest, seg.HeldAt);
    if (pos > s.NextPos && waitedTooLong(seg.HeldAt, now, wait)) last = pos;
  }
  s.HeldSince = oldest;
  return last;
}

// One look through the held segments: skipping holes only drains them, so the ones that waited too long are
// reached by skipping until the stream stands at the furthest of them.
bool skipHolesHeldTooLongLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                                FrameBatch& out) {
  const std::optional<int64_t> last = lastHeldTooLongLocked(s, now);
  if (!last) return false;
  while (s.NextPos < *last && holeAheadLocked(s)) skipHoleLocked(s, device, key, "held-too-long", now, out);
  return true;
}

// After a FIN the receiver's ACKs, where seen, still tell whether a retransmission comes; an RST ends it.
bool endGracePassedLocked(const ConnState& s, TimePoint now) {
  if (s.EndReason.empty() || (s.AckedPos && s.EndReason == "fin")) return false;
  return now - s.EndSeenAt >= kEndGrace;
}

// The holes due by now: all of them once the grace after the sender's end has passed, else those held too long.
bool skipDueHolesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                        FrameBatch& out) {
  if (s.OOSegments.empty()) return false;
  if (endGracePassedLocked(s, now)) return skipAllHolesLocked(s, device, key, s.EndReason, now, out);
  return skipHolesHeldTooLongLocked(s, device, key, now, out);
}

void anchorLocked(ConnState& s, std::span<const uint8_t> payload, int64_t end) {
  s.StreamBuf.Append(payload);
  s.NextPos = end;
  s.Anchored = true;
}

void reanchorAtDistantSegmentLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq,
                                    const std::string& device, const std::string& key, TimePoint now) {
  if (passNoteLocked(s.ReanchorNotes, kReanchorKind, device, key, now)) {
    LOGF("[{}] [tcp-stream] re-anchor stream at distant segment conn={} seq={} expected={} buffered={} oo={}", device,
         key, seq, s.LastTCPSeq(), s.StreamBuf.size(), s.OOSegments.size());
  }
  resetCaptureStateLocked(s);
  s.StreamStarted = now;
  anchorLocked(s, payload, static_cast<int64_t>(seq) + static_cast<int64_t>(payload.size()));
}

// Puts a non-empty segment in the buffer or among the held ones; cutting follows.
void takeSegmentLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                       const std::string& key, TimePoint now, FrameBatch& out) {
  if (s.StreamStarted == TimePoint{}) s.StreamStarted = now;
  const int64_t n = static_cast<int64_t>(payload.size());
  if (!s.Anchored) {
    anchorLocked(s, payload, static_cast<int64_t>(seq) + n);
    return;
  }
  const int64_t expected = s.NextPos;
  const int64_t start = streamPositionLocked(s, seq);
  if (start - expected > kMaxSequenceJump || expected - start > kMaxSequenceJump) {
    reanchorAtDistantSegmentLocked(s, payload, seq, device, key, now);
    return;
  }
  const int64_t end = start + n;
  const int64_t buf_start = expected - static_cast<int64_t>(s.StreamBuf.size());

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
           key, start - expected, seq, n, s.OOSegments.size(), s.StreamBuf.size());
    }
    skipHolesOverLimitLocked(s, device, key, now, out);
    return;
  }
  if (buf_start < end) {
    // Retransmission or overlap: where both hold a byte, the buffer's byte stays. Once a frame was cut, the
    // bytes before the buffer are old: putting them back would make the cutter read a false header.
    const bool prepend = start < buf_start && s.FramesParsed == 0 && !s.StartKnown;
    if (prepend) s.StreamBuf.Prepend(payload.first(static_cast<size_t>(buf_start - start)));
    if (expected < end) {
      s.StreamBuf.Append(payload.subspan(static_cast<size_t>(expected - start)));
      s.NextPos = end;
    } else if (!prepend) {
      return;  // nothing the buffer lacks
    }
    drainOOSegmentsLocked(s, device, key);
    return;
  }
  // Wholly before the buffer.
  if (s.StartKnown || s.FramesParsed > 0 || hasProtocolHeader(s.StreamBuf.view())) {
    if (holdSegmentLocked(s, start, payload, now)) dropOverflowLocked(s, device, key, now);
    return;
  }
  // No frame cut yet and the buffer starts mid-frame: anchor again at the earlier segment.
  if (!s.StreamBuf.empty()) {
    std::vector<uint8_t> old(s.StreamBuf.data(), s.StreamBuf.data() + s.StreamBuf.size());
    s.StreamBuf.Release();
    if (holdSegmentLocked(s, buf_start, old, now)) dropOverflowLocked(s, device, key, now);
  }
  anchorLocked(s, payload, end);
  drainOOSegmentsLocked(s, device, key);
}

// Everything a segment does before the cutter runs.
void feedSegmentLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                       const std::string& key, TimePoint now, FrameBatch& out) {
  takeSegmentLocked(s, payload, seq, device, key, now, out);
  skipDueHolesLocked(s, device, key, now, out);
}

void finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out) {
  cutLocked(s, device, key, now, out);
  resetOversizedStreamLocked(s, device, key);
}

// Gives every hole up at once and cuts what was held behind them. reason names the cause in the skip note.
void giveUpHolesLocked(ConnState& s, const std::string& device, const std::string& key, std::string_view reason,
                       TimePoint now, FrameBatch& out) {
  if (s.OOSegments.empty()) return;
  skipAllHolesLocked(s, device, key, reason, now, out);
  finishStreamFeedLocked(s, device, key, now, out);
}

// The held bytes are counted in step with the held segments.
[[maybe_unused]] bool heldBytesMatchLocked(const ConnState& s) {
  size_t held = 0;
  for (const auto& [pos, seg] : s.OOSegments) held += seg.Payload.size();
  return held == s.OOBytes;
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

bool restartStreamAtSynLocked(ConnState& s, uint32_t syn_seq, const std::string& device, const std::string& key,
                              TimePoint now, FrameBatch& out) {
  if (s.SynSeq == syn_seq) return false;
  // What the old connection holds behind a hole is still its data: cut it before the restart discards it.
  giveUpHolesLocked(s, device, key, "syn", now, out);
  if (s.Anchored) {
    LOGF("[{}] [tcp-stream] new connection restarts stream conn={} seq={} buffered={} oo={}", device, key, syn_seq,
         s.StreamBuf.size(), s.OOSegments.size());
  }
  resetCaptureStateLocked(s);
  s.SynSeq = syn_seq;
  s.NextPos = static_cast<int64_t>(syn_seq) + 1;  // the SYN takes one sequence number
  s.Anchored = true;
  s.StartKnown = true;
  return true;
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
  finishStreamFeedLocked(s, device, key, now, out);
  assert(heldBytesMatchLocked(s));
}

bool noteReceiverAckLocked(ConnState& s, uint32_t ack, const std::string& device, const std::string& key, TimePoint now,
                           FrameBatch& out) {
  if (!s.Anchored) return false;
  const int64_t pos = streamPositionLocked(s, ack);
  if (pos - s.NextPos > kMaxSequenceJump || s.NextPos - pos > kMaxSequenceJump) return false;
  if (!s.AckedPos || pos > *s.AckedPos) s.AckedPos = pos;
  bool skipped = false;
  while (s.NextPos < *s.AckedPos && holeAheadLocked(s)) {
    skipHoleLocked(s, device, key, "acked-past", now, out);
    skipped = true;
  }
  if (skipped) finishStreamFeedLocked(s, device, key, now, out);
  return skipped;
}

void noteStreamEndLocked(ConnState& s, std::string_view reason, TimePoint now) {
  if (!s.EndReason.empty() || !s.Anchored) return;  // the first end counts
  s.EndReason = reason;
  s.EndSeenAt = now;
}

bool giveUpStaleHolesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out) {
  if (!skipDueHolesLocked(s, device, key, now, out)) return false;
  finishStreamFeedLocked(s, device, key, now, out);
  return true;
}

void logDueHeldBackNotesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now) {
  if (s.OutOfOrderNotes.Due(now)) logHeldBackLocked(s.OutOfOrderNotes, kOutOfOrderKind, device, key, now);
  if (s.SkipNotes.Due(now)) logHeldBackLocked(s.SkipNotes, kSkipKind, device, key, now);
  if (s.OverflowNotes.Due(now)) logHeldBackLocked(s.OverflowNotes, kOverflowKind, device, key, now);
  if (s.ReanchorNotes.Due(now)) logHeldBackLocked(s.ReanchorNotes, kReanchorKind, device, key, now);
}

}  // namespace capture
