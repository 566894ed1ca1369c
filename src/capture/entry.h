#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"

// Pieces of the program's entry: the capture port, the device list and the tasks the entry waits on.
namespace capture {

constexpr int kDefaultCapturePort = 8001;
constexpr auto kStartupPause = std::chrono::milliseconds(100);

// A counter of running tasks that the entry waits on.
class WaitList {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

struct CaptureDevice {
  std::string name;
  std::string description;
};

// VELK_CAPTURE_PORT, trimmed: 1..65535, else 8001 (with a line when it was set but unusable).
int resolveCapturePort();
bool shouldSkipCaptureDevice(const std::string& name);
common::Result<std::vector<CaptureDevice>> ListCaptureDevices();
// "available network interfaces:" and one line per device.
void LogCaptureDevices(const std::vector<CaptureDevice>& devices);
// The names to start a capture task on, in list order; logs the skip line of the aggregate "any".
std::vector<std::string> SelectCaptureDevices(const std::vector<CaptureDevice>& devices);
// VELK_DESKTOP, trimmed, is exactly "1".
bool IsDesktopMode();

}  // namespace capture
