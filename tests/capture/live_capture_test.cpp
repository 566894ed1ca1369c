// Live capture on the loopback device of a network namespace of the test's own, with a local TCP server on
// port 8001 playing the game server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "capture/capture_loop.h"
#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "capture/losses.h"
#include "common/zlib.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/log_capture.h"
#include "fixtures/netns.h"
#include "fixtures/pcap_writer.h"
#include "fixtures/raw_sender.h"
#include "fixtures/run_command.h"

namespace {
using fixtures::Bytes;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_LIVE_CAPTURE_INNER";

// Runs one inner test in a network namespace of its own.
void RunInOwnNamespace(const std::string& inner) {
  fixtures::PassesInOwnNamespace(kInnerEnv, "LiveCaptureInner." + inner);
}

TEST(LiveCapture, LoopbackInOwnNamespace) { RunInOwnNamespace("Loopback"); }
TEST(LiveCapture, ReusedClientPortInOwnNamespace) { RunInOwnNamespace("ReusedClientPort"); }
TEST(LiveCapture, InjectedSegmentsWithHoleInOwnNamespace) { RunInOwnNamespace("InjectedSegmentsWithHole"); }
TEST(LiveCapture, HolesWithoutLaterDataInOwnNamespace) { RunInOwnNamespace("HolesWithoutLaterData"); }
TEST(LiveCapture, SequenceWrapInOwnNamespace) { RunInOwnNamespace("SequenceWrap"); }
TEST(LiveCapture, ManyHolesThrottledInOwnNamespace) { RunInOwnNamespace("ManyHolesThrottled"); }
TEST(LiveCapture, IPv4LengthZeroInOwnNamespace) { RunInOwnNamespace("IPv4LengthZero"); }
TEST(LiveCapture, KernelDropsLoggedInOwnNamespace) { RunInOwnNamespace("KernelDropsLogged"); }
TEST(LiveCapture, BurstDropsLoggedAfterTrafficStopsInOwnNamespace) {
  RunInOwnNamespace("BurstDropsLoggedAfterTrafficStops");
}

// A capture of lo on its own thread, feeding an intake whose decoded frames are collected.
struct LiveSession {
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> decoded;  // command, payload@local address
  capture::DecodePool pool{[this](int64_t cmd, std::string payload, std::string dst) {
                             std::lock_guard lock(mu);
                             decoded.emplace_back(cmd, payload + "@" + std::string(capture::LocalAddress(dst)));
                             return true;
                           },
                           2};
  capture::FrameHandler handler{{}, &pool};
  capture::Intake intake{handler, {}};
  fixtures::LogCapture log;
  pcap_t* handle = nullptr;
  std::thread capture_thread;

  // Segments must fit the snap length, so the loopback MTU comes down from 64 KiB.
  bool Start() {
    if (std::system("ip link set lo mtu 1500 && ip link set lo up") != 0) return false;
    auto h = capture::openLiveCapture("lo");
    if (!h) return false;
    handle = *h;
    capture_thread = std::thread([this] { (void)capture::captureSession(handle, "lo", 8001, intake); });
    while (log.Count("[pcap] start capture device=lo") == 0) std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(100ms);
    return true;
  }
  void WaitFor(size_t frames) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu);
        if (decoded.size() >= frames) return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  // Stops the capture and gives the frames in order.
  std::vector<std::pair<int64_t, std::string>> Stop() {
    pcap_breakloop(handle);
    capture_thread.join();
    pcap_close(handle);
    pool.WaitIdle();
    std::lock_guard lock(mu);
    auto d = decoded;
    std::sort(d.begin(), d.end());
    return d;
  }
};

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
  LiveSession live;
  ASSERT_TRUE(live.Start());
  auto& log = live.log;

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

  live.WaitFor(4);
  ::close(conn);
  ::close(client);
  ::close(server);
  auto decoded = live.Stop();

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

