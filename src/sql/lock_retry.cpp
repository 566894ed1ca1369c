#include "sql/lock_retry.h"

#include <algorithm>
#include <memory>
#include <random>
#include <thread>

namespace sql {

LockRetryClock::LockRetryClock(const LockRetry& how)
    : how_(how), deadline_(std::chrono::steady_clock::now() + how.budget), bound_(how.first_pause) {}

std::optional<std::chrono::milliseconds> LockRetryClock::Next(const common::Error& err) {
  thread_local std::minstd_rand rng(std::random_device{}());
  if (!IsLockContention(err)) return std::nullopt;
  const auto pause =
      std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(1, std::max<int64_t>(1, bound_.count()))(rng));
  if (std::chrono::steady_clock::now() + pause >= deadline_) return std::nullopt;
  bound_ = std::min(how_.max_pause, bound_ * 2);
  ++attempt_;
  return pause;
}

common::Status RetryOnLockContention(const std::function<common::Status()>& attempt, const OnLockRetry& on_retry,
                                     const LockRetry& how) {
  LockRetryClock clock(how);
  common::Status st = attempt();
  while (!st) {
    const auto pause = clock.Next(st.error());
    if (!pause) break;
    if (on_retry) on_retry(clock.attempt(), *pause, st.error());
    std::this_thread::sleep_for(*pause);
    st = attempt();
  }
  return st;
}

namespace {

struct RetriedJob {
  std::weak_ptr<DB> db;
  DB::FrameJob job;
  OnLockRetry on_retry;
  LockRetryClock clock;
};

void HandOffOnce(DB& db, const std::shared_ptr<RetriedJob>& r) {
  db.HandOff({.run = [r](Executor& tx) { return r->job.run(tx); },
              .done =
                  [r](const common::Status& st) {
                    if (!st) {
                      if (const auto pause = r->clock.Next(st.error())) {
                        if (auto db = r->db.lock()) {
                          if (r->on_retry) r->on_retry(r->clock.attempt(), *pause, st.error());
                          std::this_thread::sleep_for(*pause);
                          HandOffOnce(*db, r);
                          return;
                        }
                      }
                    }
                    if (r->job.done) r->job.done(st);
                  },
              .undo = r->job.undo,
              .bytes = r->job.bytes});
}

}  // namespace

void HandOffRetryingLocks(const DBPtr& db, DB::FrameJob job, OnLockRetry on_retry, const LockRetry& how) {
  auto r = std::make_shared<RetriedJob>(RetriedJob{db, std::move(job), std::move(on_retry), LockRetryClock(how)});
  HandOffOnce(*db, r);
}

}  // namespace sql
