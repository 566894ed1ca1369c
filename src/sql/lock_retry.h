#pragma once
#include <chrono>
#include <functional>

#include "common/error.h"

namespace sql {

// How long work that lost a lock is tried again, and the pauses between tries.
struct LockRetry {
  std::chrono::milliseconds budget{3000};  // no try starts later than this after the first
  std::chrono::milliseconds first_pause{2};
  std::chrono::milliseconds max_pause{200};
};

// Runs attempt until it succeeds, fails for a reason other than lock contention, or the budget is spent,
// and returns its last outcome. The pause before a retry is random up to a bound that doubles each time,
// so that the losers of one deadlock don't meet again in step. on_retry is told the coming try's number,
// its pause and the error that caused it.
common::Status RetryOnLockContention(
    const std::function<common::Status()>& attempt,
    const std::function<void(int attempt, std::chrono::milliseconds pause, const common::Error& err)>& on_retry,
    const LockRetry& how = {});

}  // namespace sql
