#pragma once
#include <chrono>
#include <memory>

#include "common/stop_signal.h"

namespace common {

// Time and waits of the background services; tests drive a manual one instead of sleeping.
class ServiceClock {
 public:
  virtual ~ServiceClock() = default;
  virtual std::chrono::system_clock::time_point Now() = 0;
  // Waits d, or less when stop is raised; true when it was.
  virtual bool Wait(const StopSignal& stop, std::chrono::nanoseconds d) = 0;
};

// The system clock, waiting on the stop signal itself.
std::shared_ptr<ServiceClock> SystemClock();

}  // namespace common
