#include "capture/fragments.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fixtures/log_capture.h"

namespace {
using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

const capture::TimePoint kT0 = capture::TimePoint(1000s);

Bytes Pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

struct Table {
  capture::FragmentTable t;
  std::vector<Bytes> keep;
  // A fragment of datagram id from 10.0.0.1 to 10.0.0.2: bytes [from, to) of payload.
  std::optional<Bytes> Add(uint32_t id, const Bytes& payload, size_t from, size_t to, bool more,
                           capture::TimePoint now = kT0) {
    keep.emplace_back(payload.begin() + static_cast<std::ptrdiff_t>(from),
                      payload.begin() + static_cast<std::ptrdiff_t>(to));
    capture::DecodedPacket p;
    p.network = capture::NetworkLayer::kIPv4;
    p.src_addr[0] = 10, p.src_addr[3] = 1;
    p.dst_addr[0] = 10, p.dst_addr[3] = 2;
    p.fragment = {true, id, static_cast<uint32_t>(from), more, keep.back()};
    return t.Add(p, "eth0", now);
  }
};

// Fragments in any order, duplicated or overlapping, give the datagram once it is whole; where an overlapping
// fragment holds other bytes, those held first stay.
TEST(FragmentTable, ReassemblesInAnyOrder) {
  const Bytes payload = Pattern(3000, 1);
  using Part = std::pair<size_t, size_t>;
  const struct {
    const char* name;
    std::vector<Part> parts;  // the last ends the datagram
    size_t overlapping;
  } cases[] = {
      {"in order", {{0, 1480}, {1480, 3000}}, 0},
      {"reversed", {{1480, 3000}, {0, 1480}}, 0},
      {"three, middle last", {{0, 1000}, {2000, 3000}, {1000, 2000}}, 0},
      {"a duplicate", {{0, 1480}, {0, 1480}, {1480, 3000}}, 1},
      {"overlapping both", {{0, 1000}, {2000, 3000}, {800, 2200}}, 1},
  };
  for (const auto& c : cases) {
    Table t;
    fixtures::LogCapture log;
    std::optional<Bytes> whole;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      const auto [from, to] = c.parts[i];
      EXPECT_FALSE(whole) << c.name << ": whole before the last part";
      whole = t.Add(7, payload, from, to, to != payload.size());
    }
    ASSERT_TRUE(whole) << c.name;
    EXPECT_EQ(*whole, payload) << c.name;
    EXPECT_EQ(t.t.Totals().overlapping, static_cast<int64_t>(c.overlapping)) << c.name;
    EXPECT_EQ(log.Count("[eth0] [ip-fragments] overlapping fragment src=10.0.0.1 dst=10.0.0.2 id=7"), c.overlapping)
        << c.name;
    EXPECT_EQ(t.t.HeldBytes(), 0u) << c.name;
    EXPECT_EQ(t.t.Datagrams(), 0u) << c.name;
  }
  // Other bytes over bytes held: the first stay.
  Table t;
  Bytes other = payload;
  std::fill(other.begin() + 500, other.begin() + 1500, 0xEE);
  t.Add(8, payload, 0, 1480, true);
  auto whole = t.Add(8, other, 500, 3000, false);
  ASSERT_TRUE(whole);
  EXPECT_EQ(Bytes(whole->begin(), whole->begin() + 1480), Bytes(payload.begin(), payload.begin() + 1480));
  EXPECT_EQ(Bytes(whole->begin() + 1480, whole->end()), Bytes(other.begin() + 1480, other.end()));
}

// Datagrams that never complete are bounded by time, by count and by bytes, and each drop is counted and noted
// (the notes throttled); broken ones are dropped at once.
TEST(FragmentTable, IncompleteDatagramsBounded) {
  const Bytes payload = Pattern(60000, 3);
  {
    Table t;
    fixtures::LogCapture log;
    t.Add(1, payload, 0, 1480, true);
    t.Add(2, payload, 0, 1480, true, kT0 + capture::kFragmentTimeout);
    EXPECT_EQ(t.t.Datagrams(), 2u) << "not yet";
    t.Add(3, payload, 0, 1480, true, kT0 + capture::kFragmentTimeout + 1ms);
    EXPECT_EQ(t.t.Datagrams(), 2u);
    EXPECT_EQ(t.t.Totals().timed_out, 1);
    EXPECT_TRUE(
        log.Has("[eth0] [ip-fragments] drop incomplete datagram src=10.0.0.1 dst=10.0.0.2 id=1 held=1480 "
                "reason=timed-out"));
    // Its later fragment starts a datagram of its own, which never completes either.
    EXPECT_FALSE(t.Add(1, payload, 1480, 2000, false, kT0 + capture::kFragmentTimeout + 2ms));
  }
  {
    Table t;
    fixtures::LogCapture log;
    for (uint32_t id = 0; id < capture::kMaxFragmentDatagrams + 20; ++id) t.Add(id, payload, 0, 8, true);
    EXPECT_EQ(t.t.Datagrams(), capture::kMaxFragmentDatagrams);
    EXPECT_EQ(t.t.Totals().over_limit, 20);
    EXPECT_EQ(log.Count("id=0 held=8 reason=over-limit"), 1u);
    EXPECT_EQ(log.Count("drop incomplete datagram"), static_cast<size_t>(capture::NoteThrottle::kFirstNotes));
  }
  {
    Table t;
    for (uint32_t id = 0; id < 100; ++id) t.Add(id, payload, 0, 59000, true);
    EXPECT_LE(t.t.HeldBytes(), capture::kMaxFragmentBytes);
    EXPECT_EQ(t.t.Totals().over_limit, static_cast<int64_t>(100 - capture::kMaxFragmentBytes / 59000));
  }
  {
    Table t;
    fixtures::LogCapture log;
    const Bytes big = Pattern(capture::kMaxDatagramPayload + 8, 5);
    t.Add(1, big, 0, 1480, true);
    EXPECT_FALSE(t.Add(1, big, 60000, big.size(), false));  // past what any datagram holds
    t.Add(2, payload, 1480, 2000, false);
    EXPECT_FALSE(t.Add(2, payload, 1480, 3000, false));  // a second, different end
    EXPECT_EQ(t.t.Totals().broken, 2);
    EXPECT_EQ(log.Count("reason=broken"), 2u);
    EXPECT_EQ(t.t.Datagrams(), 0u);
    EXPECT_EQ(t.t.HeldBytes(), 0u);
  }
}

}  // namespace
