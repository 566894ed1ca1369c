#include "capture/decode_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "capture/frame_handler.h"
#include "capture/stream.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/wait_until.h"

namespace {
using namespace std::chrono_literals;
using fixtures::Bytes;

// What the workers ran, and a way to wait for it without asking the pool.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int64_t, int> runs;  // by command
  std::map<int64_t, std::string> payloads;
  std::map<int64_t, std::string> dsts;

  capture::DecodeCallback Callback(std::chrono::microseconds slow_every_500th = {}) {
    return [this, slow_every_500th](int64_t cmd, std::string payload, std::string dst) {
      if (cmd % 500 == 0) std::this_thread::sleep_for(slow_every_500th);
      std::lock_guard lock(mu);
      ++runs[cmd];
      payloads[cmd] = std::move(payload);
      dsts[cmd] = std::move(dst);
      cv.notify_all();
      return true;
    };
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return runs.size();
  }
  // The timeout only keeps a broken pool from hanging the run.
  bool WaitFor(size_t jobs) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 60s, [&] { return runs.size() >= jobs; });
  }
};

// A callback held at its gate until the test opens it, counting the jobs it ran: a pool held full.
struct Gate {
  std::mutex mu;
  std::atomic<int> ran{0};
  Gate() { mu.lock(); }
  void Open() { mu.unlock(); }
  capture::DecodeCallback Callback() {
    return [this](int64_t, const std::string&, const std::string&) {
      std::lock_guard g(mu);
      ++ran;
      return true;
    };
  }
};

capture::DecodeJob WholeJob(int64_t cmd, std::string payload, std::string dst = "192.168.1.2:50000") {
  capture::DecodeJob job;
  job.cmd_id = cmd;
  job.payload = std::move(payload);
  job.dst_ip = std::move(dst);
  return job;
}

void SubmitCopied(capture::DecodePool& pool, int64_t cmd, const std::string& payload,
                  const std::string& dst = "192.168.1.2:50000") {
  capture::FrameCopy frame;
  frame.cmd_id = cmd;
  frame.payload = std::span(reinterpret_cast<const uint8_t*>(payload.data()), payload.size());
  pool.Submit(std::span<const capture::FrameCopy>(&frame, 1), dst);
}

// A frame that gathers alone, below every batch threshold, is still decoded: no later traffic, no WaitIdle.
TEST(DecodePool, LoneFrameRunsWithoutMoreTraffic) {
  for (const bool copied : {false, true}) {
    SCOPED_TRACE(copied ? "copied frame" : "whole job");
    Recorder rec;
    capture::DecodePool pool(rec.Callback(), 2);
    if (copied) {
      SubmitCopied(pool, 7, "lone");
    } else {
      pool.Submit(WholeJob(7, "lone"));
    }
    ASSERT_TRUE(rec.WaitFor(1));
    EXPECT_EQ(rec.payloads[7], "lone");
    EXPECT_EQ(rec.dsts[7], "192.168.1.2:50000");
    // And again after the pool went quiet: the flusher sleeps only while nothing is gathered.
    pool.WaitIdle();
    SubmitCopied(pool, 8, "second");
    ASSERT_TRUE(rec.WaitFor(2));
  }
}

