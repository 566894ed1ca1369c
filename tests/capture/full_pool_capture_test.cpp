// Live capture on the loopback device of a network namespace of the test's own while the decoding pool is held
// full by a store that does not answer: the capture goes on reading, the frames that find no room are dropped
// whole and counted, and the frames after them are decoded once there is room.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/log_capture.h"
#include "fixtures/netns.h"
#include "fixtures/wait_until.h"

namespace {
using fixtures::WaitUntil;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_FULL_POOL_CAPTURE_INNER";
constexpr size_t kPoolJobs = 8;
constexpr int kFrames = 300;

TEST(FullPoolCapture, InOwnNamespace) {
  fixtures::PassesInOwnNamespace(kInnerEnv, "FullPoolCaptureInner.*");
}

std::string Payload(int i) { return "[[" + std::to_string(i) + ",\"" + std::string(900, 'm') + "\"]]"; }

TEST(FullPoolCaptureInner, FramesPastTheBoundAreDroppedWholeAndLaterOnesDecoded) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  fixtures::LogCapture log;
  std::mutex mu;
  std::condition_variable cv;
  bool store_answers = false;
  std::vector<std::string> stored;
  // The store stand-in: every write waits until the test lets it answer.
  capture::DecodePool pool(
      [&](int64_t, const std::string& payload, const std::string&) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return store_answers; });
        stored.push_back(payload);
        return true;
      },
      1, kPoolJobs);
  capture::FrameHandler handler({}, &pool);
  capture::Intake intake(handler, {});
  auto handle = capture::openLiveCapture("lo");
  ASSERT_TRUE(handle) << handle.error().message();
  std::thread capture_thread([&] { (void)capture::captureSession(*handle, "lo", 8001, intake); });
  ASSERT_TRUE(WaitUntil([&] { return log.Count("[pcap] start capture device=lo") > 0; }, 5s));
  std::this_thread::sleep_for(100ms);

  int server = fixtures::ListenLoopback(8001);
  ASSERT_GE(server, 0);
  auto [client, conn] = fixtures::ConnectClient(server, 8001);
  ASSERT_GE(conn, 0);
  // The client reads what it is sent, as the game does, so the sender never waits on its window.
  std::thread reader([fd = client] {
    char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(fixtures::SendAll(conn, fixtures::MaskedFrame(103, Payload(i))));
  // Every frame past the pool's bound is read and dropped while the store still holds the first.
  EXPECT_TRUE(WaitUntil([&] { return pool.DroppedFrames() == kFrames - static_cast<int64_t>(kPoolJobs); }, 10s))
      << "dropped " << pool.DroppedFrames();
  EXPECT_GE(log.Count("[decode] pool full, frame dropped cmd=103 bytes="), 1u);

  {
    std::lock_guard lock(mu);
    store_answers = true;
  }
  cv.notify_all();
  pool.WaitIdle();
  for (int i = kFrames; i < kFrames + 5; ++i) ASSERT_TRUE(fixtures::SendAll(conn, fixtures::MaskedFrame(103, Payload(i))));
  EXPECT_TRUE(WaitUntil(
      [&] {
        std::lock_guard lock(mu);
        return stored.size() == kPoolJobs + 5;
      },
      10s));
  pcap_breakloop(*handle);
  ::shutdown(client, SHUT_RDWR);
  reader.join();
  ::close(conn);
  ::close(client);
  ::close(server);
  capture_thread.join();
  pcap_close(*handle);
  pool.WaitIdle();

  std::vector<std::string> want;
  for (int i = 0; i < static_cast<int>(kPoolJobs); ++i) want.push_back(Payload(i));
  for (int i = kFrames; i < kFrames + 5; ++i) want.push_back(Payload(i));
  std::sort(want.begin(), want.end());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, want) << "each stored frame whole, the first ones and those after the drops";
  EXPECT_EQ(pool.DroppedFrames(), kFrames - static_cast<int64_t>(kPoolJobs));
  EXPECT_EQ(log.Count("[pcap] packets lost before capture"), 0u);
  EXPECT_EQ(log.Count("[pcap] packet queue full"), 0u);
}

}  // namespace
