#pragma once
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
  std::string seen_key = {};  // the de-duplication key the frame was marked under

  size_t Size() const { return payload.size() + frame.size(); }
};

// The command dispatch (ParseData); runs on a worker, one job at a time per worker. It answers false when the
// frame found no game database: its key is then forgotten, so a copy arriving after the main book is stored.
using DecodeCallback = std::function<bool(int64_t cmd_id, std::string payload, std::string dst_ip)>;
using ForgetKeyHook = std::function<void(const std::string& key)>;

constexpr size_t kDecodeQueueJobs = 4096;
constexpr size_t kDecodeQueueBytes = 256u << 20;

class DecodePool {
 public:
  // workers 0 picks one per core, at least two.
  DecodePool(DecodeCallback callback, size_t workers = 0, size_t max_jobs = kDecodeQueueJobs,
             size_t max_bytes = kDecodeQueueBytes);
  ~DecodePool();
  DecodePool(const DecodePool&) = delete;
  DecodePool& operator=(const DecodePool&) = delete;

  // Waits while the queue is full rather than dropping the frame; the kernel capture buffer absorbs bursts.
  void Submit(DecodeJob job);
  // Blocks until every submitted job has run.
  void WaitIdle();
  // Runs what is queued, then ends the workers. Later submissions are dropped.
  void Stop();
  // Called, under the pool's lock, with the key of each job the callback answered false for; empty: none.
  void SetForgetKey(ForgetKeyHook hook);

 private:
  void Work();

  DecodeCallback callback_;
  ForgetKeyHook forget_key_;
  size_t max_jobs_;
  size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable idle_;
  std::deque<DecodeJob> queue_;
  size_t queued_bytes_ = 0;
  size_t running_ = 0;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace capture