// A client socket bound to a fixed port, connected to the server on 8001; the server's side is returned too.
std::pair<int, int> ConnectFromPort(int server, uint16_t port) {
  int client = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(client, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in local = fixtures::LoopbackAddr(port);
  sockaddr_in addr = fixtures::LoopbackAddr(8001);
  if (::bind(client, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(client);
    return {-1, -1};
  }
  return {client, ::accept(server, nullptr, nullptr)};
}

// Closes with a reset, so the port is free again at once (no TIME_WAIT).
void Abort(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd);
}

TEST(LiveCaptureInner, ReusedClientPort) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  int server = fixtures::ListenLoopback(8001);
  ASSERT_GE(server, 0);
  // Two game connections one after the other from the same client port, each with member lists down and a
  // frame up.
  for (int round = 0; round < 2; ++round) {
    auto [client, conn] = ConnectFromPort(server, 40123);
    ASSERT_GE(conn, 0) << round;
    for (int i = 0; i < 3; ++i) {
      SendAll(conn, fixtures::MaskedFrame(103, "[[\"r" + std::to_string(round) + "m" + std::to_string(i) + "\"]]"));
    }
    SendAll(client, fixtures::MaskedFrame(4001, "{\"up\":" + std::to_string(round) + "}"));
    live.WaitFor(static_cast<size_t>(4 * (round + 1)));
    Abort(client);
    ::close(conn);
  }
  ::close(server);
  auto decoded = live.Stop();
  ASSERT_EQ(decoded.size(), 8u);
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 3; ++i) {
      const std::string payload = "[[\"r" + std::to_string(round) + "m" + std::to_string(i) + "\"]]@127.0.0.1";
      EXPECT_EQ(std::count(decoded.begin(), decoded.end(), std::pair<int64_t, std::string>{103, payload}), 1)
          << payload;
    }
  }
  EXPECT_EQ(live.log.Count("[lo] [tcp-stream] new connection restarts stream conn=127.0.0.1:8001|127.0.0.1:40123"), 1u);
  EXPECT_EQ(live.log.Count("[lo] [tcp-stream] new connection restarts stream conn=127.0.0.1:40123|127.0.0.1:8001"), 1u);
}

using fixtures::RawSender;

std::vector<int64_t> Commands(const std::vector<std::pair<int64_t, std::string>>& decoded) {
  std::vector<int64_t> cmds;
  cmds.reserve(decoded.size());
  for (const auto& d : decoded) cmds.push_back(d.first);
  return cmds;
}

TEST(LiveCaptureInner, InjectedSegmentsWithHole) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  RawSender raw;
  ASSERT_TRUE(raw.ok());
  // 100 frames of 1000 bytes in 300-byte segments; the segment inside frame 7005 is never sent.
  const Bytes stream = fixtures::NumberedFrames(100, 7000);
  const fixtures::Segment base{"10.0.0.1", 8001, "10.0.0.2", 40000, 0xFFFF0000u, {}};
  for (const auto& seg : fixtures::Segments(base, stream, 300)) {
    if (seg.seq == base.seq + 5100) continue;
    ASSERT_NO_FATAL_FAILURE(raw.Send(seg));
  }
  live.WaitFor(99);
  auto decoded = live.Stop();
  std::vector<int64_t> expected;
  for (int64_t cmd = 7000; cmd < 7100; ++cmd) {
    if (cmd != 7005) expected.push_back(cmd);
  }
  EXPECT_EQ(Commands(decoded), expected);
  EXPECT_EQ(live.log.Count("[lo] [tcp-stream] skip missing segment conn=10.0.0.1:8001|10.0.0.2:40000"), 1u);
}

// The frames of 1000 bytes, numbered from first_cmd, that none of the missing segments touches.
std::vector<int64_t> UntouchedFrames(size_t frames, uint32_t first_cmd, const std::vector<size_t>& missing,
                                     size_t mss) {
  std::vector<int64_t> cmds;
  for (size_t f = 0; f < frames; ++f) {
    const bool touched = std::any_of(missing.begin(), missing.end(),
                                     [&](size_t i) { return f * 1000 < (i + 1) * mss && i * mss < (f + 1) * 1000; });
    if (!touched) cmds.push_back(first_cmd + static_cast<int64_t>(f));
  }
  return cmds;
}

