#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "capture/fragments.h"
#include "capture/frame_handler.h"
#include "capture/packet.h"
#include "capture/stream.h"

// Packet intake: one state per TCP direction, shared by all devices, with device ownership, idle resets and
// the caps that keep hostile traffic from filling memory.
namespace capture {

constexpr auto kStreamIdleReset = std::chrono::seconds(30);
constexpr auto kConnStateExpiry = std::chrono::seconds(120);
// The sweep of expired states over the whole table runs at most this often; the packet's own state is
// checked every time.
constexpr auto kSweepInterval = std::chrono::seconds(1);
constexpr size_t kMaxConnStates = 16384;
constexpr size_t kMaxBufferedTotal = 256u << 20;
// Frame bytes a capture thread keeps between packets, for the cutting of the next one.
constexpr size_t kMaxKeptBatchBytes = 1u << 20;
constexpr int64_t kPacketLogEvery = 100;
constexpr int64_t kPacketLogFirstWithAddresses = 3;

struct IntakeLimits {
  size_t max_conn_states = kMaxConnStates;
  size_t max_buffered_total = kMaxBufferedTotal;
};

// One direction of a connection in binary, the table's key: equal exactly when the "src|dst" texts are equal
// (a packet without an IP layer has empty texts, so its addresses and ports are left out).
struct ConnKey {
  uint8_t network = 0;
  uint8_t reserved = 0;  // keeps the struct free of padding, so its bytes can be hashed
  uint16_t src_port = 0;
  uint16_t dst_port = 0;
  uint8_t src[16] = {};
  uint8_t dst[16] = {};
  bool operator==(const ConnKey&) const = default;
};
struct ConnKeyHash {
  size_t operator()(const ConnKey& k) const;
};
ConnKey MakeConnKey(const DecodedPacket& pkt);
// The key of the other direction of the same connection.
ConnKey ReverseConnKey(const ConnKey& k);

class Intake {
 public:
  Intake(FrameHandler& handler, std::vector<std::string> device_priority, IntakeLimits limits = {});

  void handlePacket(const DecodedPacket& pkt, const std::string& device);
  void handlePacketAt(const DecodedPacket& pkt, const std::string& device, TimePoint now);
  // For the capture's timer, between packets: in the directions the device owns, gives up the holes that are
  // due by now (capture time: waited too long, or past the grace after the sender's FIN or RST) and hands on
  // the frames behind them, and tells the counts of notes held back whose interval has passed.
  void giveUpStaleHoles(const std::string& device, TimePoint now);
  int64_t getDevicePriority(const std::string& device) const;
  void logCapturedGamePacket(const std::string& device, const std::string& src_ip, const std::string& dst_ip,
                             size_t payload_len);

  // For tests and benchmarks.
  size_t ConnStateCount();
  size_t BufferedBytes();
  std::shared_ptr<ConnState> FindState(const std::string& key);

 private:
  // Puts a new state in the table, first making room when it is full.
  void addConnStateLocked(const ConnKey& key, const std::shared_ptr<ConnState>& s, const std::string& device,
                          TimePoint now);
  // The packet's ACK tells the other direction what its receiver has; that direction when a hole of it was
  // given up (its frames in out).
  std::shared_ptr<ConnState> noteAckLocked(const ConnKey& conn, uint32_t ack, const std::string& device,
                                           TimePoint stream_now, FrameBatch& out);
  // The packet's own direction: found or made, then fed; empty when the packet changes nothing.
  std::shared_ptr<ConnState> feedLocked(const DecodedPacket& pkt, const ConnKey& conn, const std::string& device,
                                        TimePoint now, TimePoint stream_now, FrameBatch& out);
  void cleanupStaleConnStatesLocked(TimePoint now);
  void evictIdleStatesLocked(size_t keep, const ConnState* current);
  void shedBufferedBytesLocked(const ConnState* current);
  void resetLocked(ConnState& s);
  // A fragment of an IP datagram: held until its datagram is whole, which then goes on as one packet.
  void handleFragment(const DecodedPacket& pkt, const std::string& device, TimePoint now);

  FrameHandler& handler_;
  std::vector<std::string> priority_;
  IntakeLimits limits_;

  std::mutex connMutex;
  std::unordered_map<ConnKey, std::shared_ptr<ConnState>, ConnKeyHash> connStates;
  size_t buffered_total_ = 0;  // bytes held by the states still in the table
  TimePoint last_sweep_{};

  std::mutex fragmentMutex;
  FragmentTable fragments_;

  std::mutex captureLogMutex;
  std::unordered_map<std::string, int64_t> captureLogCounters;
  // The counter of the device seen last: a capture thread feeds one device, so the map is hashed rarely.
  std::string last_log_device_;
  int64_t* last_log_counter_ = nullptr;  // into captureLogCounters, whose elements never move
};

}  // namespace capture
