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

// The bytes one direction holds behind its holes. A sender may send several MiB past a hole before its
// retransmission (a fast link after an outage), so the bound is sized for that; the intake's total bounds
// all directions together.
constexpr size_t kMaxHeldBytes = 16u << 20;
// High enough that the byte cap binds first on any path with full-size segments (16 MiB of 1,024-byte ones).
constexpr size_t kMaxHeldSegments = 16384;
// What a held segment costs in memory beside its payload (its node in the table and its allocation), counted
// in the intake's total so that many small held segments stay bounded as well.
constexpr size_t kHeldSegmentOverhead = 128;
// Bytes left in the buffer after cutting; a drain of held bytes is cut before this is checked.
constexpr size_t kMaxStreamBuffer = 4194304;
// Below this many held segments every out-of-order arrival is noted.
constexpr size_t kLoggedHeldSegments = 3;
// No TCP window comes near this, and it lies well beyond what is held behind a hole: a segment farther from the
// expected byte belongs to another stream.
constexpr uint32_t kMaxSequenceJump = 64u << 20;
// Where the receiver's ACKs are not seen (a one-sided or injected stream), a missing segment is given up once a
// held segment has waited this long (by capture time): a retransmission usually comes well within it.
constexpr auto kMaxHoleWait = std::chrono::seconds(2);
// Where the receiver's ACKs are seen, a hole they have passed is given up at once; one they have not passed is
// still on its way (across outages and backed-off retransmission timeouts) and waits up to this long.
constexpr auto kMaxAckedHoleWait = std::chrono::seconds(30);
// After the sender's RST, or its FIN where no ACKs are seen, the holes wait this long (capture time) before they
// are given up: segments just before the FIN are often overtaken by it and retransmitted a second later.
constexpr auto kEndGrace = std::chrono::milliseconds(1500);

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
  uint32_t Seq = 0;  // the TCP sequence number, for the notes
  std::vector<uint8_t> Payload;
  TimePoint HeldAt{};  // when it was first held
};

// One direction of a TCP connection.
struct ConnState {
  std::string DeviceName;
  StreamBuffer StreamBuf;
  // The position of the next expected byte in the stream: the anchor's sequence number plus the bytes since,
  // in 64 bits, so that the sequence numbers passing 2^32 change nothing.
  int64_t NextPos = 0;
  bool Anchored = false;
  // The start came from the handshake: no earlier segment belongs to the stream, so none re-anchors it.
  bool StartKnown = false;
  TimePoint LastPacketAt{};
  int64_t FramesParsed = 0;
  TimePoint StreamStarted{};
  int64_t ResyncDropLogs = 0;
  TimePoint lastDiagLog{};
  // The notes of held and skipped segments, throttled per direction; like lastDiagLog, a reset keeps them.
  NoteThrottle OutOfOrderNotes;
  NoteThrottle SkipNotes;
  NoteThrottle OverflowNotes;
  NoteThrottle ReanchorNotes;
  // Held segments by their position in the stream (see NextPos), so the first is the earliest.
  std::map<int64_t, pendingSegment> OOSegments;
  size_t OOBytes = 0;     // sum of held payload lengths, kept in step with OOSegments
  TimePoint HeldSince{};  // no later than the time the oldest held segment was held
  // When the sender's FIN or RST was seen, and which; empty while the direction goes on.
  TimePoint EndSeenAt{};
  std::string EndReason;
  // The sequence number of the last SYN seen, kept across resets: the same SYN again starts nothing new.
  std::optional<uint32_t> SynSeq;
  // The furthest position the receiver has acknowledged; empty until one of its ACKs is seen.
  std::optional<int64_t> AckedPos;
  // The end of a frame a given-up hole broke, past the bytes buffered when it was given up: what arrives below
  // it is the rest of that frame, not a header.
  std::optional<int64_t> DiscardUntil;
  bool Tracked = false;  // counted in the intake's total of buffered bytes
  // The endpoints as text ("addr:port") and the connection's name in notes ("src|dst"), made once when the
  // intake creates the state rather than for every packet.
  std::string SrcText;
  std::string DstText;
  std::string KeyText;

  // The sequence number of the next expected byte.
  uint32_t LastTCPSeq() const { return static_cast<uint32_t>(NextPos); }
};

std::vector<protocolFrame> feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq,
                                               const std::string& device, const std::string& key, TimePoint now);
// The same, appending the frames to out.
void feedTCPStreamLocked(ConnState& s, std::span<const uint8_t> payload, uint32_t seq, const std::string& device,
                         const std::string& key, TimePoint now, FrameBatch& out);
void resetCaptureStateLocked(ConnState& s);
// The sender has ended the direction (reason "fin" or "rst"): once kEndGrace has passed, no retransmission
// fills its holes, and a later segment or the timer gives them all up. Where the receiver's ACKs are seen, a
// FIN leaves the holes to them and to kMaxAckedHoleWait.
void noteStreamEndLocked(ConnState& s, std::string_view reason, TimePoint now);
// The receiver acknowledged everything before ack: the holes before it were delivered past the capture and
// no retransmission comes, so they are given up at once (frames behind them cut into out). False when none was.
bool noteReceiverAckLocked(ConnState& s, uint32_t ack, const std::string& device, const std::string& key, TimePoint now,
                           FrameBatch& out);
// For a timer between segments: gives up the holes that are due by now, those that have waited longer than
// kMaxHoleWait (kMaxAckedHoleWait where ACKs are seen) or all of them once the grace after the sender's end has passed.
// The tail behind a hole needs no later segment to be cut. False when none was due.
bool giveUpStaleHolesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                            FrameBatch& out);
// Tells the counts of throttled notes whose interval has passed without another note to carry them.
void logDueHeldBackNotesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now);
// A SYN starts a new connection on this direction (a client port used again): the old connection's holes are
// given up first (its frames behind them cut into out), then the stream restarts right after the SYN. False
// when it is the SYN seen last, which changes nothing.
bool restartStreamAtSynLocked(ConnState& s, uint32_t syn_seq, const std::string& device, const std::string& key,
                              TimePoint now, FrameBatch& out);
// For tests: holds a segment as an out-of-order arrival would be held, with the limits applied.
void storeOOSegmentLocked(ConnState& s, uint32_t seq, std::span<const uint8_t> payload, const std::string& device,
                          const std::string& key, TimePoint now);
size_t ooBytesLocked(const ConnState& s);
// Bytes the direction holds in memory: its buffer plus its held segments with what each costs beside its payload.
size_t bufferedBytesLocked(const ConnState& s);

}  // namespace capture
