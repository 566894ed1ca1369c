// Live capture on the loopback device of a network namespace of the test's own, with a local TCP server on
// port 8001 playing the game server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "common/zlib.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/log_capture.h"
#include "fixtures/run_command.h"

namespace {
using fixtures::Bytes;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_LIVE_CAPTURE_INNER";

TEST(LiveCapture, LoopbackInOwnNamespace) {
  if (std::getenv(kInnerEnv)) GTEST_SKIP() << "already inside the namespace";
  if (::geteuid() != 0) GTEST_SKIP() << "live capture needs root to make its own network namespace (unshare -n)";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto probe = fixtures::RunCommand("unshare -n true 2>&1");
  if (probe.status != 0) GTEST_SKIP() << "cannot make a network namespace here: " << probe.output;
  auto r = fixtures::RunCommand(std::string(kInnerEnv) + "=1 unshare -n " + fixtures::ShellQuote(self) +
                                " --gtest_filter=LiveCaptureInner.* 2>&1");
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
}

void SendAll(int fd, const Bytes& b) { ASSERT_TRUE(fixtures::SendAll(fd, b)); }

std::string BigJson() {
  std::string s = "[";
  for (int i = 0; i < 4000; ++i)
    s.append("[").append(std::to_string(i)).append(",\"m").append(std::to_string(i * 7919 % 10007)).append("\"],");
  s.back() = ']';
  return s;
}

TEST(LiveCaptureInner, Loopback) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  // Segments must fit the snap length, so the loopback MTU comes down from 64 KiB.
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);

  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> decoded;
  capture::DecodePool pool(
      [&](int64_t cmd, std::string payload, std::string dst) {
        std::lock_guard lock(mu);
        decoded.emplace_back(cmd, payload + "@" + std::string(capture::LocalAddress(dst)));
        return true;
      },
      2);
  capture::FrameHandler handler({}, &pool);
  capture::Intake intake(handler, {});
  fixtures::LogCapture log;

  auto handle = capture::openLiveCapture("lo");
  ASSERT_TRUE(handle) << handle.error().message();
  std::thread capture_thread([&] { (void)capture::captureSession(*handle, "lo", 8001, intake); });
  while (log.Count("[pcap] start capture device=lo") == 0) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(100ms);

  int server = fixtures::ListenLoopback(8001);
  ASSERT_GE(server, 0);
  auto [client, conn] = fixtures::ConnectClient(server, 8001);
  ASSERT_GE(conn, 0);

  const std::string big = BigJson();
  Bytes split = fixtures::MaskedFrame(700, "{\"split\":true}");
  // Garbage first (the capture "started inside a frame"), then frames, one of them across many segments and
  // one cut in two writes.
  SendAll(conn, fixtures::Concat({fixtures::Garbage(30), fixtures::MaskedFrame(103, "[[\"live\"]]")}));
  SendAll(conn, fixtures::ZlibFrame(92, big));
  SendAll(conn, Bytes(split.begin(), split.begin() + 9));
  std::this_thread::sleep_for(50ms);
  SendAll(conn, Bytes(split.begin() + 9, split.end()));
  SendAll(client, fixtures::MaskedFrame(4001, "{\"up\":1}"));

  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (decoded.size() >= 4) break;
    }
    std::this_thread::sleep_for(10ms);
  }
  pcap_breakloop(*handle);
  capture_thread.join();
  pcap_close(*handle);
  ::close(conn);
  ::close(client);
  ::close(server);
  pool.WaitIdle();

  std::sort(decoded.begin(), decoded.end());
  ASSERT_EQ(decoded.size(), 4u);
  EXPECT_EQ(decoded[0].first, 92);
  EXPECT_EQ(common::parseZlibData(decoded[0].second.substr(0, decoded[0].second.rfind('@'))), big);
  EXPECT_EQ(decoded[1], (std::pair<int64_t, std::string>{103, "[[\"live\"]]@127.0.0.1"}));
  EXPECT_EQ(decoded[2], (std::pair<int64_t, std::string>{700, "{\"split\":true}@127.0.0.1"}));
  EXPECT_EQ(decoded[3], (std::pair<int64_t, std::string>{4001, "{\"up\":1}@127.0.0.1"}));
  EXPECT_EQ(log.Count("[lo] [tcp-stream] resync protocol header conn=127.0.0.1:8001|127.0.0.1:"), 1u);
  EXPECT_TRUE(log.Count("[lo] [packet-reassembly] waiting cmd=92") >= 1u);
  EXPECT_EQ(log.Count("[lo] [packet-reassembly] complete cmd=92 total="), 1u);
}

}  // namespace
