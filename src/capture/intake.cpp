#include "capture/intake.h"

#include <algorithm>
#include <cstring>
#include <string_view>

#include "common/log.h"
#include "common/text_format.h"
#include "global/global.h"

namespace capture {

Intake::Intake(FrameHandler& handler, std::vector<std::string> device_priority, IntakeLimits limits)
    : handler_(handler), priority_(std::move(device_priority)), limits_(limits) {}

int64_t Intake::getDevicePriority(const std::string& device) const {
  if (priority_.empty()) return 0;
  const int64_t n = static_cast<int64_t>(priority_.size());
  for (int64_t i = 0; i < n; ++i) {
    if (device.find(priority_[static_cast<size_t>(i)]) != std::string::npos) return n - i;
  }
  return -1;
}

void Intake::logCapturedGamePacket(const std::string& device, const std::string& src_ip, const std::string& dst_ip,
                                   size_t payload_len) {
  int64_t count = 0;
  {
    std::lock_guard lock(captureLogMutex);
    if (!last_log_counter_ || device != last_log_device_) {
      last_log_counter_ = &captureLogCounters[device];
      last_log_device_ = device;
    }
    count = ++*last_log_counter_;
  }
  if (count == 1 || count % kPacketLogEvery == 0 || (!src_ip.empty() && count <= kPacketLogFirstWithAddresses)) {
    LOGF("[pcap] game packet device={} count={} src={} dst={} payload={} multi_user={} only_device={}", device, count,
         src_ip, dst_ip, payload_len, true, global::GetOnlyDevice());
  }
}

size_t ConnKeyHash::operator()(const ConnKey& k) const {
  static_assert(sizeof(ConnKey) == 38, "ConnKey must have no padding");
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(&k), sizeof k));
}

ConnKey MakeConnKey(const DecodedPacket& pkt) {
  ConnKey k;
  k.network = static_cast<uint8_t>(pkt.network);
  if (pkt.network == NetworkLayer::kNone) return k;
  // The text of an IPv4 address shows four bytes only.
  const size_t len = pkt.network == NetworkLayer::kIPv4 ? 4 : sizeof k.src;
  std::memcpy(k.src, pkt.src_addr, len);
  std::memcpy(k.dst, pkt.dst_addr, len);
  k.src_port = pkt.src_port;
  k.dst_port = pkt.dst_port;
  return k;
}

ConnKey ReverseConnKey(const ConnKey& k) {
  ConnKey r = k;
  std::swap(r.src_port, r.dst_port);
  std::memcpy(r.src, k.dst, sizeof r.src);
  std::memcpy(r.dst, k.src, sizeof r.dst);
  return r;
}

void Intake::addConnStateLocked(const ConnKey& key, const std::shared_ptr<ConnState>& s, const std::string& device,
                                TimePoint now) {
  if (connStates.size() >= limits_.max_conn_states) evictIdleStatesLocked(limits_.max_conn_states / 8 * 7, nullptr);
  s->DeviceName = device;
  s->LastPacketAt = now;
  s->Tracked = true;
  connStates.emplace(key, s);
}

void Intake::cleanupStaleConnStatesLocked(TimePoint now) {
  if (last_sweep_ != TimePoint{} && now - last_sweep_ < kSweepInterval && now >= last_sweep_) return;
  last_sweep_ = now;
  for (auto it = connStates.begin(); it != connStates.end();) {
    ConnState& s = *it->second;
    if (s.LastPacketAt != TimePoint{} && now - s.LastPacketAt > kConnStateExpiry) {
      buffered_total_ -= bufferedBytesLocked(s);
      s.Tracked = false;
      it = connStates.erase(it);
    } else {
      ++it;
    }
  }
}

void Intake::evictIdleStatesLocked(size_t keep, const ConnState* current) {
  struct Candidate {
    TimePoint last;
    const std::string* text;  // equal idle times go by the connection's text, as they always have
    ConnKey key;
  };
  std::vector<Candidate> order;
  order.reserve(connStates.size());
  for (const auto& [key, s] : connStates) {
    if (s.get() != current) order.push_back({s->LastPacketAt, &s->KeyText, key});
  }
  if (order.size() <= keep) return;
  size_t remove = connStates.size() - keep;
  remove = std::min(remove, order.size());
  std::nth_element(
      order.begin(), order.begin() + static_cast<std::ptrdiff_t>(remove - 1), order.end(),
      [](const Candidate& a, const Candidate& b) { return a.last != b.last ? a.last < b.last : *a.text < *b.text; });
  for (size_t i = 0; i < remove; ++i) {
    auto it = connStates.find(order[i].key);
    buffered_total_ -= bufferedBytesLocked(*it->second);
    it->second->Tracked = false;
    connStates.erase(it);
  }
  LOGF("[tcp-stream] connection table full: removed {} idle states (limit {})", remove, limits_.max_conn_states);
}

