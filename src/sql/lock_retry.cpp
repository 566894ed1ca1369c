#include "sql/lock_retry.h"

#include <algorithm>
#include <random>
#include <thread>

#include "sql/db.h"

namespace sql {

common::Status RetryOnLockContention(
    const std::function<common::Status()>& attempt,
    const std::function<void(int attempt, std::chrono::milliseconds pause, const common::Error& err)>& on_retry,
    const LockRetry& how) {
  thread_local std::minstd_rand rng(std::random_device{}());
  const auto deadline = std::chrono::steady_clock::now() + how.budget;
  auto bound = how.first_pause;
  common::Status st = attempt();
  for (int n = 2; !st && IsLockContention(st.error()); ++n) {
    const auto pause =
        std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(1, bound.count()))(rng));
    if (std::chrono::steady_clock::now() + pause >= deadline) break;
    if (on_retry) on_retry(n, pause, st.error());
    std::this_thread::sleep_for(pause);
    bound = std::min(how.max_pause, bound * 2);
    st = attempt();
  }
  return st;
}

}  // namespace sql
