#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

// The game's frame format: size(4, big-endian, bytes after it) | command id(4) | unread(4) | data type(1)
// | unread(4, type 3 only) | payload.
namespace capture {

struct ConnState;
using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

constexpr size_t kFrameHeaderLen = 13;
constexpr size_t kType3PayloadOffset = 17;
constexpr int64_t kMinFrameSize = 9;
constexpr int64_t kMaxFrameSize = 16777212;
constexpr uint8_t kDataTypeRaw = 2;
constexpr uint8_t kDataTypeZlib = 3;
constexpr uint8_t kDataTypeMasked = 5;
// Incomplete frames of ordinary commands are given up past this many buffered bytes.
constexpr size_t kMaxPendingOrdinaryFrame = 65536;
// A header search that finds nothing keeps this many bytes: a header may begin in them.
constexpr size_t kResyncKeepBytes = 12;
constexpr auto kDiagInterval = std::chrono::seconds(10);
constexpr int64_t kUnthrottledResyncNotes = 5;

// One cut frame with a private copy of all its bytes, header included.
struct protocolFrame {
  int64_t PacketSize = 0;
  int64_t CmdID = 0;
  uint8_t DataType = 0;
  std::vector<uint8_t> Bytes;
};

// The frames cut in one feed, their bytes side by side in one buffer that the caller keeps from feed to feed:
// cutting a packet's frames then allocates nothing.
struct FrameBatch {
  struct Entry {
    int64_t PacketSize = 0;
    int64_t CmdID = 0;
    uint8_t DataType = 0;
    size_t offset = 0;  // into bytes
    size_t length = 0;  // header included
  };
  std::vector<uint8_t> bytes;
  std::vector<Entry> frames;

  void Clear() {
    bytes.clear();
    frames.clear();
  }
  std::span<uint8_t> Bytes(const Entry& e) { return {bytes.data() + e.offset, e.length}; }
};

struct ProtocolHeader {
  int64_t size = 0;
  int64_t cmd = 0;
  uint8_t data_type = 0;
  bool ok = false;
};

ProtocolHeader readProtocolHeader(std::span<const uint8_t> b);
bool isProtocolDataType(uint8_t t);
bool hasProtocolHeader(std::span<const uint8_t> b);
// First offset with a plausible header whose size is in range; -1 when there is none.
int64_t findProtocolHeaderOffset(std::span<const uint8_t> b);
// The nine large commands: never given up while incomplete, notes never throttled.
bool isPacketLossCmd(int64_t cmd);
bool isKnownProtocolCmd(int64_t cmd);
bool isPacketLossCmdHint(const ConnState& s);
// The per-direction note gate: passes at most once per interval and moves the gate when it does.
bool shouldLogDiag(ConnState& s, std::chrono::nanoseconds interval, TimePoint now);

// Cuts every complete frame off the front of the direction's buffer, in stream order.
std::vector<protocolFrame> extractProtocolFramesLocked(ConnState& s, const std::string& device, const std::string& key,
                                                       TimePoint now);
// The same, appending to out.
void extractProtocolFramesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                                 FrameBatch& out);

}  // namespace capture
