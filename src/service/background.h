#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

#include "common/stop_signal.h"

namespace service {

// Retention clean-up: one check at start and one an hour.
class CleanupService {
 public:
  CleanupService();
  void Start();
  void Stop();
  // The check run at start and at every tick; empty until the clean-up lands.
  static void maybeAutoCleanup();

 private:
  std::shared_ptr<common::StopSignal> stopChan;
  std::shared_ptr<std::atomic<bool>> ticker;  // set while the hourly ticker runs
};

std::unique_ptr<CleanupService> NewCleanupService();

// Time left until the next local midnight after now.
std::chrono::nanoseconds untilNextLocalMidnight(std::chrono::system_clock::time_point now);

}  // namespace service