// Holes in the last burst of a connection, and then nothing more, or only the sender's FIN: the timer gives
// the holes up (the FIN after a short grace) and every frame that no hole touched is stored, with no later packet.
TEST(LiveCaptureInner, HolesWithoutLaterData) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  RawSender raw;
  ASSERT_TRUE(raw.ok());
  constexpr size_t kMss = 1400;
  constexpr size_t kFrames = 25;
  const struct {
    const char* name;
    std::vector<size_t> missing;  // segments never sent
    bool fin;
  } cases[] = {
      {"a hole, 20 frames, silence", {2}, false}, {"a hole, 20 frames, FIN", {2}, true}, {"two holes", {3, 6}, false},
      {"three holes", {2, 5, 8}, false},          {"three holes, FIN", {3, 6, 9}, true},
  };
  std::vector<int64_t> expected;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const auto& c = cases[n];
    const uint32_t first_cmd = 7000 + static_cast<uint32_t>(n) * 100;
    const Bytes stream = fixtures::NumberedFrames(kFrames, first_cmd);
    const fixtures::Segment base{"10.0.0.1", 8001, "10.0.0.2", static_cast<uint16_t>(40001 + n), 5000, {}};
    const auto segs = fixtures::Segments(base, stream, kMss);
    for (size_t i = 0; i < segs.size(); ++i) {
      if (std::find(c.missing.begin(), c.missing.end(), i) == c.missing.end()) {
        ASSERT_NO_FATAL_FAILURE(raw.Send(segs[i]));
      }
    }
    if (c.fin) {
      fixtures::Segment fin = base;
      fin.seq = base.seq + static_cast<uint32_t>(stream.size());
      fin.flags = 0x11;
      ASSERT_NO_FATAL_FAILURE(raw.Send(fin));
    }
    for (int64_t cmd : UntouchedFrames(kFrames, first_cmd, c.missing, kMss)) expected.push_back(cmd);
  }
  live.WaitFor(expected.size());
  auto decoded = live.Stop();
  EXPECT_EQ(Commands(decoded), expected);
  for (size_t n = 0; n < std::size(cases); ++n) {
    const std::string conn =
        "[lo] [tcp-stream] skip missing segment conn=10.0.0.1:8001|10.0.0.2:" + std::to_string(40001 + n) + " ";
    EXPECT_EQ(live.log.Count(conn), cases[n].missing.size()) << cases[n].name;
    const std::string reason = cases[n].fin ? " reason=fin" : " reason=held-too-long";
    for (const auto& line : live.log.Matching(conn)) EXPECT_NE(line.find(reason), std::string::npos) << line;
  }
}