// Several capture threads, packets of several frames each, whole jobs among them and some slow jobs: each
// job runs at most once, with its own payload and address, and WaitIdle returns only after the last.
TEST(DecodePool, EveryJobRunsOnceWithItsOwnBytes) {
  constexpr int kThreads = 4;
  constexpr int kPackets = 700;
  constexpr int kPerPacket = 5;
  Recorder rec;
  capture::DecodePool pool(rec.Callback(300us), 3, 512, 1u << 20);
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      const std::string dst = "192.168.1." + std::to_string(t) + ":5000" + std::to_string(t);
      std::vector<std::string> payloads(kPerPacket);
      std::vector<capture::FrameCopy> frames(kPerPacket);
      for (int p = 0; p < kPackets; ++p) {
        const int64_t base = (static_cast<int64_t>(t) * kPackets + p) * (kPerPacket + 1);
        for (int i = 0; i < kPerPacket; ++i) {
          // Sizes vary, so offsets into the shared buffer must be right to the byte.
          payloads[i] = std::to_string(base + i) + std::string(static_cast<size_t>((base + i) % 300), 'x');
          frames[i] = {base + i, std::span(reinterpret_cast<const uint8_t*>(payloads[i].data()), payloads[i].size())};
        }
        pool.Submit(frames, dst);
        pool.Submit(WholeJob(base + kPerPacket, "whole" + std::to_string(base + kPerPacket), dst));
      }
    });
  }
  for (auto& p : producers) p.join();
  pool.WaitIdle();
  const size_t total = static_cast<size_t>(kThreads) * kPackets * (kPerPacket + 1);
  std::lock_guard lock(rec.mu);
  // The bound of 512 jobs drops what finds it full; every frame either ran or was counted.
  ASSERT_EQ(rec.runs.size() + static_cast<size_t>(pool.DroppedFrames()), total);
  for (const auto& [cmd, n] : rec.runs) {
    ASSERT_EQ(n, 1) << cmd;
    const int64_t t = cmd / (int64_t{kPackets} * (kPerPacket + 1));
    ASSERT_EQ(rec.dsts[cmd], "192.168.1." + std::to_string(t) + ":5000" + std::to_string(t)) << cmd;
    const bool whole = cmd % (kPerPacket + 1) == kPerPacket;
    const std::string want =
        whole ? "whole" + std::to_string(cmd) : std::to_string(cmd) + std::string(static_cast<size_t>(cmd % 300), 'x');
    ASSERT_EQ(rec.payloads[cmd], want);
  }
}

