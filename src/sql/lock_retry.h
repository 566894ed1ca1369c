#pragma once
#include <chrono>
#include <functional>
#include <optional>

#include "common/error.h"
#include "sql/db.h"

namespace sql {

// How long work that lost a lock is tried again, and the pauses between tries.
struct LockRetry {
  std::chrono::milliseconds budget{3000};  // no try starts later than this after the first
  std::chrono::milliseconds first_pause{2};
  std::chrono::milliseconds max_pause{200};
};

// The pauses between tries of work that loses locks: random up to a bound that doubles each time, so that the
// losers of one deadlock don't meet again in step; the budget starts with the clock.
class LockRetryClock {
 public:
  explicit LockRetryClock(const LockRetry& how = {});
  // The pause before the next try after err; none when err is no lock contention or the budget is spent.
  std::optional<std::chrono::milliseconds> Next(const common::Error& err);
  // The number of the coming try (the first is 1).
  int attempt() const { return attempt_; }

 private:
  LockRetry how_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::milliseconds bound_;
  int attempt_ = 1;
};

using OnLockRetry = std::function<void(int attempt, std::chrono::milliseconds pause, const common::Error& err)>;

// Runs attempt until it succeeds, fails for a reason other than lock contention, or the budget is spent,
// and returns its last outcome. on_retry is told the coming try's number, its pause and the error that caused it.
common::Status RetryOnLockContention(const std::function<common::Status()>& attempt, const OnLockRetry& on_retry,
                                     const LockRetry& how = {});

// Hands the frame to the handle's writer (DB::HandOff), and again after a pause each time it loses a lock, as
// RetryOnLockContention would; its `done` gets the last outcome. The frame is handed over again only while the
// handle is held somewhere else too: it does not keep a handle open by itself.
void HandOffRetryingLocks(const DBPtr& db, DB::FrameJob job, OnLockRetry on_retry, const LockRetry& how = {});

}  // namespace sql