// Streams whose sequence numbers pass 2^32 in the middle of the burst, each on a client port of its own, with
// a loss, a late copy or a reordering the capture must undo: every frame that no hole broke is stored.
TEST(LiveCaptureInner, SequenceWrap) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  RawSender raw;
  ASSERT_TRUE(raw.ok());
  constexpr size_t kMss = 1400;
  constexpr size_t kFrames = 400;
  constexpr uint8_t kFinPshAck = 0x19;
  struct Wire {
    RawSender& raw;
    std::vector<fixtures::Segment> segs;
    size_t wrap;  // the segment in which the sequence numbers pass 2^32
    size_t last() const { return segs.size() - 1; }
    void Send(size_t i, uint8_t flags = fixtures::kTcpPshAck) {
      fixtures::Segment seg = segs[i];
      seg.flags = flags;
      raw.Send(seg);
    }
    void SendRange(size_t from, size_t to) {
      for (size_t i = from; i < to; ++i) Send(i);
    }
  };
  const struct {
    const char* name;
    std::function<void(Wire&)> play;
    std::vector<size_t> missing_before_wrap;  // segments never sent, counted back from the wrap
  } cases[] = {
      {"clean burst", [](Wire& w) { w.SendRange(0, w.segs.size()); }, {}},
      {"a hole 30 segments before the wrap",
       [](Wire& w) {
         w.SendRange(0, w.wrap - 30);
         w.SendRange(w.wrap - 29, w.segs.size());
       },
       {30}},
      {"a late copy of a segment from before the wrap, then a pause",
       [](Wire& w) {
         w.SendRange(0, w.wrap + 20);
         w.Send(w.wrap - 2);
         std::this_thread::sleep_for(3s);
         w.SendRange(w.wrap + 20, w.segs.size());
       },
       {}},
      {"the FIN on the last segment one packet early",
       [](Wire& w) {
         w.SendRange(0, w.last() - 1);
         w.Send(w.last(), kFinPshAck);
         w.Send(w.last() - 1);
       },
       {}},
      {"a retransmission after 200 further segments",
       [](Wire& w) {
         w.SendRange(0, 40);
         w.SendRange(41, 241);
         w.Send(40);
         w.SendRange(241, w.segs.size());
       },
       {}},
  };
  std::vector<int64_t> expected;
  for (size_t n = 0; n < std::size(cases); ++n) {
    const uint32_t first_cmd = 10000 + static_cast<uint32_t>(n) * 1000;
    const Bytes stream = fixtures::NumberedFrames(kFrames, first_cmd);
    const uint32_t isn = 0u - static_cast<uint32_t>(stream.size() / 2);
    const fixtures::Segment base{"10.0.0.1", 8001, "10.0.0.2", static_cast<uint16_t>(41001 + n), isn, {}};
    Wire w{raw, fixtures::Segments(base, stream, kMss), stream.size() / 2 / kMss};
    ASSERT_NO_FATAL_FAILURE(cases[n].play(w)) << cases[n].name;
    std::vector<size_t> missing;
    missing.reserve(cases[n].missing_before_wrap.size());
    for (size_t back : cases[n].missing_before_wrap) missing.push_back(w.wrap - back);
    for (int64_t cmd : UntouchedFrames(kFrames, first_cmd, missing, kMss)) expected.push_back(cmd);
  }
  // A client port used again while the old connection holds segments behind a hole: they are stored, and so is
  // the new connection.
  {
    const Bytes old_stream = fixtures::NumberedFrames(kFrames, 16000);
    const fixtures::Segment old_base{"10.0.0.1", 8001, "10.0.0.2", 41100, 0u - 200000u, {}};
    const auto old_segs = fixtures::Segments(old_base, old_stream, kMss);
    for (size_t i = 0; i < old_segs.size(); ++i) {
      if (i != 100) {
        ASSERT_NO_FATAL_FAILURE(raw.Send(old_segs[i]));
      }
    }
    fixtures::Segment syn = old_base;
    syn.seq = 0x12345678u;
    syn.flags = fixtures::kTcpSyn;
    ASSERT_NO_FATAL_FAILURE(raw.Send(syn));
    const Bytes new_stream = fixtures::NumberedFrames(50, 17000);
    fixtures::Segment new_base = old_base;
    new_base.seq = syn.seq + 1;
    for (const auto& seg : fixtures::Segments(new_base, new_stream, kMss)) ASSERT_NO_FATAL_FAILURE(raw.Send(seg));
    for (int64_t cmd : UntouchedFrames(kFrames, 16000, {100}, kMss)) expected.push_back(cmd);
    for (int64_t cmd : UntouchedFrames(50, 17000, {}, kMss)) expected.push_back(cmd);
  }
  live.WaitFor(expected.size());
  auto decoded = live.Stop();
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Commands(decoded), expected);
  const auto& log = live.log;
  EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment conn=10.0.0.1:8001|10.0.0.2:41002 "), 1u);
  EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment conn=10.0.0.1:8001|10.0.0.2:41100 "), 1u);
  EXPECT_EQ(log.Count("[lo] [tcp-stream] skip missing segment"), 2u);
  EXPECT_EQ(log.Count(" reason=syn"), 1u);
  EXPECT_EQ(log.Count("drop overflow"), 0u);
  EXPECT_EQ(log.Count("re-anchor"), 0u);
  EXPECT_EQ(log.Count("[lo] [tcp-stream] new connection restarts stream conn=10.0.0.1:8001|10.0.0.2:41100"), 1u);
}

// The sum of the count= fields of the lines that contain the fragment.
int64_t SumOfCounts(const fixtures::LogCapture& log, const std::string& fragment) {
  int64_t sum = 0;
  for (const auto& line : log.Matching(fragment)) sum += std::stoll(line.substr(line.rfind("count=") + 6));
  return sum;
}

