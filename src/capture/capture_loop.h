#pragma once
#include <pcap/pcap.h>

#include <chrono>
#include <cstdint>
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

common::Result<pcap_t*> openLiveCapture(const std::string& device);
// Installs "tcp port N", logs the start, reads until the packet source ends and logs the end. The handle
// stays open. Used for live devices and for pcap files alike.
common::Result<SessionResult> captureSession(pcap_t* handle, const std::string& device, int port, Intake& intake);
void captureOnce(const std::string& device, Intake& intake);
[[noreturn]] void runCaptureLoop(const std::string& device, WaitList* wait_list, Intake& intake);

}  // namespace capture
