#include "capture/binding_queue.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <mutex>

#include "capture/frame_handler.h"
#include "capture/stream.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"

namespace {
using fixtures::Bytes;
using namespace std::chrono_literals;

// A binding that waits until the test lets it go (or a time-out, so a binding run in line fails the test
// instead of hanging it).
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void Wait() const { (void)opened.wait_for(3s); }
};

std::span<const uint8_t> AsSpan(const std::string& s) {
  return std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

TEST(BindingQueue, HeldFramesWaitBehindTheirAddressesBindingWithinTheBound) {
  Gate gate, again_gate;
  std::mutex mu;
  std::vector<std::string> order;
  std::vector<capture::DecodeJob> released;
  fixtures::LogCapture log;
  capture::BindingQueue q(
      [&](const std::string& payload, const std::string&, const std::string&, const std::string&) {
        (payload == "again" ? again_gate : gate).Wait();
        std::lock_guard lock(mu);
        order.push_back("bound " + payload);
      },
      [&](std::vector<capture::DecodeJob>& jobs) {
        std::lock_guard lock(mu);
        for (auto& j : jobs) order.push_back("released " + j.payload);
        for (auto& j : jobs) released.push_back(std::move(j));
      },
      2 * capture::HeldFrameCost(41, 17) + 10);  // two frames of 41 bytes and their 17-byte addresses
  q.Enqueue("book", "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
  const std::string frame(40, 'x');
  EXPECT_FALSE(q.HoldBehind("192.168.1.3:50000", 103, AsSpan(frame))) << "another address goes straight on";
  EXPECT_TRUE(q.HoldBehind("192.168.1.2:50001", 103, AsSpan(frame + "1")));
  EXPECT_TRUE(q.HoldBehind("192.168.1.2:50000", 92, AsSpan(frame + "2")));
  EXPECT_TRUE(q.HoldBehind("192.168.1.2:50000", 700, AsSpan(frame + "3"))) << "past the bound: dropped, not passed on";
  EXPECT_EQ(q.DroppedFrames(), 1);
  EXPECT_EQ(log.Count("[pcap] frame dropped while its main book is bound: held bytes at their limit cmd=700"), 1u);
  gate.open.set_value();
  q.WaitIdle();
  EXPECT_EQ(order, (std::vector<std::string>{"bound book", "released " + frame + "1", "released " + frame + "2"}));
  ASSERT_EQ(released.size(), 2u);
  EXPECT_EQ(released[1].cmd_id, 92);
  EXPECT_EQ(released[1].dst_ip, "192.168.1.2:50000");
  EXPECT_FALSE(q.HoldBehind("192.168.1.2:50000", 103, AsSpan(frame))) << "once bound, frames go straight on";
  // The bound counts what is held now: after the release there is room again.
  q.Enqueue("again", "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
  EXPECT_TRUE(q.HoldBehind("192.168.1.2:50000", 103, AsSpan(frame + "4")));
  again_gate.open.set_value();
  q.WaitIdle();
  EXPECT_EQ(order.back(), "released " + frame + "4");
  EXPECT_EQ(q.DroppedFrames(), 1);
}

// Drops past the bound beyond the first few notes are told, with the total, once the binding has handed on
// what it held.
TEST(BindingQueue, DropsHeldBackAreToldOnceTheHeldFramesGoOn) {
  Gate gate;
  fixtures::LogCapture log;
  capture::BindingQueue q([&](const std::string&, const std::string&, const std::string&,
                              const std::string&) { gate.Wait(); },
                          [](std::vector<capture::DecodeJob>&) {},
                          capture::HeldFrameCost(41, 17) + 2);  // one frame of 41 bytes and its address
  q.Enqueue("book", "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
  const std::string frame(41, 'x');
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(q.HoldBehind("192.168.1.2:50000", 800 + i, AsSpan(frame)));
  EXPECT_EQ(q.DroppedFrames(), 7);
  EXPECT_EQ(log.Count("held back notes kind=held-behind-binding"), 0u);
  gate.open.set_value();
  q.WaitIdle();
  EXPECT_EQ(log.Count("[pcap] held back notes kind=held-behind-binding count=2 dropped_frames=7"), 1u);
}

// Through the frame handler and the decoding pool: a binding that does not end keeps neither the caller
// nor other addresses' frames waiting.
TEST(BindingQueue, ASlowBindingHoldsOnlyItsOwnAddress) {
  Gate gate;
  std::mutex mu;
  std::vector<std::string> decoded;
  capture::DecodePool pool{[&](int64_t, const std::string& payload, const std::string& dst) {
                             std::lock_guard lock(mu);
                             decoded.push_back(dst + " " + payload);
                             return true;
                           },
                           2};
  capture::FrameHooks hooks;
  hooks.bind_main_book = [&](const std::string&, const std::string&, const std::string&, const std::string&) {
    gate.Wait();
  };
  capture::FrameHandler handler(hooks, &pool);
  auto feed = [&](const Bytes& bytes, const std::string& dst) {
    capture::ConnState s;
    s.StreamBuf.Append(bytes);
    for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
      handler.handleProtocolFrame(std::move(f), "10.0.0.1:8001", dst, "eth0");
    }
  };
  auto decodes = [&] {
    pool.WaitIdle();
    std::lock_guard lock(mu);
    auto d = decoded;
    std::sort(d.begin(), d.end());
    return d;
  };
  const auto started = std::chrono::steady_clock::now();
  feed(fixtures::Concat({fixtures::MaskedFrame(3686, "{}"), fixtures::MaskedFrame(103, "[[\"a\"]]")}),
       "192.168.1.2:50000");
  feed(fixtures::MaskedFrame(92, "[[\"b\"]]"), "192.168.1.2:50001");
  feed(fixtures::MaskedFrame(103, "[[\"c\"]]"), "192.168.1.9:50000");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the caller waited on the binding";
  EXPECT_EQ(decodes(), (std::vector<std::string>{"192.168.1.2:50000 {}", "192.168.1.9:50000 [[\"c\"]]"}));
  gate.open.set_value();
  handler.WaitIdle();
  EXPECT_EQ(decodes(), (std::vector<std::string>{"192.168.1.2:50000 [[\"a\"]]", "192.168.1.2:50000 {}",
                                                 "192.168.1.2:50001 [[\"b\"]]", "192.168.1.9:50000 [[\"c\"]]"}));
}

// A client that opens a second main book while earlier frames of its address still wait. The bindings leave
// each address's database; each decoded frame (main books aside) records the database bound when it was decoded,
// as the dispatch looks it up then. Decoding waits until the test lets it go.
struct Rebinding {
  Gate decoding;
  Gate first_binding;  // holds the binding of main book "a" when hold_first is set
  bool hold_first = false;
  std::mutex mu;
  std::map<std::string, std::string> bound;
  std::vector<std::string> decoded;
  std::promise<void> b_bound, c_bound;
  capture::DecodePool pool{[this](int64_t cmd, const std::string& payload, const std::string& dst) {
                             if (cmd == capture::kCmdMainBook) return true;
                             decoding.Wait();
                             std::lock_guard lock(mu);
                             decoded.push_back(payload + " -> " + bound[std::string(capture::LocalAddress(dst))]);
                             return true;
                           },
                           2};
  capture::FrameHandler handler{Hooks(), &pool};

  capture::FrameHooks Hooks() {
    capture::FrameHooks hooks;
    hooks.bind_main_book = [this](const std::string& payload, const std::string&, const std::string& dst,
                                  const std::string&) {
      if (hold_first && payload == "\"a\"") first_binding.Wait();
      std::lock_guard lock(mu);
      bound[std::string(capture::LocalAddress(dst))] = payload;
      if (payload == "\"b\"") b_bound.set_value();
      if (payload == "\"c\"") c_bound.set_value();
    };
    return hooks;
  }
  void Feed(const Bytes& bytes, const std::string& dst = "192.168.1.2:50000") {
    capture::ConnState s;
    s.StreamBuf.Append(bytes);
    for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
      handler.handleProtocolFrame(std::move(f), "10.0.0.1:8001", dst, "eth0");
    }
  }
  // Lets the decoding go once the second binding is done (or would be, were it not waiting for the frames).
  std::vector<std::string> Decoded() {
    (void)b_bound.get_future().wait_for(300ms);
    decoding.open.set_value();
    handler.WaitIdle();
    std::lock_guard lock(mu);
    auto d = decoded;
    std::sort(d.begin(), d.end());
    return d;
  }
};

// The frames held behind the first binding.
TEST(BindingQueue, FramesBehindOneBindingAreDecodedBeforeTheNextBindingOfTheirAddress) {
  Rebinding r;
  r.hold_first = true;
  r.Feed(fixtures::Concat({fixtures::MaskedFrame(3686, "\"a\""), fixtures::MaskedFrame(103, "[[\"x\"]]"),
                           fixtures::MaskedFrame(3686, "\"b\""), fixtures::MaskedFrame(103, "[[\"y\"]]")}));
  r.Feed(fixtures::MaskedFrame(3686, "\"c\""), "192.168.1.9:50000");
  r.first_binding.open.set_value();
  EXPECT_EQ(r.c_bound.get_future().wait_for(2s), std::future_status::ready)
      << "another address's binding waited behind the frames of this one";
  EXPECT_EQ(r.Decoded(), (std::vector<std::string>{"[[\"x\"]] -> \"a\"", "[[\"y\"]] -> \"b\""}));
}

// Frames that went straight to a busy pool after the first book was bound.
TEST(BindingQueue, FramesQueuedInThePoolAreDecodedBeforeTheNextBindingOfTheirAddress) {
  Rebinding r;
  r.Feed(fixtures::MaskedFrame(3686, "\"a\""));
  r.handler.WaitIdle();
  r.Feed(fixtures::Concat({fixtures::MaskedFrame(103, "[[\"x\"]]"), fixtures::MaskedFrame(3686, "\"b\""),
                           fixtures::MaskedFrame(103, "[[\"y\"]]")}));
  EXPECT_EQ(r.Decoded(), (std::vector<std::string>{"[[\"x\"]] -> \"a\"", "[[\"y\"]] -> \"b\""}));
}

// The bound on what waits behind bindings holds for the memory the frames really take, their bookkeeping too:
// small frames (most of a session's commands) cost more in it than in payload.
TEST(BindingQueue, HeldBytesBoundTheHeapTheHeldFramesTake) {
  constexpr size_t kBound = 4u << 20;
  Gate gate;
  capture::BindingQueue q([&](const std::string&, const std::string&, const std::string&,
                              const std::string&) { gate.Wait(); },
                          [](std::vector<capture::DecodeJob>&) {}, kBound);
  q.Enqueue("book", "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
  const std::string frame(20, 'x');
  // Large blocks (the vector of held frames) are mapped apart from the heap.
  const auto in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  const size_t before = in_use();
  int64_t held = 0;
  while (q.DroppedFrames() == 0) {
    ASSERT_TRUE(q.HoldBehind("192.168.1.2:50000", 103, AsSpan(frame)));
    ++held;
  }
  const size_t grown = in_use() - before;
  gate.open.set_value();
  q.WaitIdle();
  EXPECT_LE(grown, kBound + kBound / 8) << held << " frames held";
  EXPECT_GE(grown, kBound / 2) << "the bound counts far more than the frames take";
}

}  // namespace
