#include "capture/decode_pool.h"

#include <algorithm>
#include <exception>

#include "common/log.h"

namespace capture {

DecodePool::DecodePool(DecodeCallback callback, size_t workers, size_t max_jobs, size_t max_bytes)
    : callback_(std::move(callback)), max_jobs_(std::max<size_t>(max_jobs, 1)), max_bytes_(max_bytes) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
}

DecodePool::~DecodePool() { Stop(); }

void DecodePool::Submit(DecodeJob job) {
  std::unique_lock lock(mu_);
  // An oversized job still goes in once the queue is empty, so nothing waits forever.
  not_full_.wait(lock, [&] {
    return stopping_ || queue_.empty() || (queue_.size() < max_jobs_ && queued_bytes_ + job.Size() <= max_bytes_);
  });
  if (stopping_) return;
  queued_bytes_ += job.Size();
  queue_.push_back(std::move(job));
  not_empty_.notify_one();
}

void DecodePool::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return queue_.empty() && running_ == 0; });
}

void DecodePool::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_ && workers_.empty()) return;
    stopping_ = true;
  }
  not_empty_.notify_all();
  not_full_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

void DecodePool::SetForgetKey(ForgetKeyHook hook) {
  std::lock_guard lock(mu_);
  forget_key_ = std::move(hook);
}

void DecodePool::Work() {
  for (;;) {
    DecodeJob job;
    {
      std::unique_lock lock(mu_);
      not_empty_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping and drained
      job = std::move(queue_.front());
      queue_.pop_front();
      queued_bytes_ -= job.Size();
      ++running_;
    }
    not_full_.notify_one();
    bool stored = true;
    try {
      if (!job.frame.empty() && job.payload_offset <= job.frame.size()) {
        job.payload.assign(job.frame.begin() + static_cast<std::ptrdiff_t>(job.payload_offset), job.frame.end());
        std::vector<uint8_t>().swap(job.frame);
      }
      if (callback_) stored = callback_(job.cmd_id, std::move(job.payload), std::move(job.dst_ip));
    } catch (const std::exception& e) {
      LOGF("[decode] cmd={} failed: {}", job.cmd_id, e.what());
    } catch (...) {
      LOGF("[decode] cmd={} failed with an unknown error", job.cmd_id);
    }
    {
      std::lock_guard lock(mu_);
      if (!stored && forget_key_ && !job.seen_key.empty()) forget_key_(job.seen_key);
      --running_;
      if (queue_.empty() && running_ == 0) idle_.notify_all();
    }
  }
}

}  // namespace capture
