#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace common {

// A signal raised once; waiters wake at once when it is raised.
class StopSignal {
 public:
  void Raise() {
    {
      std::lock_guard lock(mu_);
      raised_ = true;
    }
    cv_.notify_all();
  }
  bool Raised() const {
    std::lock_guard lock(mu_);
    return raised_;
  }
  // Waits up to d; true when the signal was raised.
  template <typename Rep, typename Period>
  bool WaitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, d, [&] { return raised_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace common
