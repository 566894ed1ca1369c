// Live capture on the loopback device of a network namespace of the test's own, with the packet queue made
// small and its handling thread held: the packets past the queue's bound are dropped and noted, throttled.
#include <gtest/gtest.h>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "config/config.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/log_capture.h"
#include "fixtures/netns.h"
#include "fixtures/temp_dir.h"
#include "fixtures/wait_until.h"

namespace {
using fixtures::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_LIVE_QUEUE_DROPS_INNER";

TEST(LiveCaptureQueue, InOwnNamespace) {
  fixtures::PassesInOwnNamespace(kInnerEnv, "LiveCaptureQueueInner.*");
}

// A burst far past a 1 MiB queue while the handling thread waits in the frame store: once the burst is over
// and the link stays quiet, the count of the drop notes held back is told while the session still runs.
TEST(LiveCaptureQueueInner, HeldBackDropNotesToldWhileTheSessionRuns) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  fixtures::ScopedEnv env;
  env.Set("CAPTURE_QUEUE_MB", "1");
  config::SetAppConfig(std::make_shared<const config::Config>(config::BuildConfigFromEnv()));
  fixtures::LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  capture::FrameHooks hooks;
  hooks.ingest_reassembled_frame = [&](int64_t, int64_t, const std::string&, const std::string&,
                                       std::span<const uint8_t>) {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return released; });
  };
  capture::FrameHandler handler(hooks, nullptr);
  capture::Intake intake(handler, {});
  auto handle = capture::openLiveCapture("lo");
  ASSERT_TRUE(handle) << handle.error().message();
  std::thread capture_thread([&] { (void)capture::captureSession(*handle, "lo", 8001, intake); });
  ASSERT_TRUE(WaitUntil([&] { return log.Count("[pcap] start capture device=lo") > 0; }, 5s));
  std::this_thread::sleep_for(100ms);

  fixtures::ReadingGameLink link(8001);
  ASSERT_GE(link.conn, 0);
  // One write per frame: about 3 MiB as thousands of packets.
  const fixtures::Bytes burst = fixtures::NumberedFrames(3000);
  for (size_t off = 0; off < burst.size(); off += 1000) {
    ASSERT_TRUE(fixtures::SendAll(link.conn, fixtures::Bytes(burst.begin() + off, burst.begin() + off + 1000)));
  }
  const std::string full = "[pcap] packet queue full, packet dropped device=lo queue_bytes_max=1048576 ";
  EXPECT_TRUE(WaitUntil([&] { return log.Count(full) == 5; }, 5s)) << log.Count(full);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();

  // The connection stays open and quiet: the session goes on, and the held-back count comes once the
  // throttle's interval has passed.
  const std::string held_back = "[pcap] held back notes device=lo kind=packet-queue-full count=";
  EXPECT_TRUE(WaitUntil([&] { return log.Count(held_back) == 1; }, 15s));
  EXPECT_EQ(log.Count(full), 5u) << "the rest of the burst held back";
  EXPECT_EQ(log.Count("[pcap] capture session stopped device=lo"), 0u);

  pcap_breakloop(*handle);
  capture_thread.join();
  pcap_close(*handle);
  EXPECT_EQ(log.Count(held_back), 1u) << "told once";
  config::SetAppConfig(nullptr);
}

}  // namespace
