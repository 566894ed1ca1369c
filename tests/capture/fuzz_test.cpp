#include <gtest/gtest.h>

#include <random>

#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"
#include "fixtures/pcap_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {
using fixtures::Bytes;

void PutRecord(Bytes& in, uint8_t op, uint32_t seq, const Bytes& body) {
  in.push_back(op);
  in.push_back(static_cast<uint8_t>(body.size() >> 8));
  in.push_back(static_cast<uint8_t>(body.size()));
  fixtures::PutBe32(in, seq);
  in.insert(in.end(), body.begin(), body.end());
}

// Inputs that look like traffic (real packets and frames, cut and reordered, with bits flipped) reach deep
// into the cutter; pure noise covers the header decoder.
TEST(FuzzTarget, StructuredAndRandomInputsRunClean) {
  fixtures::QuietLog quiet;
  std::mt19937 rng(20240601);
  auto frame = [&]() -> Bytes {
    switch (rng() % 4) {
      case 0:
        return fixtures::MaskedFrame(rng() % 8000, std::string(rng() % 300, 'x'));
      case 1:
        return fixtures::ZlibFrame(92, std::string(rng() % 2000, 'y'));
      case 2:
        return fixtures::Frame(103, 3, "", 9 + rng() % 200000);
      default:
        return fixtures::Garbage(rng() % 100, static_cast<uint8_t>(rng()));
    }
  };
  for (int iter = 0; iter < 1500; ++iter) {
    Bytes in{static_cast<uint8_t>(rng())};
    const int records = 1 + static_cast<int>(rng() % 12);
    uint32_t seq = rng();
    for (int r = 0; r < records; ++r) {
      Bytes body = frame();
      if (rng() % 3 == 0) body.resize(rng() % (body.size() + 1));
      for (int flips = static_cast<int>(rng() % 3); flips > 0 && !body.empty(); --flips) {
        body[rng() % body.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      }
      const bool packet = rng() % 2;
      uint8_t op = static_cast<uint8_t>((rng() % 64) << 2 | (rng() % 2) << 1 | packet);
      if (rng() % 4) op &= 0x07;  // mostly no time passes
      if (packet) {
        fixtures::Segment s;
        s.seq = seq;
        s.dst_port = static_cast<uint16_t>(50000 + rng() % 3);
        s.payload = body;
        body = fixtures::Packet(fixtures::Link::kEthernet, s);
        in[0] = 0;  // Ethernet
      }
      const uint32_t at = rng() % 5 == 0 ? seq - static_cast<uint32_t>(rng() % 3000) : seq;
      PutRecord(in, op, at, body);
      seq += static_cast<uint32_t>(body.size());
    }
    ASSERT_EQ(LLVMFuzzerTestOneInput(in.data(), in.size()), 0);
  }
  for (int iter = 0; iter < 1000; ++iter) {
    Bytes noise(rng() % 2048);
    for (auto& b : noise) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(LLVMFuzzerTestOneInput(noise.data(), noise.size()), 0);
  }
}

}  // namespace
