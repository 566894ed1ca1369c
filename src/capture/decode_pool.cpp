#include "capture/decode_pool.h"

#include <algorithm>
#include <array>
#include <exception>

#include "capture/losses.h"
#include "common/log.h"

namespace capture {
namespace {

// A fault in one frame's decoding costs that frame only.
bool RunJob(const DecodeCallback& callback, int64_t cmd_id, const std::string& payload, const std::string& dst) {
  try {
    if (callback) return callback(cmd_id, payload, dst);
  } catch (const std::exception& e) {
    LOGF("[decode] cmd={} failed: {}", cmd_id, e.what());
  } catch (...) {
    LOGF("[decode] cmd={} failed with an unknown error", cmd_id);
  }
  return true;
}

// A worker's texts give their memory back after a large frame.
constexpr size_t kMaxKeptScratch = 1u << 20;

}  // namespace

DecodePool::DecodePool(DecodeCallback callback, size_t workers, size_t max_jobs, size_t max_bytes)
    : callback_(std::move(callback)),
      max_jobs_(std::max<size_t>(max_jobs, 1)),
      max_bytes_(max_bytes),
      // A quarter of the bounds at most, so several batches fit and the workers run side by side.
      batch_jobs_(std::clamp<size_t>(max_jobs_ / 4, 1, kDecodeBatchJobs)),
      batch_bytes_(std::clamp<size_t>(max_bytes_ / 4, 1, kDecodeBatchBytes)),
      gathered_(NewBatch()) {
  if (workers == 0) workers = std::max(2u, std::thread::hardware_concurrency());
  spare_limit_ = workers + 2;
  workers_.reserve(workers);
  for (size_t i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  flusher_ = std::thread([this] { Flusher(); });
}

DecodePool::~DecodePool() { Stop(); }

void DecodePool::Submit(DecodeJob job, const std::shared_ptr<SeenSet>& seen) {
  const size_t size = job.Size();
  bool wake_flusher = false;
  {
    std::lock_guard lock(gather_mu_);
    if (BeginGatherLocked(size, job.cmd_id, seen) != Gather::kAdd) return;
    Batch::Entry entry;
    entry.cmd_id = job.cmd_id;
    entry.whole = static_cast<uint32_t>(gathered_->whole_jobs.size());
    gathered_->whole_jobs.push_back(std::move(job));
    gathered_->entries.push_back(entry);
    EndGatherLocked(size, &wake_flusher);
  }
  if (wake_flusher) gather_cv_.notify_one();
}

void DecodePool::Submit(std::span<const FrameCopy> frames, std::string_view dst_ip,
                        const std::shared_ptr<SeenSet>& seen) {
  bool wake_flusher = false;
  {
    std::lock_guard lock(gather_mu_);
    // The frames of one call share their address text, once per batch they land in.
    size_t dst = 0;
    bool dst_written = false;
    for (const FrameCopy& frame : frames) {
      const Gather gather = BeginGatherLocked(frame.payload.size(), frame.cmd_id, seen);
      if (gather == Gather::kStopped) return;
      if (gather == Gather::kFull) continue;
      std::string& bytes = gathered_->bytes;
      if (!dst_written || gathered_->entries.empty()) {
        dst = bytes.size();
        bytes.append(dst_ip);
        dst_written = true;
      }
      Batch::Entry entry;
      entry.cmd_id = frame.cmd_id;
      entry.dst = static_cast<uint32_t>(dst);
      entry.dst_len = static_cast<uint32_t>(dst_ip.size());
      entry.payload = static_cast<uint32_t>(bytes.size());
      entry.payload_len = static_cast<uint32_t>(frame.payload.size());
      bytes.append(reinterpret_cast<const char*>(frame.payload.data()), frame.payload.size());
      gathered_->entries.push_back(entry);
      EndGatherLocked(frame.payload.size(), &wake_flusher);
    }
  }
  if (wake_flusher) gather_cv_.notify_one();
}

DecodePool::Held DecodePool::HeldNow() const {
  // Released counts never pass submitted ones: read them first.
  const size_t released_jobs = released_jobs_;
  const size_t released_bytes = released_bytes_;
  return {submitted_jobs_ - released_jobs, submitted_bytes_ - released_bytes};
}

DecodePool::Gather DecodePool::BeginGatherLocked(size_t bytes, int64_t cmd_id, const std::shared_ptr<SeenSet>& seen) {
  if (gather_stopped_) return Gather::kStopped;
  if (!HasRoomLocked(bytes)) {
    NoteDropLocked(cmd_id, bytes);
    return Gather::kFull;
  }
  // A batch is checked against one set.
  if (gathered_->seen != seen) {
    if (!gathered_->entries.empty()) HandOverLocked();
    gathered_->seen = seen;
  }
  // The only writer: plain stores, no locked instruction per job.
  submitted_bytes_.store(submitted_bytes_.load(std::memory_order_relaxed) + bytes, std::memory_order_release);
  submitted_jobs_.store(submitted_jobs_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (gathered_->entries.empty()) gathered_since_ = std::chrono::steady_clock::now();
  return Gather::kAdd;
}

void DecodePool::EndGatherLocked(size_t bytes, bool* wake_flusher) {
  gathered_->payload_bytes += bytes;
  const size_t jobs = gathered_->entries.size();
  if (jobs >= batch_jobs_ || gathered_->payload_bytes >= batch_bytes_) {
    HandOverLocked();
  } else if (flusher_asleep_ && jobs == 1) {
    *wake_flusher = true;
  }
}

DecodePool::BatchPtr DecodePool::NewBatch() const {
  // Room for a whole batch from the start: growing it would copy what it holds.
  auto batch = std::make_shared<Batch>();
  batch->entries.reserve(batch_jobs_);
  batch->bytes.reserve(batch_bytes_ + (16u << 10));
  return batch;
}

void DecodePool::Batch::Clear() {
  entries.clear();
  bytes.clear();
  whole_jobs.clear();
  seen.reset();
  payload_bytes = 0;
}

bool DecodePool::HasRoomLocked(size_t bytes) {
  // An oversized job still goes in once the pool is empty.
  const auto fits = [&](const Held& held) {
    return held.jobs == 0 || (held.jobs < max_jobs_ && held.bytes + bytes <= max_bytes_);
  };
  // The counts read last overstate what is held: when they leave room, there is room.
  const Held guess{submitted_jobs_.load(std::memory_order_relaxed) - released_seen_.jobs,
                   submitted_bytes_.load(std::memory_order_relaxed) - released_seen_.bytes};
  if (fits(guess)) return true;
  released_seen_ = {released_jobs_, released_bytes_};
  if (fits(HeldNow())) return true;
  // What is gathered must run before room can come.
  if (!gathered_->entries.empty()) HandOverLocked();
  return false;
}

void DecodePool::NoteDropLocked(int64_t cmd_id, size_t bytes) {
  const int64_t frames = dropped_frames_.load(std::memory_order_relaxed) + 1;
  const int64_t total = dropped_bytes_.load(std::memory_order_relaxed) + static_cast<int64_t>(bytes);
  dropped_frames_.store(frames, std::memory_order_relaxed);
  dropped_bytes_.store(total, std::memory_order_relaxed);
  AddDroppedFrames(1);
  const TimePoint now = Clock::now();
  if (!drop_notes_.Pass(now)) {
    drops_untold_.store(true, std::memory_order_relaxed);
    return;
  }
  const Held held = HeldNow();
  LOGF(
      "[decode] pool full, frame dropped cmd={} bytes={} dropped_frames={} dropped_bytes={} held_jobs={} "
      "held_bytes={} notes_held_back={}",
      cmd_id, bytes, frames, total, held.jobs, held.bytes, drop_notes_.TakeHeldBack(now));
}

void DecodePool::TellHeldBackDrops() {
  std::lock_guard lock(gather_mu_);
  if (!drops_untold_.exchange(false, std::memory_order_relaxed)) return;
  if (const int64_t n = drop_notes_.TakeHeldBack(Clock::now()); n > 0) {
    LOGF("[decode] held back notes kind=pool-full count={} dropped_frames={} dropped_bytes={}", n,
         dropped_frames_.load(std::memory_order_relaxed), dropped_bytes_.load(std::memory_order_relaxed));
  }
}

void DecodePool::HandOverLocked() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    gathered_->number = ++handed_;
    queue_.push_back(std::move(gathered_));
    if (spare_.empty()) {
      gathered_ = NewBatch();
    } else {
      gathered_ = std::move(spare_.back());
      spare_.pop_back();
    }
    // A busy worker comes back for this batch; only slow jobs are worth a second one.
    if (idle_workers_ > wakes_sent_ && wakes_sent_ == 0 && (busy_workers_ == 0 || NeedHelpLocked())) {
      ++wakes_sent_;
      wake = true;
    }
  }
  if (wake) work_cv_.notify_one();
}

void DecodePool::WaitIdle() {
  {
    std::lock_guard lock(gather_mu_);
    if (!gathered_->entries.empty()) HandOverLocked();
  }
  std::unique_lock lock(mu_);
  ++waiters_;
  done_cv_.wait(lock, [&] { return HeldNow().jobs == 0; });
  --waiters_;
}

uint64_t DecodePool::Fence() {
  std::lock_guard lock(gather_mu_);
  if (!gathered_->entries.empty()) HandOverLocked();
  std::lock_guard queue_lock(mu_);
  return handed_;
}

void DecodePool::BatchRunLocked(uint64_t number) {
  uint64_t through = run_through_.load(std::memory_order_relaxed);
  if (number != through + 1) {
    run_ahead_.insert(number);
    return;
  }
  ++through;
  while (!run_ahead_.empty() && *run_ahead_.begin() == through + 1) {
    run_ahead_.erase(run_ahead_.begin());
    ++through;
  }
  run_through_.store(through, std::memory_order_release);
}

void DecodePool::Stop() {
  {
    std::lock_guard lock(gather_mu_);
    if (!gather_stopped_) {
      gather_stopped_ = true;
      if (!gathered_->entries.empty()) HandOverLocked();
    }
  }
  gather_cv_.notify_all();
  if (flusher_.joinable()) flusher_.join();
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  for (auto& t : workers_) {
    if (t.joinable()) t.join();
  }
  workers_.clear();
}

// Hands over a batch whose first job has waited long enough, so a lone frame is decoded without more traffic.
void DecodePool::Flusher() {
  std::unique_lock lock(gather_mu_);
  while (!gather_stopped_) {
    if (gathered_->entries.empty()) {
      flusher_asleep_ = true;
      gather_cv_.wait(lock);
      flusher_asleep_ = false;
      continue;
    }
    const auto due = gathered_since_ + kDecodeBatchWait;
    if (std::chrono::steady_clock::now() < due) {
      gather_cv_.wait_until(lock, due);
      continue;
    }
    HandOverLocked();
  }
}

DecodePool::Take DecodePool::TakeLocked(bool* wake) {
  Take take;
  take.batch = queue_.front();
  take.begin = front_taken_;
  take.end = std::min(take.batch->entries.size(), take.begin + (slow_jobs_ ? kDecodeTakeJobs : kDecodeQuickTakeJobs));
  front_taken_ = take.end;
  if (front_taken_ == take.batch->entries.size()) {
    queue_.pop_front();
    front_taken_ = 0;
  }
  if (!queue_.empty() && NeedHelpLocked() && idle_workers_ > wakes_sent_) {
    ++wakes_sent_;
    *wake = true;
  }
  return take;
}

bool DecodePool::NeedHelpLocked() const {
  if (slow_jobs_ || queue_.size() > 1) return true;
  return busy_workers_ > 0 && std::chrono::steady_clock::now() - last_take_started_ > kDecodeSlowTake;
}

void DecodePool::RecycleLocked(BatchPtr batch) {
  // Its buffers serve a later batch, unless one large frame blew them up. The last take of a batch to end
  // holds the only reference.
  if (batch.use_count() != 1 || spare_.size() >= spare_limit_ || batch->bytes.capacity() > 4 * kDecodeBatchBytes) {
    return;
  }
  batch->Clear();
  spare_.push_back(std::move(batch));
}

void DecodePool::Work() {
  Take take;
  Scratch scratch;
  bool slow = false;
  for (;;) {
    bool wake = false;
    std::chrono::steady_clock::time_point started;
    {
      std::unique_lock lock(mu_);
      if (take.batch) {
        --busy_workers_;
        slow_jobs_ = slow;
        // Takes end under this lock only: the last one of a batch holds the only reference.
        if (take.batch.use_count() == 1) BatchRunLocked(take.batch->number);
        RecycleLocked(std::move(take.batch));
      }
      while (queue_.empty() && !stopping_) {
        ++idle_workers_;
        work_cv_.wait(lock);
        --idle_workers_;
        if (wakes_sent_ > 0) --wakes_sent_;
      }
      if (queue_.empty()) return;  // stopping and drained
      take = TakeLocked(&wake);
      ++busy_workers_;
      started = std::chrono::steady_clock::now();
      last_take_started_ = started;
    }
    if (wake) work_cv_.notify_one();
    RunTake(take, scratch);
    slow = std::chrono::steady_clock::now() - started > kDecodeSlowTake;
  }
}

void DecodePool::RunTake(const Take& take, Scratch& scratch) {
  Batch& batch = *take.batch;
  const size_t n = take.end - take.begin;
  Held done{n, 0};
  // Whole jobs get their payload text first, so that every job is checked on the bytes it is decoded from.
  std::array<SeenSet::Pending, std::max(kDecodeTakeJobs, kDecodeQuickTakeJobs)> checks;
  for (size_t k = 0; k < n; ++k) {
    const Batch::Entry& entry = batch.entries[take.begin + k];
    std::string_view payload, dst;
    if (entry.whole != Batch::kNone) {
      DecodeJob& job = batch.whole_jobs[entry.whole];
      done.bytes += job.Size();
      if (!job.frame.empty() && job.payload_offset <= job.frame.size()) {
        job.payload.assign(job.frame.begin() + static_cast<std::ptrdiff_t>(job.payload_offset), job.frame.end());
        std::vector<uint8_t>().swap(job.frame);
      }
      payload = job.payload;
      dst = job.dst_ip;
    } else {
      done.bytes += entry.payload_len;
      payload = std::string_view(batch.bytes).substr(entry.payload, entry.payload_len);
      dst = std::string_view(batch.bytes).substr(entry.dst, entry.dst_len);
    }
    if (batch.seen) {
      checks[k] = SeenSet::Prepare(dst, entry.cmd_id,
                                   std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
    }
  }
  if (batch.seen) batch.seen->CheckAndMark(std::span(checks.data(), n));
  for (size_t k = 0; k < n; ++k) {
    const Batch::Entry& entry = batch.entries[take.begin + k];
    const bool duplicate = batch.seen && checks[k].seen;
    bool found = true;
    if (entry.whole != Batch::kNone) {
      DecodeJob& job = batch.whole_jobs[entry.whole];
      if (!duplicate) found = RunJob(callback_, job.cmd_id, job.payload, job.dst_ip);
      job = DecodeJob{};  // its payload goes before its bytes leave the bounds
    } else if (!duplicate) {
      scratch.payload.assign(batch.bytes, entry.payload, entry.payload_len);
      scratch.dst.assign(batch.bytes, entry.dst, entry.dst_len);
      found = RunJob(callback_, entry.cmd_id, scratch.payload, scratch.dst);
    }
    if (!found && batch.seen) batch.seen->Forget(checks[k].key);
  }
  if (scratch.payload.capacity() > kMaxKeptScratch) std::string().swap(scratch.payload);
  Release(done);
}

void DecodePool::Release(const Held& done) {
  released_bytes_ += done.bytes;
  released_jobs_ += done.jobs;
  if (drops_untold_.load(std::memory_order_relaxed) && HeldNow().jobs == 0) TellHeldBackDrops();
  // Either a waiter sees the new counts in its check, or this sees the waiter: both are sequentially consistent.
  if (waiters_ == 0) return;
  { std::lock_guard lock(mu_); }
  done_cv_.notify_all();
}

}  // namespace capture
