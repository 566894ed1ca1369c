#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/note_throttle.h"
#include "capture/seen_set.h"

// The decoding workers: a fixed pool fed through a bounded queue. Frames carry no order between them.
namespace capture {

struct DecodeJob {
  int64_t cmd_id = 0;
  std::string payload;  // unmasked text for type 5, still-compressed bytes for type 3
  std::string dst_ip;
  // A whole type-3 frame handed over as it is; the worker takes its payload from payload_offset on, so the
  // capture thread copies nothing.
  std::vector<uint8_t> frame;
  size_t payload_offset = 0;
  // Let go once the job has run or was dropped, so that whoever handed it on can wait for it.
  std::shared_ptr<void> on_done;

  size_t Size() const { return payload.size() + frame.size(); }
};

// A frame's payload still in the caller's buffer.
struct FrameCopy {
  int64_t cmd_id = 0;
  std::span<const uint8_t> payload;
};

// The command dispatch (ParseData); runs on a worker, one job at a time per worker. The texts live until it
// returns. It answers false when the frame found no game database: its key is then forgotten, so a copy
// arriving after the main book is stored.
using DecodeCallback = std::function<bool(int64_t cmd_id, const std::string& payload, const std::string& dst_ip)>;

// The bytes bound what waits; the job count only caps the bookkeeping, at frames of 1 KiB on average, so that
// a burst of mid-sized frames (battle lists of 1-2 KB) waits in memory up to the bytes. A frame past them is
// dropped whole and counted: a wait there would hold the capture thread while the kernel buffer overflows, and
// every packet lost there costs the frames around its hole.
constexpr size_t kDecodeQueueBytes = 256u << 20;
constexpr size_t kDecodeQueueJobs = kDecodeQueueBytes / 1024;
// Submitted jobs gather into a batch that goes to the workers under one lock and at most one wake-up, once it
// holds this many jobs or bytes, or once its first job has waited kDecodeBatchWait.
constexpr size_t kDecodeBatchJobs = 1024;
constexpr size_t kDecodeBatchBytes = 256u << 10;
constexpr auto kDecodeBatchWait = std::chrono::milliseconds(2);
// A worker takes this many jobs of a batch at a time. When they took longer than kDecodeSlowTake, it wakes
// another worker for the rest; quick jobs are left to the one worker awake, as every wake-up costs the
// capture thread its core for a moment. While takes are quick, a worker takes more at once: fewer holds of
// the pool's lock and of the seen set's per job.
constexpr size_t kDecodeTakeJobs = 16;
constexpr size_t kDecodeQuickTakeJobs = 64;
constexpr auto kDecodeSlowTake = std::chrono::microseconds(200);

class DecodePool {
 public:
  // workers 0 picks one per core, at least two. The bounds hold every job not yet run to its end: gathered,
  // queued and running.
  DecodePool(DecodeCallback callback, size_t workers = 0, size_t max_jobs = kDecodeQueueJobs,
             size_t max_bytes = kDecodeQueueBytes);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Never waits: a frame that finds the pool full is dropped and counted (DroppedFrames). With a seen set, the worker first checks the payload against it and drops a duplicate; a new payload whose
  // decoding found no game database is forgotten there again.
  void Submit(DecodeJob job, const std::shared_ptr<SeenSet>& seen = nullptr);
  // The same for frames whose bytes the caller keeps, all under one lock: their payloads are copied into the
  // batch's own buffer, which the workers give back for a later batch, so the capture thread allocates nothing.
  void Submit(std::span<const FrameCopy> frames, std::string_view dst_ip,
              const std::shared_ptr<SeenSet>& seen = nullptr);
  // Blocks until every submitted job has run.
  void WaitIdle();
  // A mark behind every job submitted so far (what is gathered is handed to the workers); Passed says once
  // each of them has run. Never waits.
  uint64_t Fence();
  bool Passed(uint64_t fence) const { return run_through_.load(std::memory_order_acquire) >= fence; }
  // Runs what is queued, then ends the workers. Later submissions are dropped.
  void Stop();
  // Frames dropped because the pool was full, and their bytes.
  int64_t DroppedFrames() const { return dropped_frames_.load(std::memory_order_relaxed); }
  int64_t DroppedBytes() const { return dropped_bytes_.load(std::memory_order_relaxed); }

