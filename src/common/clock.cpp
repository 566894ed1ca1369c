#include "common/clock.h"

namespace common {
namespace {

class SystemServiceClock final : public ServiceClock {
 public:
  std::chrono::system_clock::time_point Now() override { return std::chrono::system_clock::now(); }
  bool Wait(const StopSignal& stop, std::chrono::nanoseconds d) override { return stop.WaitFor(d); }
};

}  // namespace

std::shared_ptr<ServiceClock> SystemClock() {
  static const auto clock = std::make_shared<SystemServiceClock>();
  return clock;
}

}  // namespace common