void Intake::shedBufferedBytesLocked(const ConnState* current) {
  const size_t target = limits_.max_buffered_total / 8 * 7;
  std::vector<std::pair<TimePoint, ConnState*>> order;
  for (const auto& [key, s] : connStates) {
    if (s.get() != current && bufferedBytesLocked(*s) > 0) order.emplace_back(s->LastPacketAt, s.get());
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  size_t before = buffered_total_;
  size_t reset = 0;
  for (const auto& entry : order) {
    if (buffered_total_ <= target) break;
    resetLocked(*entry.second);
    ++reset;
  }
  LOGF("[tcp-stream] buffered bytes over limit: reset {} idle streams (buffered={} limit={})", reset, before,
       limits_.max_buffered_total);
}

void Intake::resetLocked(ConnState& s) {
  if (s.Tracked) buffered_total_ -= bufferedBytesLocked(s);
  resetCaptureStateLocked(s);
}

void Intake::handlePacket(const DecodedPacket& pkt, const std::string& device) {
  handlePacketAt(pkt, device, Clock::now());
}

void Intake::handleFragment(const DecodedPacket& pkt, const std::string& device, TimePoint now) {
  std::optional<std::vector<uint8_t>> whole;
  {
    std::lock_guard lock(fragmentMutex);
    whole = fragments_.Add(pkt, device, pkt.captured.count() != 0 ? TimePoint(pkt.captured) : now);
  }
  if (!whole) return;
  DecodedPacket joined;
  joined.network = pkt.network;
  std::memcpy(joined.src_addr, pkt.src_addr, sizeof joined.src_addr);
  std::memcpy(joined.dst_addr, pkt.dst_addr, sizeof joined.dst_addr);
  joined.captured = pkt.captured;
  if (DecodeTCPSegment(*whole, joined)) handlePacketAt(joined, device, now);
}

void Intake::handlePacketAt(const DecodedPacket& pkt, const std::string& device, TimePoint now) {
  if (pkt.fragment.present) {
    handleFragment(pkt, device, now);
    return;
  }
  if (!pkt.has_tcp) return;
  // A bare ACK matters only to the other direction; a FIN or RST without data only to a direction already
  // known. A SYN starts a direction at its first byte, so a late first segment is an ordinary hole.
  const bool bare = pkt.payload.empty() && !pkt.syn && !pkt.fin && !pkt.rst;
  if (bare && !pkt.has_ack) return;
  const ConnKey conn = MakeConnKey(pkt);
  // One batch per capture thread for each direction, used again for every packet; a burst's large buffer is
  // given back.
  thread_local FrameBatch batch;
  thread_local FrameBatch acked_batch;
  batch.Clear();
  acked_batch.Clear();
  // Held past the lock: the frames below use their endpoint texts even if the states leave the table meanwhile.
  std::shared_ptr<ConnState> state;
  std::shared_ptr<ConnState> acked;  // the other direction, when this packet's ACK gave up a hole of it
  {
    // One hold of the lock for the look-up and the feed: nothing else can run between them that matters.
    std::lock_guard lock(connMutex);
    // The stream's waits go by capture time, so a replayed file behaves as it did live.
    const TimePoint stream_now = pkt.captured.count() != 0 ? TimePoint(pkt.captured) : now;
    if (pkt.has_ack) acked = noteAckLocked(conn, pkt.ack, device, stream_now, acked_batch);
    if (!bare) state = feedLocked(pkt, conn, device, now, stream_now, batch);
  }
  if (acked) handler_.handleProtocolFrames(acked_batch, acked->SrcText, acked->DstText, device);
  if (state) handler_.handleProtocolFrames(batch, state->SrcText, state->DstText, device);
  if (batch.bytes.capacity() > kMaxKeptBatchBytes) batch = FrameBatch{};
  if (acked_batch.bytes.capacity() > kMaxKeptBatchBytes) acked_batch = FrameBatch{};
}

std::shared_ptr<ConnState> Intake::noteAckLocked(const ConnKey& conn, uint32_t ack, const std::string& device,
                                                 TimePoint stream_now, FrameBatch& out) {
  if (conn.network == static_cast<uint8_t>(NetworkLayer::kNone)) return nullptr;  // no other direction to tell
  auto found = connStates.find(ReverseConnKey(conn));
  if (found == connStates.end()) return nullptr;
  ConnState& s = *found->second;
  if (s.DeviceName != device) return nullptr;
  const size_t before = bufferedBytesLocked(s);
  if (!noteReceiverAckLocked(s, ack, device, s.KeyText, stream_now, out)) return nullptr;
  if (s.Tracked) buffered_total_ = buffered_total_ - before + bufferedBytesLocked(s);
  return found->second;
}

std::shared_ptr<ConnState> Intake::feedLocked(const DecodedPacket& pkt, const ConnKey& conn, const std::string& device,
                                              TimePoint now, TimePoint stream_now, FrameBatch& out) {
  std::shared_ptr<ConnState> state;
  auto found = connStates.find(conn);
  if (found != connStates.end()) {
    state = found->second;
  } else if (pkt.payload.empty() && !pkt.syn) {
    return nullptr;
  } else {
    state = std::make_shared<ConnState>();
    state->SrcText = SourceEndpoint(pkt);
    state->DstText = DestinationEndpoint(pkt);
    state->KeyText = state->SrcText + '|' + state->DstText;
  }
  if (!pkt.payload.empty()) logCapturedGamePacket(device, state->SrcText, state->DstText, pkt.payload.size());
  if (found == connStates.end()) addConnStateLocked(conn, state, device, now);
  ConnState& s = *state;
  const std::string& key = s.KeyText;
  cleanupStaleConnStatesLocked(now);
  // The packet's own state is purged on time even between sweeps.
  if (s.Tracked && s.LastPacketAt != TimePoint{} && now - s.LastPacketAt > kConnStateExpiry) {
    auto it = connStates.find(conn);
    if (it != connStates.end() && it->second == state) {
      buffered_total_ -= bufferedBytesLocked(s);
      s.Tracked = false;
      connStates.erase(it);
    }
  }
  if (s.LastPacketAt != TimePoint{} && now - s.LastPacketAt > kStreamIdleReset) {
    if (!s.StreamBuf.empty() || !s.OOSegments.empty()) {
      LOGF("[{}] [tcp-stream] reset stale stream conn={} idle={} buffered={} oo={}", device, key,
           common::FormatDuration(std::chrono::round<std::chrono::milliseconds>(now - s.LastPacketAt)),
           s.StreamBuf.size(), s.OOSegments.size());
    }
    resetLocked(s);
  }
  s.LastPacketAt = now;
  if (s.DeviceName != device) {
    if (getDevicePriority(s.DeviceName) >= getDevicePriority(device)) return nullptr;
    LOGF("[priority] switch capture device conn={} from={} to={} (buffer reset)", key, s.DeviceName, device);
    s.DeviceName = device;
    resetLocked(s);
  }
  const size_t before = bufferedBytesLocked(s);
  uint32_t seq = pkt.seq;
  if (pkt.syn) {
    restartStreamAtSynLocked(s, pkt.seq, device, key, stream_now, out);
    ++seq;  // data on a SYN starts after it
  }
  feedTCPStreamLocked(s, pkt.payload, seq, device, key, stream_now, out);
  if (pkt.fin || pkt.rst) noteStreamEndLocked(s, pkt.rst ? "rst" : "fin", stream_now);
  if (s.Tracked) {
    buffered_total_ = buffered_total_ - before + bufferedBytesLocked(s);
    if (buffered_total_ > limits_.max_buffered_total) shedBufferedBytesLocked(&s);
  }
  return state;
}

void Intake::giveUpStaleHoles(const std::string& device, TimePoint now) {
  std::vector<std::pair<std::shared_ptr<ConnState>, FrameBatch>> cut;
  {
    std::lock_guard lock(connMutex);
    for (const auto& [conn, state] : connStates) {
      ConnState& s = *state;
      if (s.DeviceName != device) continue;
      if (!s.OOSegments.empty()) {
        const size_t before = bufferedBytesLocked(s);
        FrameBatch batch;
        // Counted whether or not a hole was given up: old data held may have been drained without one.
        (void)giveUpStaleHolesLocked(s, device, s.KeyText, now, batch);
        buffered_total_ = buffered_total_ - before + bufferedBytesLocked(s);
        if (!batch.frames.empty()) cut.emplace_back(state, std::move(batch));
      }
      logDueHeldBackNotesLocked(s, device, s.KeyText, now);
    }
  }
  for (auto& [state, batch] : cut) handler_.handleProtocolFrames(batch, state->SrcText, state->DstText, device);
}

size_t Intake::ConnStateCount() {
  std::lock_guard lock(connMutex);
  return connStates.size();
}

size_t Intake::BufferedBytes() {
  std::lock_guard lock(connMutex);
  return buffered_total_;
}

std::shared_ptr<ConnState> Intake::FindState(const std::string& key) {
  std::lock_guard lock(connMutex);
  for (const auto& [conn, s] : connStates) {
    if (s->KeyText == key) return s;
  }
  return nullptr;
}

}  // namespace capture