 private:
  // Jobs whose bytes lie back to back in one buffer, or which were submitted whole.
  struct Batch {
    // Two to a cache line: the capture thread writes one per frame into memory a worker read last.
    struct Entry {
      int64_t cmd_id = 0;
      uint32_t payload = 0;  // offset into bytes; the key follows the payload
      uint32_t payload_len = 0;
      uint32_t dst = 0;
      uint32_t dst_len = 0;
      uint32_t whole = kNone;  // index into whole_jobs
    };
    static constexpr uint32_t kNone = static_cast<uint32_t>(-1);
    std::vector<Entry> entries;
    std::string bytes;
    std::vector<DecodeJob> whole_jobs;
    std::shared_ptr<SeenSet> seen;  // of every job in the batch; null: none is checked
    size_t payload_bytes = 0;
    uint64_t number = 0;  // batches are numbered as they are handed to the workers
    void Clear();
  };
  using BatchPtr = std::shared_ptr<Batch>;
  // Jobs [begin, end) of a batch, taken by one worker.
  struct Take {
    BatchPtr batch;
    size_t begin = 0;
    size_t end = 0;
  };
  struct Held {
    size_t jobs = 0;
    size_t bytes = 0;
  };
  Held HeldNow() const;
  BatchPtr NewBatch() const;

  void Work();
  void Flusher();
  enum class Gather { kAdd, kFull, kStopped };
  // Under gather_mu_: room for a job of that size, then the batch to add it to. A job that finds no room is
  // counted as dropped.
  Gather BeginGatherLocked(size_t bytes, int64_t cmd_id, const std::shared_ptr<SeenSet>& seen);
  void EndGatherLocked(size_t bytes, bool* wake_flusher);
  // Under gather_mu_: moves the gathered batch to the workers' queue.
  void HandOverLocked();
  // Under gather_mu_: whether a job of that size fits in the bounds now.
  bool HasRoomLocked(size_t bytes);
  void NoteDropLocked(int64_t cmd_id, size_t bytes);
  // Once the pool has run all it held, the drops whose notes were held back are told, with the totals: a
  // burst shorter than the notes' interval would otherwise leave only its first few lines.
  void TellHeldBackDrops();
  // Under mu_: the next jobs to run, with whether to wake another worker for the rest.
  Take TakeLocked(bool* wake);
  void RecycleLocked(BatchPtr batch);
  // Under mu_: a batch whose every job has run.
  void BatchRunLocked(uint64_t number);
  // A worker's texts, kept from job to job so that a job allocates nothing.
  struct Scratch {
    std::string payload;
    std::string dst;
  };
  // The jobs of a take are checked against the batch's seen set under one hold of its lock, then decoded; the
  // key of one that found nothing is forgotten.
  void RunTake(const Take& take, Scratch& scratch);
  // Under mu_: more work waits than one worker is seen to keep up with, or the take begun last is still
  // running past kDecodeSlowTake (a write waiting on a locked database must not keep other frames waiting).
  bool NeedHelpLocked() const;
  void Release(const Held& done);

  DecodeCallback callback_;
  size_t max_jobs_;
  size_t max_bytes_;
  size_t batch_jobs_;
  size_t batch_bytes_;

  // The submitters' side. Lock order: gather_mu_, then mu_.
  std::mutex gather_mu_;
  std::condition_variable gather_cv_;  // wakes the flusher
  BatchPtr gathered_;
  std::chrono::steady_clock::time_point gathered_since_{};
  bool flusher_asleep_ = false;
  bool gather_stopped_ = false;
  NoteThrottle drop_notes_;  // under gather_mu_
  std::atomic<bool> drops_untold_{false};  // drop_notes_ holds some back
  std::thread flusher_;

  // The workers' side.
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;  // room for submitters, idleness for WaitIdle
  std::deque<BatchPtr> queue_;
  size_t front_taken_ = 0;       // jobs of queue_.front() already taken
  std::vector<BatchPtr> spare_;  // run batches, emptied, kept for their buffers
  size_t spare_limit_ = 0;
  size_t idle_workers_ = 0;
  size_t busy_workers_ = 0;
  size_t wakes_sent_ = 0;   // notified workers that have not yet woken: no second wake-up for one batch
  bool slow_jobs_ = false;  // the last take ran longer than kDecodeSlowTake
  std::chrono::steady_clock::time_point last_take_started_{};
  bool stopping_ = false;
  std::vector<std::thread> workers_;
  // Batch numbers: the last handed over, every one up to run_through_ run, and those run ahead of it.
  uint64_t handed_ = 0;
  std::atomic<uint64_t> run_through_{0};
  std::set<uint64_t> run_ahead_;

  // Jobs and bytes submitted (written under gather_mu_ only) and run to their end (by the workers), on lines of
  // their own: a job costs the capture thread no locked instruction and no line shared with the workers.
  alignas(64) std::atomic<size_t> submitted_jobs_{0};
  std::atomic<size_t> submitted_bytes_{0};
  Held released_seen_;  // under gather_mu_: the released counts last read, behind the true ones
  alignas(64) std::atomic<size_t> released_jobs_{0};
  std::atomic<size_t> released_bytes_{0};
  std::atomic<size_t> waiters_{0};  // threads waiting on done_cv_
  std::atomic<int64_t> dropped_frames_{0};
  std::atomic<int64_t> dropped_bytes_{0};
};

}  // namespace capture
