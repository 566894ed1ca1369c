#include "capture/frame_handler.h"

#include <gtest/gtest.h>

#include <mutex>

#include "capture/stream.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"

namespace {
using fixtures::Bytes;

struct Decoded {
  int64_t cmd;
  std::string payload;
  std::string dst;
};

// A frame handler whose hooks and decoding callback record what they get.
struct Harness {
  std::mutex mu;
  std::vector<Decoded> decoded;
  std::vector<int64_t> ingested;
  std::vector<std::string> bound;  // main-book payloads
  capture::DecodePool pool{[this](int64_t cmd, std::string payload, std::string dst) {
                             std::lock_guard lock(mu);
                             decoded.push_back({cmd, std::move(payload), std::move(dst)});
                             return true;
                           },
                           2};
  capture::FrameHandler handler{Hooks(), &pool};

  capture::FrameHooks Hooks() {
    capture::FrameHooks h;
    h.ingest_reassembled_frame = [this](int64_t cmd, int64_t, const std::string&, const std::string&,
                                        std::span<const uint8_t>) { ingested.push_back(cmd); };
    h.bind_main_book = [this](const std::string& payload, const std::string&, const std::string&, const std::string&) {
      bound.push_back(payload);
    };
    return h;
  }
  void Handle(const Bytes& bytes, const std::string& dst = "192.168.1.2:50000") {
    capture::ConnState s;
    s.StreamBuf.Append(bytes);
    for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
      handler.handleProtocolFrame(std::move(f), "10.0.0.1:8001", dst, "eth0");
    }
  }
  std::vector<Decoded> Decodes() {
    handler.WaitIdle();
    std::lock_guard lock(mu);
    return decoded;
  }
};

TEST(FrameHandling, UnmaskingAndHash) {
  Bytes f = fixtures::MaskedFrame(7, "{\"x\":1}");
  EXPECT_EQ(capture::DecodeType5(f), "{\"x\":1}");
  EXPECT_EQ(capture::DecodeType5(fixtures::Frame(7, 3, "abc")), "");
  const std::string abc = "abc";
  EXPECT_EQ(capture::packetPayloadHash(92, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(abc.data()), 3)),
            "92-3-a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(capture::LocalAddress("192.168.1.2:50000"), "192.168.1.2");
  EXPECT_EQ(capture::LocalAddress("fe80::1:50000"), "fe80::1");
}

TEST(FrameHandling, DuplicatesDecodedOnceStoredTwice) {
  Harness h;
  Bytes t5 = fixtures::MaskedFrame(103, "[[1]]");
  Bytes t3 = fixtures::ZlibFrame(92, "[[2]]");
  h.Handle(fixtures::Concat({t5, t5, t3, t3}));
  auto d = h.Decodes();
  ASSERT_EQ(d.size(), 2u);
  std::sort(d.begin(), d.end(), [](auto& a, auto& b) { return a.cmd < b.cmd; });
  EXPECT_EQ(d[0].cmd, 92);
  EXPECT_EQ(d[0].payload, std::string(t3.begin() + 17, t3.end())) << "type 3 stays compressed";
  EXPECT_EQ(d[0].dst, "192.168.1.2:50000");
  EXPECT_EQ(d[1].payload, "[[1]]");
  EXPECT_EQ(h.ingested.size(), 4u);
}

TEST(FrameHandling, SameCommandAndPayloadForTwoClientsBothDecoded) {
  Harness h;
  Bytes f = fixtures::MaskedFrame(103, "[[1]]");
  h.Handle(f, "192.168.1.2:50000");
  h.Handle(f, "192.168.1.3:50000");
  h.Handle(f, "192.168.1.3:50001");  // same client, other port: a duplicate
  EXPECT_EQ(h.Decodes().size(), 2u);
}

// The key holds the command: the same payload under another command is a new packet.
TEST(FrameHandling, SamePayloadUnderTwoCommandsBothDecoded) {
  Harness h;
  h.Handle(fixtures::Concat({fixtures::MaskedFrame(103, "[[1]]"), fixtures::MaskedFrame(92, "[[1]]"),
                             fixtures::ZlibFrame(103, "[[2]]"), fixtures::ZlibFrame(92, "[[2]]")}));
  h.Handle(fixtures::Concat({fixtures::Frame(700, 2, "raw"), fixtures::Frame(701, 2, "raw")}));
  std::vector<int64_t> cmds;
  for (const auto& d : h.Decodes()) cmds.push_back(d.cmd);
  std::sort(cmds.begin(), cmds.end());
  EXPECT_EQ(cmds, (std::vector<int64_t>{92, 92, 103, 103})) << "a frame was taken for a duplicate of another command";
  EXPECT_EQ(h.handler.SeenCount(), 6u);
}