// 500 holes in one burst of member-list frames, whose held segments are always noted: the log keeps a handful
// of out-of-order and skip lines and says how many it held back.
TEST(LiveCaptureInner, ManyHolesThrottled) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  RawSender raw;
  ASSERT_TRUE(raw.ok());
  const Bytes stream = fixtures::FramesOfCommand(103, 1500);
  const fixtures::Segment base{"10.0.0.1", 8001, "10.0.0.2", 40000, 1, {}};
  const auto segs = fixtures::Segments(base, stream, 300);
  size_t holes = 0;
  for (size_t i = 0; i < segs.size(); ++i) {
    if (i % 4 == 2 && holes < 500) {
      ++holes;
      continue;
    }
    ASSERT_NO_FATAL_FAILURE(raw.Send(segs[i]));
  }
  const std::string skip_held_back = "[lo] [tcp-stream] held back notes conn=10.0.0.1:8001|10.0.0.2:40000 kind=skip ";
  for (int i = 0; i < 1500 && live.log.Count(skip_held_back) == 0; ++i) std::this_thread::sleep_for(10ms);
  auto decoded = live.Stop();
  const size_t out_of_order = live.log.Count("[lo] [tcp-stream] buffer out-of-order segment conn=");
  const size_t skips = live.log.Count("[lo] [tcp-stream] skip missing segment conn=");
  EXPECT_GE(out_of_order, 5u);
  EXPECT_LE(out_of_order, 12u);
  EXPECT_GE(skips, 5u);
  EXPECT_LE(skips, 12u);
  EXPECT_EQ(static_cast<int64_t>(skips) + SumOfCounts(live.log, skip_held_back), 500);
  EXPECT_GT(SumOfCounts(live.log,
                        "[lo] [tcp-stream] held back notes conn=10.0.0.1:8001|10.0.0.2:40000 "
                        "kind=out-of-order "),
            1000);
  EXPECT_GT(decoded.size(), 800u);
}

// An IPv4 packet whose length field is 0, as large offload packets carry, is read by what was captured.
TEST(LiveCaptureInner, IPv4LengthZero) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  RawSender raw;
  ASSERT_TRUE(raw.ok());
  const fixtures::Segment seg{"10.0.0.1", 8001, "10.0.0.2", 40000, 1, fixtures::MaskedFrame(103, "[[\"big\"]]")};
  Bytes packet = fixtures::Packet(fixtures::Link::kEthernet, seg);
  packet[14 + 2] = 0;
  packet[14 + 3] = 0;
  ASSERT_NO_FATAL_FAILURE(raw.Send(packet));
  live.WaitFor(1);
  auto decoded = live.Stop();
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0], (std::pair<int64_t, std::string>{103, "[[\"big\"]]@10.0.0.2"}));
}

// A live handle on lo with the smallest kernel buffer (and a short snap length, so its blocks stay small).
void OpenSmallestBuffer(pcap_t*& h) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  h = pcap_create("lo", errbuf);
  ASSERT_NE(h, nullptr) << errbuf;
  ASSERT_EQ(pcap_set_snaplen(h, 2048), 0);
  ASSERT_EQ(pcap_set_buffer_size(h, 1), 0);
  ASSERT_EQ(pcap_set_timeout(h, 10), 0);
  ASSERT_GE(pcap_activate(h), 0) << pcap_geterr(h);
}

// A handle with the smallest kernel buffer that nobody reads: the flood overflows it, and the counters say so
// once per growth.
TEST(LiveCaptureInner, KernelDropsLogged) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  ASSERT_EQ(std::system("ip link set lo up"), 0);
  pcap_t* h = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSmallestBuffer(h));
  fixtures::LogCapture log;
  capture::DropWatch watch;
  watch.Check(h, "lo");
  EXPECT_EQ(log.Count("[pcap] packets lost before capture"), 0u);
  const int64_t counted = capture::CurrentLosses().kernel_dropped;

  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(udp, 0);
  const sockaddr_in to = fixtures::LoopbackAddr(9);
  const std::string datagram(1200, 'x');
  for (int i = 0; i < 20000; ++i) {
    (void)::sendto(udp, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  ::close(udp);
  watch.Check(h, "lo");
  watch.Check(h, "lo");  // no new drops: no new line
  pcap_close(h);
  ASSERT_EQ(log.Count("[pcap] packets lost before capture device=lo kernel_dropped=+"), 1u);
  EXPECT_EQ(log.Count("[pcap] packets lost before capture device=lo kernel_dropped=+0 "), 0u);
  EXPECT_GT(capture::CurrentLosses().kernel_dropped, counted) << "the capture status counts them";
}

// A session whose one decoding worker is held while a burst floods the smallest kernel buffer: once the burst
// has ended and nothing more arrives, the session still reads the counters and logs the drops.
TEST(LiveCaptureInner, BurstDropsLoggedAfterTrafficStops) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  ASSERT_EQ(std::system("ip link set lo mtu 1500 && ip link set lo up"), 0);
  pcap_t* h = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenSmallestBuffer(h));

  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  capture::DecodePool pool(
      [&](int64_t, std::string, std::string) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return true;
      },
      1, 1);
  capture::FrameHandler handler{{}, &pool};
  capture::Intake intake{handler, {}};
  fixtures::LogCapture log;
  std::thread capture_thread([&] { (void)capture::captureSession(h, "lo", 8001, intake); });
  while (log.Count("[pcap] start capture device=lo") == 0) std::this_thread::sleep_for(10ms);

  int server = fixtures::ListenLoopback(8001);
  ASSERT_GE(server, 0);
  auto [client, conn] = fixtures::ConnectClient(server, 8001);
  ASSERT_GE(conn, 0);
  std::thread reader([fd = client] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  // One write per frame, so the burst comes as thousands of packets rather than a few large ones.
  const Bytes burst = fixtures::NumberedFrames(3000);
  for (size_t off = 0; off < burst.size(); off += 1000)
    SendAll(conn, Bytes(burst.begin() + off, burst.begin() + off + 1000));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();

  // The connection stays open and quiet: no packet comes to wake the read.
  const std::string line = "[pcap] packets lost before capture device=lo kernel_dropped=+";
  for (int i = 0; i < 500 && log.Count(line) == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(log.Count(line), 1u);

  ::shutdown(client, SHUT_RDWR);
  reader.join();
  ::close(conn);
  ::close(client);
  ::close(server);
  pcap_breakloop(h);
  capture_thread.join();
  pcap_close(h);
  pool.Stop();
}

}  // namespace

