#include "capture/binding_queue.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "capture/losses.h"
#include "capture/seen_set.h"
#include "common/log.h"

namespace capture {
// Shared by the frames a binding hands on; the last of them to go wakes the binding thread.
struct BindingQueue::Undecoded {
  explicit Undecoded(std::shared_ptr<Sync> s) : sync(std::move(s)) {}
  ~Undecoded() {
    { std::lock_guard lock(sync->mu); }
    sync->work_cv.notify_all();
  }
  Undecoded(const Undecoded&) = delete;
  Undecoded& operator=(const Undecoded&) = delete;
  std::shared_ptr<Sync> sync;
};

namespace {
constexpr auto kPoolFencePoll = std::chrono::milliseconds(2);
// A heap block's own bookkeeping, about glibc's.
constexpr size_t kHeapBlockOverhead = 16;

size_t StringHeap(size_t size) {
  std::string in_place;
  return size <= in_place.capacity() ? 0 : size + 1 + kHeapBlockOverhead;
}
}  // namespace

size_t HeldFrameCost(size_t payload_size, size_t dst_ip_size) {
  return 2 * sizeof(DecodeJob) + StringHeap(payload_size) + StringHeap(dst_ip_size);
}

BindingQueue::BindingQueue(BindMainBook bind, ReleaseHeld release, size_t max_held_bytes, PoolFence pool)
    : bind_(std::move(bind)), release_(std::move(release)), max_held_bytes_(max_held_bytes), pool_(std::move(pool)) {
  thread_ = std::thread([this] { Run(); });
}

BindingQueue::~BindingQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void BindingQueue::Enqueue(std::string payload, std::string src_ip, std::string dst_ip, std::string device) {
  auto job = std::make_shared<Job>();
  job->local_ip = std::string(LocalAddress(dst_ip));
  job->payload = std::move(payload);
  job->src_ip = std::move(src_ip);
  job->dst_ip = std::move(dst_ip);
  job->device = std::move(device);
  // Taken before the lock, so that the pool's locks are never taken under it.
  const uint64_t mark = pool_.fence && pool_.passed ? pool_.fence() : 0;
  {
    std::lock_guard lock(mu_);
    // The frames already in the pool were captured for the database bound before; a first binding has none.
    if (!seen_addresses_.insert(job->local_ip).second) job->pool_fence = mark;
    auto& latest = latest_[job->local_ip];
    job->before = std::move(latest);
    latest = job;
    queue_.push_back(std::move(job));
    pending_.fetch_add(1, std::memory_order_release);
  }
  work_cv_.notify_one();
}

bool BindingQueue::HoldBehind(std::string_view dst_ip, int64_t cmd_id, std::span<const uint8_t> payload) {
  if (pending_.load(std::memory_order_acquire) == 0) return false;
  const std::string_view local = LocalAddress(dst_ip);
  std::lock_guard lock(mu_);
  auto it = latest_.find(std::string(local));
  if (it == latest_.end()) return false;
  const size_t bytes = HeldFrameCost(payload.size(), dst_ip.size());
  if (held_bytes_ + bytes > max_held_bytes_) {
    NoteDropLocked(cmd_id, bytes);
    return true;
  }
  DecodeJob job;
  job.cmd_id = cmd_id;
  job.payload.assign(reinterpret_cast<const char*>(payload.data()), payload.size());
  job.dst_ip = std::string(dst_ip);
  it->second->held.push_back(std::move(job));
  it->second->held_bytes += bytes;
  held_bytes_ += bytes;
  return true;
}

void BindingQueue::NoteDropLocked(int64_t cmd_id, size_t bytes) {
  const int64_t dropped = dropped_.fetch_add(1, std::memory_order_relaxed) + 1;
  AddDroppedFrames(1);
  const TimePoint now = Clock::now();
  if (!drop_notes_.Pass(now)) return;
  const int64_t held_back = drop_notes_.TakeHeldBack(now);
  LOGF(
      "[pcap] frame dropped while its main book is bound: held bytes at their limit cmd={} bytes={} "
      "held_bytes={} dropped_frames={} notes_held_back={}",
      cmd_id, bytes, held_bytes_, dropped, held_back);
}

void BindingQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && !running_; });
}

std::deque<std::shared_ptr<BindingQueue::Job>>::iterator BindingQueue::NextReadyLocked() {
  return std::find_if(queue_.begin(), queue_.end(), [&](const std::shared_ptr<Job>& job) {
    if (job->before && !(job->before->released && job->before->undecoded.expired())) return false;
    return job->pool_fence == 0 || pool_.passed(job->pool_fence);
  });
}

void BindingQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    auto next = queue_.end();
    const auto ready = [&] {
      next = NextReadyLocked();
      return next != queue_.end() || (stopping_ && queue_.empty());
    };
    // The pool tells no one when it passes a mark: a binding waiting on one is looked at again shortly.
    while (!ready()) {
      if (queue_.empty()) {
        work_cv_.wait(lock);
      } else {
        work_cv_.wait_for(lock, kPoolFencePoll);
      }
    }
    if (next == queue_.end()) return;  // stopping and drained
    std::shared_ptr<Job> job = std::move(*next);
    queue_.erase(next);
    job->before.reset();
    running_ = true;
    lock.unlock();
    RunOne(job);
    lock.lock();
    running_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

void BindingQueue::RunOne(const std::shared_ptr<Job>& job) {
  // A failing binding costs its main book, never the frames behind it.
  try {
    bind_(job->payload, job->src_ip, job->dst_ip, job->device);
  } catch (const std::exception& e) {
    LOGF("[pcap] main-book binding failed cmd=3686 err={}", e.what());
  } catch (...) {
    LOGF("[pcap] main-book binding failed cmd=3686 with an unknown error");
  }
  // Made and let go outside the lock, which its end takes.
  const auto undecoded = std::make_shared<Undecoded>(sync_);
  std::vector<DecodeJob> held;
  {
    std::lock_guard lock(mu_);
    // From here on, new frames to the address go straight on unless another binding of it is queued.
    auto it = latest_.find(job->local_ip);
    if (it != latest_.end() && it->second == job) latest_.erase(it);
    held.swap(job->held);
    held_bytes_ -= job->held_bytes;
    job->held_bytes = 0;
    job->released = true;
    job->undecoded = undecoded;
    for (DecodeJob& frame : held) frame.on_done = undecoded;
    pending_.fetch_sub(1, std::memory_order_release);
    // Nothing held any more: the drops whose notes were held back are told, so a burst shorter than the
    // notes' interval still shows its totals.
    if (held_bytes_ == 0) {
      if (const int64_t n = drop_notes_.TakeHeldBack(Clock::now()); n > 0) {
        LOGF("[pcap] held back notes kind=held-behind-binding count={} dropped_frames={}", n,
             dropped_.load(std::memory_order_relaxed));
      }
    }
  }
  if (!held.empty() && release_) release_(held);
}

}  // namespace capture