// The bounds count what is gathered, queued and running. The submitter never waits: past them a frame is
// dropped whole and counted, and an oversized job still goes in once the pool is empty. Once there is room,
// later frames go in again.
TEST(DecodePool, BoundsHoldEveryJobNotYetRun) {
  struct Case {
    const char* name;
    size_t max_jobs;
    size_t max_bytes;
    size_t payload;
    bool copied;
    int fit;  // submissions taken while the worker is held
  };
  const Case cases[] = {
      {"bytes, whole jobs", 1000, 1000, 100, false, 10},
      {"bytes, copied frames", 1000, 1000, 100, true, 10},
      {"jobs, copied frames", 6, 1u << 20, 10, true, 6},
      {"oversized job", 1000, 10, 100, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate;
    capture::DecodePool pool(gate.Callback(), 1, c.max_jobs, c.max_bytes);
    std::atomic<int> submitted{0};
    const std::string payload(c.payload, 'p');
    auto submit = [&](int64_t cmd) {
      if (c.copied) {
        SubmitCopied(pool, cmd, payload);
      } else {
        pool.Submit(WholeJob(cmd, payload));
      }
      ++submitted;
    };
    std::thread producer([&] {
      for (int i = 0; i < 30; ++i) submit(i);
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(submitted.load(), 30) << "the submitter waited on a full pool";
    gate.Open();
    producer.join();
    pool.WaitIdle();
    EXPECT_EQ(gate.ran.load(), c.fit);
    EXPECT_EQ(pool.DroppedFrames(), 30 - c.fit);
    EXPECT_EQ(pool.DroppedBytes(), static_cast<int64_t>((30 - c.fit) * c.payload));
    submit(100);
    pool.WaitIdle();
    EXPECT_EQ(gate.ran.load(), c.fit + 1) << "a frame after the drops, once there is room";
  }
}

// A storing backlog behind a burst of battle lists (about 1 KB each) waits in memory up to the bytes bound:
// the job count does not bind first.
TEST(DecodePool, DefaultBoundsHoldABurstOfMidSizedFrames) {
  Gate gate;
  capture::DecodePool pool(gate.Callback(), 1);
  const std::string payload(1100, 'b');
  constexpr int kFrames = 80000;
  for (int i = 0; i < kFrames; ++i) SubmitCopied(pool, i, payload);
  EXPECT_EQ(pool.DroppedFrames(), 0);
  gate.Open();
  pool.WaitIdle();
  EXPECT_EQ(gate.ran.load(), kFrames);
}

// A burst of drops shorter than the notes' interval writes its first few lines only; the rest are told, with the
// totals, once the pool has run what it held, so the log shows every frame dropped.
TEST(DecodePool, DropsHeldBackAreToldOnceThePoolHasRun) {
  fixtures::LogCapture log;  // this run's lines only: the process's log holds an earlier run's too
  Gate gate;
  capture::DecodePool pool(gate.Callback(), 1, 4, 1u << 20);
  const std::string payload(37, 'q');
  for (int i = 0; i < 40; ++i) SubmitCopied(pool, i, payload);
  ASSERT_EQ(pool.DroppedFrames(), 36);
  EXPECT_EQ(log.Count("dropped_frames=36 dropped_bytes=1332"), 0u);
  gate.Open();
  pool.WaitIdle();
  // The worker tells them after its last release, which WaitIdle may see first.
  for (int i = 0; i < 200 && log.Count("dropped_frames=36 dropped_bytes=1332") == 0; ++i) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(log.Has("[decode] held back notes kind=pool-full count=31 dropped_frames=36 dropped_bytes=1332"));
}

// A frame whose store waits (a database locked by another writer) keeps only its own worker: a frame handed
// over after it is run by another, though no take has yet been seen to be slow.
// Decoding where command 1 waits until the test lets it go and any other runs at once.
struct FirstJobWaits {
  std::mutex mu;
  std::condition_variable cv;
  bool first_running = false, let_go = false, second_ran = false;

  capture::DecodeCallback Callback() {
    return [this](int64_t cmd, const std::string&, const std::string&) {
      std::unique_lock lock(mu);
      if (cmd == 1) {
        first_running = true;
        cv.notify_all();
        cv.wait_for(lock, 5s, [&] { return let_go; });
      } else {
        second_ran = true;
        cv.notify_all();
      }
      return true;
    };
  }
  bool Wait(bool& flag, std::chrono::milliseconds within) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, within, [&] { return flag; });
  }
  void LetGo() {
    {
      std::lock_guard lock(mu);
      let_go = true;
    }
    cv.notify_all();
  }
};

TEST(DecodePool, AJobThatWaitsKeepsOnlyItsOwnWorker) {
  FirstJobWaits jobs;
  capture::DecodePool pool(jobs.Callback(), 2);
  pool.Submit(WholeJob(1, "waits"));
  ASSERT_TRUE(jobs.Wait(jobs.first_running, 5s));
  std::this_thread::sleep_for(5ms);
  pool.Submit(WholeJob(2, "other"));
  EXPECT_TRUE(jobs.Wait(jobs.second_ran, 1s)) << "the second frame waited for the first";
  jobs.LetGo();
  pool.WaitIdle();
}

// A mark is passed once every job before it has run, not once the last batch before it has: batches end out
// of order when one job waits.
TEST(DecodePool, AMarkIsPassedOnceEveryJobBeforeItHasRun) {
  FirstJobWaits jobs;
  capture::DecodePool pool(jobs.Callback(), 2);
  EXPECT_TRUE(pool.Passed(pool.Fence())) << "nothing submitted yet";
  pool.Submit(WholeJob(1, "waits"));
  const uint64_t first = pool.Fence();
  ASSERT_TRUE(jobs.Wait(jobs.first_running, 5s));
  std::this_thread::sleep_for(5ms);  // the first job is seen to be slow: another worker takes the next
  pool.Submit(WholeJob(2, "other"));
  const uint64_t second = pool.Fence();
  ASSERT_TRUE(jobs.Wait(jobs.second_ran, 1s));
  std::this_thread::sleep_for(20ms);  // the second batch's end is counted after its job returned
  EXPECT_FALSE(pool.Passed(first));
  EXPECT_FALSE(pool.Passed(second)) << "passed while a job before the mark still runs";
  jobs.LetGo();
  pool.WaitIdle();
  EXPECT_TRUE(fixtures::WaitUntil([&] { return pool.Passed(first) && pool.Passed(second); }, 2000ms));
}

TEST(DecodePool, StopRunsWhatIsGatheredThenDropsLaterJobs) {
  Recorder rec;
  capture::DecodePool pool(rec.Callback(), 1);
  for (int i = 1; i <= 5; ++i) SubmitCopied(pool, i, "x");
  pool.Submit(WholeJob(6, "y"));
  pool.Stop();
  EXPECT_EQ(rec.Count(), 6u);
  pool.Submit(WholeJob(7, "late"));
  SubmitCopied(pool, 8, "late");
  pool.WaitIdle();
  EXPECT_EQ(rec.Count(), 6u);
}

// Frames cut from a packet go over as copies; one that found no game database has its key forgotten there too.
TEST(DecodePool, CopiedFrameThatFoundNoDatabaseForgetsItsKey) {
  std::atomic<int> runs{0};
  std::atomic<bool> found{false};
  capture::DecodePool pool(
      [&](int64_t, const std::string&, const std::string&) {
        ++runs;
        return found.load();
      },
      2);
  capture::FrameHandler handler({}, &pool);
  Bytes packet = fixtures::MaskedFrame(103, "[[1]]");
  const Bytes t3 = fixtures::ZlibFrame(104, "[[2]]");
  packet.insert(packet.end(), t3.begin(), t3.end());
  auto feed = [&] {
    capture::ConnState s;
    s.StreamBuf.Append(packet);
    capture::FrameBatch batch;
    capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(1s), batch);
    ASSERT_EQ(batch.frames.size(), 2u);
    handler.handleProtocolFrames(batch, "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
    pool.WaitIdle();
  };
  feed();
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(handler.SeenCount(), 0u);
  found = true;
  feed();
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(handler.SeenCount(), 2u);
  feed();
  EXPECT_EQ(runs.load(), 4) << "stored frames stay duplicates";
}

}  // namespace

