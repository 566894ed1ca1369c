#pragma once
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "capture/intake.h"
#include "common/error.h"

// One capture task per device: libpcap sessions, one after another, forever.
namespace capture {

class WaitList;

constexpr int kSnapLen = 65535;
constexpr int kReadTimeoutMs = 10;
constexpr int kKernelBufferBytes = 64 << 20;
constexpr auto kRestartDelay = std::chrono::seconds(3);
constexpr auto kReadErrorPause = std::chrono::milliseconds(5);
// A device that keeps failing ends its session, so the restart reopens it.
constexpr int kMaxReadErrorsInRow = 100;
constexpr const char* kCaptureDriverURL = "https://npcap.com/#download";

// Packets read off a live device's ring wait in a queue, bounded in bytes (CAPTURE_QUEUE_MB), for the thread
// that reassembles them, so that the reading thread never waits on reassembly: a wait there overflows the
// kernel ring. A live packet that finds the queue full is dropped and counted; a file's reader waits instead.
// The bound in force, read from the configuration as each session starts.
size_t PacketQueueBytes();

// How often a live session reads libpcap's drop counters.
constexpr auto kDropCheckInterval = std::chrono::seconds(1);
// How often a live session gives up, between packets, the holes that have waited too long (kMaxHoleWait).
constexpr auto kHoleCheckInterval = std::chrono::milliseconds(250);

// Logs the packets the kernel or the interface dropped before libpcap saw them, each time the counts grow,
// so that a loss under load is never silent.
class DropWatch {
 public:
  void Check(pcap_t* handle, const std::string& device);

 private:
  uint32_t kernel_ = 0;
  uint32_t interface_ = 0;
  bool failed_ = false;
};

struct SessionResult {
  int64_t packets = 0;
  std::chrono::nanoseconds elapsed{0};
};

// A device that is down fails to open the same way at every restart. Its failure is written the first time,
// then at most once per interval with the count of those not shown; another error, or an open that works,
// starts afresh.
constexpr auto kOpenFailureInterval = std::chrono::minutes(10);

class OpenFailureNotes {
 public:
  using Clock = std::chrono::steady_clock;
  // Whether this failure is written now; when it is, TakeHeldBack gives the count to tell first.
  bool Pass(const std::string& err, Clock::time_point now);
  // Failures not shown since the count was last told.
  int64_t TakeHeldBack();
  // The device opened: its next failure is written at once.
  void Opened() { last_err_.reset(); }

 private:
  std::optional<std::string> last_err_;
  Clock::time_point last_shown_{};
  int64_t held_back_ = 0;
};

common::Result<pcap_t*> openLiveCapture(const std::string& device);
// Installs the filter of the game's traffic (GameTrafficFilter), logs the start, reads until the packet source
// ends and logs the end. The handle stays open. Used for live devices and for pcap files alike.
common::Result<SessionResult> captureSession(pcap_t* handle, const std::string& device, int port, Intake& intake);
void captureOnce(const std::string& device, Intake& intake);
// One turn of the capture loop: a session, or a failure to open one, and the restart line, both throttled
// by notes for a device that keeps failing to open. The caller waits kRestartDelay before the next.
void captureTurn(const std::string& device, Intake& intake, OpenFailureNotes& notes,
                 OpenFailureNotes::Clock::time_point now);
[[noreturn]] void runCaptureLoop(const std::string& device, WaitList* wait_list, Intake& intake);

}  // namespace capture
