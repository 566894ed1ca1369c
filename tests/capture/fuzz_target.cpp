// Fuzz target over the header decoder, the reassembler, the cutter and frame handling. Built into the unit
// tests (driven with structured and random inputs there) and, with clang, into the libFuzzer binary capture_fuzz.
//
// Input: one byte choosing the link type, then records of [op u8][len u16][seq u32][len bytes]. Op bit 0
// picks the whole-packet path (decode, intake, cutting, handling) or the raw-stream path (bytes as a TCP
// payload at seq, or with no bytes and op bit 1 the receiver's ACK at seq); op >> 2 advances the clock by that
// many seconds, so idle resets and expiry happen too.
#include <spdlog/sinks/dist_sink.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "capture/packet.h"
#include "capture/stream.h"
#include "common/log.h"

namespace {

constexpr int kLinkTypes[] = {capture::kLinkEthernet, capture::kLinkLinuxCooked, capture::kLinkLinuxCooked2,
                              capture::kLinkNull,     capture::kLinkLoop,        capture::kLinkRaw,
                              capture::kLinkIPv4,     capture::kLinkIPv6,        147};

void Check(bool ok) {
  if (!ok) std::abort();
}

void CheckState(const capture::ConnState& s) {
  Check(s.StreamBuf.size() <= capture::kMaxStreamBuffer);
  Check(s.OOSegments.size() <= capture::kMaxHeldSegments);
  size_t held = 0;
  for (const auto& [pos, seg] : s.OOSegments) {
    Check(static_cast<uint32_t>(pos) == seg.Seq && !seg.Payload.empty());
    held += seg.Payload.size();
  }
  Check(held == s.OOBytes && held <= capture::kMaxHeldBytes);
}

void CheckFrame(const capture::protocolFrame& f) {
  Check(f.PacketSize >= capture::kMinFrameSize && f.PacketSize <= capture::kMaxFrameSize);
  Check(f.Bytes.size() == static_cast<size_t>(f.PacketSize) + 4);
  auto h = capture::readProtocolHeader(f.Bytes);
  Check(h.ok && h.cmd == f.CmdID && h.data_type == f.DataType && capture::isProtocolDataType(f.DataType));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // libFuzzer only: the notes would drown its output.
  static_cast<spdlog::sinks::dist_sink_mt&>(*common::Logger().sinks().front()).set_sinks({});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const int link = kLinkTypes[data[0] % std::size(kLinkTypes)];
  capture::FrameHooks hooks;
  hooks.ingest_reassembled_frame = [](int64_t cmd, int64_t size_field, const std::string&, const std::string&,
                                      std::span<const uint8_t> frame) {
    Check(cmd != 0 && frame.size() == static_cast<size_t>(size_field) + 4);
  };
  capture::FrameHandler handler(hooks, nullptr);
  capture::IntakeLimits limits;
  limits.max_conn_states = 8;
  limits.max_buffered_total = 1 << 20;
  capture::Intake intake(handler, {"b", "a"}, limits);
  capture::ConnState raw;
  capture::TimePoint now = capture::TimePoint(std::chrono::seconds(100000));
  const char* devices[] = {"a0", "b0"};

  size_t off = 1;
  while (off + 7 <= size) {
    const uint8_t op = data[off];
    size_t len = static_cast<size_t>(data[off + 1]) << 8 | data[off + 2];
    const uint32_t seq = static_cast<uint32_t>(data[off + 3]) << 24 | static_cast<uint32_t>(data[off + 4]) << 16 |
                         static_cast<uint32_t>(data[off + 5]) << 8 | data[off + 6];
    off += 7;
    len = std::min(len, size - off);
    std::span<const uint8_t> chunk(data + off, len);
    off += len;
    now += std::chrono::seconds(op >> 2);
    if (op & 1) {
      capture::DecodedPacket pkt = capture::DecodePacket(link, chunk);
      if (pkt.has_tcp) {
        Check(pkt.payload.data() >= chunk.data() && pkt.payload.data() + pkt.payload.size() <= chunk.data() + len);
      }
      intake.handlePacketAt(pkt, devices[(op >> 1) & 1], now);
      Check(intake.BufferedBytes() <= limits.max_buffered_total + capture::kMaxStreamBuffer);
      Check(intake.ConnStateCount() <= limits.max_conn_states);
    } else if (len == 0 && (op & 2)) {
      capture::FrameBatch batch;
      capture::noteReceiverAckLocked(raw, seq, "fuzz", "k", now, batch);  // the receiver's ACK at seq
      CheckState(raw);
    } else {
      for (const auto& f : capture::feedTCPStreamLocked(raw, chunk, seq, "fuzz", "k", now)) CheckFrame(f);
      CheckState(raw);
    }
  }
  return 0;
}