namespace {

// The workers check the frames they are handed: copies of one frame from several capture threads are decoded
// once however the takes fall, while jobs submitted without a seen set, even in the same batches, are not checked.
TEST(DecodePool, WorkersDecodeEachFrameOnceAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kFrames = 300;
  Recorder rec;
  capture::DecodePool pool(rec.Callback(), 3);
  capture::FrameHandler handler({}, &pool);
  std::vector<std::thread> producers;
  producers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&, t] {
      for (int i = 0; i < kFrames; ++i) {
        const std::string text = std::to_string(i).insert(0, 1, '[').append(1, ']');
        capture::ConnState s;
        s.StreamBuf.Append(
            fixtures::Concat({fixtures::MaskedFrame(1000 + i, text), fixtures::ZlibFrame(20000 + i, text)}));
        capture::FrameBatch batch;
        capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(1s), batch);
        handler.handleProtocolFrames(batch, "10.0.0.1:8001", "192.168.1.2:5000" + std::to_string(t), "eth0");
        if (i % 50 == 0) SubmitCopied(pool, 9000 + t, "unchecked");
      }
    });
  }
  for (auto& p : producers) p.join();
  pool.WaitIdle();
  std::lock_guard lock(rec.mu);
  ASSERT_EQ(rec.runs.size(), 2u * kFrames + kThreads);
  for (const auto& [cmd, n] : rec.runs) {
    if (cmd >= 9000 && cmd < 20000) {
      EXPECT_EQ(n, kFrames / 50) << cmd;
    } else {
      ASSERT_EQ(n, 1) << cmd;
    }
  }
  EXPECT_EQ(rec.payloads[1007], "[7]");
  EXPECT_EQ(handler.SeenCount(), 2u * kFrames);
}

}  // namespace
