#pragma once
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace common {

// The threads of a background service. Joined on Stop, so none outlives the service and logs while the
// process tears down its loggers and pools.
class TaskThreads {
 public:
  TaskThreads() = default;
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;
  ~TaskThreads() { JoinAll(); }

  template <typename F>
  void Run(F&& fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::forward<F>(fn));
  }
  void JoinAll() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads)
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      else if (t.joinable()) t.detach();
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

}  // namespace common