TEST(FrameHandling, MainBookBindsEveryFrameDuplicatesIncluded) {
  Harness h;
  Bytes book = fixtures::MaskedFrame(3686, "{\"book\":1}");
  h.Handle(fixtures::Concat({book, book}));
  h.handler.WaitIdle();
  EXPECT_EQ(h.bound, (std::vector<std::string>{"{\"book\":1}", "{\"book\":1}"}));
  EXPECT_EQ(h.Decodes().size(), 1u);
  // Type 3 main book: the binding gets the inflated text; an empty type 5 binds with empty text.
  h.Handle(fixtures::ZlibFrame(3686, "{\"book\":2}"));
  h.Handle(fixtures::Frame(3686, 5, ""));
  h.Handle(fixtures::Frame(3686, 2, "raw"));
  h.handler.WaitIdle();
  ASSERT_EQ(h.bound.size(), 5u);
  EXPECT_EQ(h.bound[2], "{\"book\":2}");
  EXPECT_EQ(h.bound[3], "");
  EXPECT_EQ(h.bound[4], "");
}

TEST(FrameHandling, FramesThatAreNeverDecoded) {
  Harness h;
  h.Handle(fixtures::Frame(77, 5, ""));  // empty type 5: no key, no task
  EXPECT_EQ(h.handler.SeenCount(), 0u);
  h.Handle(fixtures::Frame(77, 3, ""));  // 17 bytes of type 3: store only
  EXPECT_EQ(h.handler.SeenCount(), 0u);
  h.Handle(fixtures::Frame(77, 2, "raw"));  // type 2 marks its key only
  EXPECT_EQ(h.handler.SeenCount(), 1u);
  h.Handle(fixtures::MaskedFrame(5026, "{\"world\":1}"));  // recorded only
  h.Handle(fixtures::ZlibFrame(5026, "{\"world\":1}"));
  EXPECT_EQ(h.handler.SeenCount(), 1u);
  EXPECT_TRUE(h.Decodes().empty());
  EXPECT_EQ(h.ingested, (std::vector<int64_t>{77, 77, 77, 5026, 5026}));
  Bytes t3_18 = fixtures::Frame(77, 3, "z");  // 18 bytes: decoded, even though not zlib
  h.Handle(t3_18);
  ASSERT_EQ(h.Decodes().size(), 1u);
  EXPECT_EQ(h.Decodes()[0].payload, "z");
}

TEST(FrameHandling, SeenSetEmptiedPastThousandKeys) {
  Harness h;
  for (int i = 0; i < 1000; ++i) h.Handle(fixtures::MaskedFrame(9, "{\"n\":" + std::to_string(i) + "}"));
  EXPECT_EQ(h.handler.SeenCount(), 1000u);
  Bytes k1001 = fixtures::MaskedFrame(9, "{\"n\":1000}");
  h.Handle(k1001);
  EXPECT_EQ(h.handler.SeenCount(), 0u);
  h.Handle(k1001);  // forgotten with the rest: decoded again
  h.Handle(fixtures::MaskedFrame(9, "{\"n\":0}"));
  EXPECT_EQ(h.Decodes().size(), 1003u);
}

capture::DecodeJob Job(int64_t cmd, std::string payload) {
  capture::DecodeJob j;
  j.cmd_id = cmd;
  j.payload = std::move(payload);
  return j;
}

