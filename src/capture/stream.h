#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "capture/frame.h"
#include "capture/note_throttle.h"

// TCP reassembly of one direction of a connection, by sequence number alone.
namespace capture {

constexpr size_t kMaxHeldSegments = 64;
constexpr size_t kMaxHeldBytes = 2097152;
constexpr size_t kMaxStreamBuffer = 4194304;
// Below this many held segments every out-of-order arrival is noted.
constexpr size_t kLoggedHeldSegments = 3;
// No TCP window comes near this: a segment farther from the expected byte belongs to another stream.
constexpr uint32_t kMaxSequenceJump = 16u << 20;
// A missing segment is given up once a held segment has waited this long (by capture time): a retransmission
// comes well within it, and a segment the capture never saw never comes.
constexpr auto kMaxHoleWait = std::chrono::seconds(2);

// Bytes that grow at the back and leave from the front without moving the rest each time.
class StreamBuffer {
 public:
  size_t size() const { return data_.size() - head_; }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return data_.data() + head_; }
  std::span<const uint8_t> view() const { return {data(), size()}; }
  void Append(std::span<const uint8_t> bytes);
  void Prepend(std::span<const uint8_t> bytes);
  void Consume(size_t n);
  // Empties the buffer and gives its memory back.
  void Release();
  size_t capacity() const { return data_.capacity(); }

 private:
  std::vector<uint8_t> data_;
  size_t head_ = 0;
};

struct pendingSegment {
  uint32_t Seq = 0;
  std::vector<uint8_t> Payload;
  TimePoint HeldAt{};  // when it was first held
};

// One direction of a TCP connection.
struct ConnState {
  std::string DeviceName;
  StreamBuffer StreamBuf;
  uint32_t LastTCPSeq = 0;
  TimePoint LastPacketAt{};
  int64_t FramesParsed = 0;
  TimePoint StreamStarted{};
  int64_t ResyncDropLogs = 0;
  TimePoint lastDiagLog{};
  // The notes of held and skipped segments, throttled per direction; like lastDiagLog, a reset keeps them.
  NoteThrottle OutOfOrderNotes;
  NoteThrottle SkipNotes;
  std::map<uint32_t, pendingSegment> OOSegments;
  size_t oo_bytes = 0;  // sum of held payload lengths, kept in step with OOSegments
  // The sequence number of the last SYN seen, kept across resets: the same SYN again starts nothing new.
  std::optional<uint32_t> SynSeq;
  bool tracked = false;  // counted in the intake's total of buffered bytes
  // The endpoints as text ("addr:port") and the connection's name in notes ("src|dst"), made once when the
  // intake creates the state rather than for every packet.
  std::string SrcText;
  std::string DstText;
  std::string KeyText;
};

std::vector<protocolFrame> feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq,
                                               const std::string& device, const std::string& key, TimePoint now);
// The same, appending the frames to out.
void feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                         const std::string& key, TimePoint now, FrameBatch& out);
void storeOOSegmentLocked(ConnState& s, uint32_t seq, std::span<const uint8_t> payload, const std::string& device,
                          const std::string& key, TimePoint now);
void drainOOSegmentsLocked(ConnState& s, const std::string& device, const std::string& key);
std::vector<protocolFrame> finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key,
                                                  TimePoint now);
void finishStreamFeedLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out);
void resetCaptureStateLocked(ConnState& s);
// The sender has ended the direction (FIN or RST): no retransmission fills its holes, so every hole is given
// up at once and what was held behind them is cut. reason names the cause in the skip note.
void giveUpHolesLocked(ConnState& s, const std::string& device, const std::string& key, std::string_view reason,
                       TimePoint now, FrameBatch& out);
// The same for the holes that have waited longer than kMaxHoleWait by now, for a timer between segments: the
// tail behind a hole needs no later segment to be cut. False when none had.
bool giveUpStaleHolesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out);
// Tells the counts of throttled notes whose interval has passed without another note to carry them.
void logDueHeldBackNotesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now);
// A SYN starts a new connection on this direction (a client port used again): the stream restarts right after
// it. False when it is the SYN seen last, which changes nothing.
bool restartStreamAtSynLocked(ConnState& s, uint32_t syn_seq, const std::string& device, const std::string& key);
size_t ooBytesLocked(const ConnState& s);
// Bytes the direction holds in memory: its buffer plus its held segments.
size_t bufferedBytesLocked(const ConnState& s);

}  // namespace capture