namespace {

TEST(LiveCapture, RealLinkReassemblyInOwnNamespace) { RunInOwnNamespace("RealLinkReassembly"); }

// The segments of a stream of 1000-byte frames numbered from first_cmd, in 1400-byte segments from seq 1001 on
// client port port.
struct InjectedStream {
  int64_t first_cmd;
  Bytes stream;
  fixtures::Segment base;
  std::vector<fixtures::Segment> segs;
  InjectedStream(size_t frames, uint32_t first_cmd, uint16_t port)
      : first_cmd(first_cmd),
        stream(fixtures::NumberedFrames(frames, first_cmd)),
        base{"10.0.0.1", 8001, "10.0.0.2", port, 1001, {}},
        segs(fixtures::Segments(base, stream, 1400)) {}
  fixtures::Segment Syn() const {
    fixtures::Segment s = base;
    s.seq = base.seq - 1;
    s.flags = fixtures::kTcpSynAck;
    return s;
  }
  // The client's bare ACK of the stream's first n bytes.
  fixtures::Segment Ack(size_t n) const {
    fixtures::Segment s{base.dst_ip, base.dst_port, base.src_ip, base.src_port, 77, {}};
    s.flags = 0x10;
    s.ack = base.seq + static_cast<uint32_t>(n);
    return s;
  }
};

// Injected traffic as a real link delivers it: the first segment late after the handshake, a hole the
// client's ACK has passed, a hole whose retransmission comes 4 s later below the client's ACK, segments
// retransmitted 0.7 s and 1.3 s after the FIN, segments in IPv4 and IPv6 fragments, and frames behind
// 802.1ad + 802.1Q tags: every frame no given-up hole broke is stored.
TEST(LiveCaptureInner, RealLinkReassembly) {
  if (!std::getenv(kInnerEnv)) GTEST_SKIP() << "runs only inside the namespace the outer test makes";
  LiveSession live;
  ASSERT_TRUE(live.Start());
  RawSender raw;
  ASSERT_TRUE(raw.ok());
  std::vector<int64_t> expected;
  auto expect_all = [&](const InjectedStream& s, std::vector<int64_t> lost = {}) {
    for (size_t f = 0; f * 1000 < s.stream.size(); ++f) {
      const int64_t cmd = s.first_cmd + static_cast<int64_t>(f);
      if (std::find(lost.begin(), lost.end(), cmd) == lost.end()) expected.push_back(cmd);
    }
  };
  // The first segment 5 ms and 600 ms late after the handshake; the ACK of the handshake stays at the start.
  const InjectedStream late5(10, 7000, 41001), late600(10, 7100, 41002);
  for (const auto* s : {&late5, &late600}) {
    ASSERT_NO_FATAL_FAILURE(raw.Send(s->Syn()));
    ASSERT_NO_FATAL_FAILURE(raw.Send(s->Ack(0)));
    for (size_t i = 1; i < s->segs.size(); ++i) ASSERT_NO_FATAL_FAILURE(raw.Send(s->segs[i]));
    expect_all(*s);
  }
  std::this_thread::sleep_for(5ms);
  ASSERT_NO_FATAL_FAILURE(raw.Send(late5.segs[0]));
  // A hole the client's ACK passes: given up at once, not after the wait.
  const InjectedStream acked(10, 7200, 41003);
  ASSERT_NO_FATAL_FAILURE(raw.Send(acked.Syn()));
  for (size_t i = 0; i < acked.segs.size(); ++i) {
    if (i != 2) {
      ASSERT_NO_FATAL_FAILURE(raw.Send(acked.segs[i]));
    }
  }
  ASSERT_NO_FATAL_FAILURE(raw.Send(acked.Ack(acked.stream.size())));
  expect_all(acked, {7202, 7203, 7204});  // bytes 2800..4200
  // A hole filled 4 s later, the client's ACK below it.
  const InjectedStream slow(10, 7300, 41004);
  ASSERT_NO_FATAL_FAILURE(raw.Send(slow.Syn()));
  for (size_t i = 0; i < slow.segs.size(); ++i) {
    if (i != 3) {
      ASSERT_NO_FATAL_FAILURE(raw.Send(slow.segs[i]));
    }
  }
  ASSERT_NO_FATAL_FAILURE(raw.Send(slow.Ack(3 * 1400)));
  expect_all(slow);
  // Every segment in two IPv4 fragments, and in two IPv6 ones; then frames behind two VLAN tags.
  const InjectedStream v4(7, 7400, 41005);  // full segments only, each over a fragment
  uint32_t id = 500;
  for (const auto& seg : v4.segs) {
    for (const auto& f : fixtures::IPFragments(seg, 576, id++))
      ASSERT_NO_FATAL_FAILURE(raw.Send(fixtures::WithLink(fixtures::Link::kEthernet, f, false)));
  }
  expect_all(v4);
  InjectedStream v6(7, 7500, 41006);
  for (auto& seg : v6.segs) {
    seg.src_ip = "2001:db8::1";
    seg.dst_ip = "2001:db8::2";
    for (const auto& f : fixtures::IPFragments(seg, 576, id++))
      ASSERT_NO_FATAL_FAILURE(raw.Send(fixtures::WithLink(fixtures::Link::kEthernet, f, true)));
  }
  expect_all(v6);
  // Two segments before the FIN, retransmitted 0.7 s and 1.3 s after it; no ACKs seen.
  const InjectedStream fin(10, 7700, 41008);
  for (size_t i = 0; i < fin.segs.size(); ++i) {
    if (i != 5 && i != 6) {
      ASSERT_NO_FATAL_FAILURE(raw.Send(fin.segs[i]));
    }
  }
  fixtures::Segment fin_seg = fin.base;
  fin_seg.seq = fin.base.seq + static_cast<uint32_t>(fin.stream.size());
  fin_seg.flags = 0x11;
  ASSERT_NO_FATAL_FAILURE(raw.Send(fin_seg));
  expect_all(fin);
  const InjectedStream tagged(6, 7600, 41007);
  for (const auto& seg : tagged.segs)
    ASSERT_NO_FATAL_FAILURE(raw.Send(fixtures::Packet(fixtures::Link::kEthernetQinQ, seg)));
  expect_all(tagged);

  std::this_thread::sleep_for(600ms);
  ASSERT_NO_FATAL_FAILURE(raw.Send(late600.segs[0]));
  std::this_thread::sleep_for(100ms);
  ASSERT_NO_FATAL_FAILURE(raw.Send(fin.segs[5]));
  std::this_thread::sleep_for(600ms);
  ASSERT_NO_FATAL_FAILURE(raw.Send(fin.segs[6]));
  std::this_thread::sleep_for(2700ms);  // 4 s after the hole
  ASSERT_NO_FATAL_FAILURE(raw.Send(slow.segs[3]));
  std::sort(expected.begin(), expected.end());
  live.WaitFor(expected.size());
  auto decoded = live.Stop();
  EXPECT_EQ(Commands(decoded), expected);
  EXPECT_EQ(live.log.Count("[lo] [tcp-stream] skip missing segment"), 1u);
  EXPECT_EQ(live.log.Count("[lo] [tcp-stream] skip missing segment conn=10.0.0.1:8001|10.0.0.2:41003 seq=3801 "
                           "gap=1400 lost="),
            1u);
  EXPECT_EQ(live.log.Count("reason=acked-past"), 1u);
  EXPECT_EQ(live.log.Count("ip-fragments"), 0u);
}

}  // namespace