// Through the frame handler: a full pool drops whole frames and counts them, the caller never waits, and a
// dropped frame leaves no key behind, so a copy of it that comes once there is room is decoded.
TEST(DecodePool, FullPoolDropsWholeFramesInsteadOfWaiting) {
  std::mutex gate;
  gate.lock();
  std::mutex mu;
  std::vector<std::string> ran;
  capture::DecodePool pool(
      [&](int64_t, std::string payload, std::string) {
        std::lock_guard g(gate);
        std::lock_guard lock(mu);
        ran.push_back(std::move(payload));
        return true;
      },
      1, 4);
  capture::FrameHandler handler({}, &pool);
  auto handle = [&](const Bytes& bytes) {
    capture::ConnState s;
    s.StreamBuf.Append(bytes);
    for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
      handler.handleProtocolFrame(std::move(f), "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
    }
  };
  std::atomic<int> handled{0};
  std::thread producer([&] {
    for (int i = 0; i < 20; ++i) {
      handle(fixtures::MaskedFrame(103, "[[" + std::to_string(i) + "]]"));
      ++handled;
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(handled.load(), 20) << "the capture side waited while the pool was full";
  gate.unlock();
  producer.join();
  pool.WaitIdle();
  EXPECT_EQ(ran, (std::vector<std::string>{"[[0]]", "[[1]]", "[[2]]", "[[3]]"}));
  EXPECT_EQ(pool.DroppedFrames(), 16);
  handle(fixtures::MaskedFrame(103, "[[19]]"));
  handle(fixtures::MaskedFrame(103, "[[0]]"));
  pool.WaitIdle();
  EXPECT_EQ(ran.size(), 5u) << "the copy of a dropped frame is decoded, that of a decoded one is not";
  EXPECT_EQ(ran.back(), "[[19]]");
}

TEST(DecodePool, CallbackExceptionDoesNotKillWorker) {
  std::atomic<int> ran{0};
  capture::DecodePool pool(
      [&](int64_t cmd, std::string, std::string) {
        ++ran;
        if (cmd == 1) throw std::runtime_error("boom");
        return true;
      },
      1);
  pool.Submit(Job(1, ""));
  pool.Submit(Job(2, ""));
  pool.WaitIdle();
  EXPECT_EQ(ran.load(), 2);
}

}  // namespace

namespace {

TEST(FrameHandling, FailingHookCostsNothingElse) {
  std::atomic<int> decoded{0};
  capture::DecodePool pool(
      [&](int64_t, std::string, std::string) {
        ++decoded;
        return true;
      },
      1);
  capture::FrameHooks hooks;
  hooks.ingest_reassembled_frame = [](int64_t, int64_t, const std::string&, const std::string&,
                                      std::span<const uint8_t>) { throw std::runtime_error("store down"); };
  capture::FrameHandler handler(hooks, &pool);
  fixtures::LogCapture log;
  capture::ConnState s;
  s.StreamBuf.Append(fixtures::MaskedFrame(3686, "{}"));
  for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
    handler.handleProtocolFrame(std::move(f), "a:1", "b:2", "eth0");
  }
  pool.WaitIdle();
  EXPECT_EQ(decoded.load(), 1);
  EXPECT_TRUE(log.Has("[pcap] capture store failed cmd=3686 err=store down"));
}

}  // namespace

namespace {

TEST(FrameHandling, FrameThatFoundNoDatabaseForgetsItsKey) {
  std::atomic<int> runs{0};
  std::atomic<bool> found{false};
  capture::DecodePool pool(
      [&](int64_t, std::string, std::string) {
        ++runs;
        return found.load();
      },
      1);
  capture::FrameHandler handler({}, &pool);
  auto feed = [&](const Bytes& bytes) {
    capture::ConnState s;
    s.StreamBuf.Append(bytes);
    for (auto& f : capture::extractProtocolFramesLocked(s, "eth0", "k", capture::TimePoint(std::chrono::seconds(1)))) {
      handler.handleProtocolFrame(std::move(f), "10.0.0.1:8001", "192.168.1.2:50000", "eth0");
    }
    pool.WaitIdle();
  };
  const Bytes t5 = fixtures::MaskedFrame(103, "[[1]]");
  const Bytes t3 = fixtures::ZlibFrame(103, "[[2]]");
  feed(t5);
  feed(t3);
  EXPECT_EQ(handler.SeenCount(), 0u);
  found = true;
  feed(t5);
  feed(t3);
  EXPECT_EQ(runs.load(), 4);
  EXPECT_EQ(handler.SeenCount(), 2u);
  feed(t5);
  feed(t3);
  EXPECT_EQ(runs.load(), 4) << "stored frames stay duplicates";
}

}  // namespace
