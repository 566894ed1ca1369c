#include "capture/frame.h"

#include "capture/stream.h"
#include "common/log.h"

namespace capture {
namespace {

uint32_t Be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
         p[3];
}

bool SizeInRange(int64_t size) { return size >= kMinFrameSize && size <= kMaxFrameSize; }

}  // namespace

ProtocolHeader readProtocolHeader(std::span<const uint8_t> b) {
  if (b.size() < kFrameHeaderLen) return {};
  ProtocolHeader h;
  h.size = Be32(b.data());
  h.cmd = Be32(b.data() + 4);
  h.data_type = b[12];
  if (h.size == 0 || h.cmd == 0) return {};
  h.ok = true;
  return h;
}

bool isProtocolDataType(uint8_t t) { return t == kDataTypeRaw || t == kDataTypeZlib || t == kDataTypeMasked; }

bool hasProtocolHeader(std::span<const uint8_t> b) {
  ProtocolHeader h = readProtocolHeader(b);
  return h.ok && isProtocolDataType(h.data_type);
}

int64_t findProtocolHeaderOffset(std::span<const uint8_t> b) {
  if (b.size() < kFrameHeaderLen) return -1;
  const size_t last = b.size() - kFrameHeaderLen;
  const uint8_t* d = b.data();
  for (size_t p = 0; p <= last; ++p) {
    // Cheap tests first: the data type byte, then the size's top byte (sizes stay below 2^24).
    if (!isProtocolDataType(d[p + 12]) || d[p] != 0) continue;
    ProtocolHeader h = readProtocolHeader(b.subspan(p, kFrameHeaderLen));
    if (h.ok && SizeInRange(h.size)) return static_cast<int64_t>(p);
  }
  return -1;
}

bool isPacketLossCmd(int64_t cmd) {
  switch (cmd) {
    case 92:
    case 103:
    case 514:
    case 700:
    case 724:
    case 2200:
    case 3686:
    case 3788:
    case 6314:
      return true;
    default:
      return false;
  }
}

bool isKnownProtocolCmd(int64_t cmd) { return isPacketLossCmd(cmd); }

bool isPacketLossCmdHint(const ConnState& s) {
  ProtocolHeader h = readProtocolHeader(s.StreamBuf.view());
  return h.ok && isPacketLossCmd(h.cmd);
}

bool shouldLogDiag(ConnState& s, std::chrono::nanoseconds interval, TimePoint now) {
  if (s.lastDiagLog != TimePoint{} && now - s.lastDiagLog < interval) return false;
  s.lastDiagLog = now;
  return true;
}

namespace {

// The cutting loop; take(header, bytes) receives each complete frame before it leaves the buffer.
template <typename Take>
void cutFramesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now, Take&& take) {
  StreamBuffer& buf = s.StreamBuf;
  auto resync_note_allowed = [&] {
    return s.ResyncDropLogs <= kUnthrottledResyncNotes || shouldLogDiag(s, kDiagInterval, now);
  };
  while (buf.size() >= kFrameHeaderLen) {
    if (!hasProtocolHeader(buf.view())) {
      int64_t found = findProtocolHeaderOffset(buf.view().subspan(1));
      if (found < 0) {
        size_t dropped = buf.size() - kResyncKeepBytes;
        buf.Consume(dropped);
        ++s.ResyncDropLogs;
        if (resync_note_allowed()) {
          LOGF("[{}] [tcp-stream] drop invalid bytes while searching protocol header conn={} dropped={} keep={}",
               device, key, dropped, kResyncKeepBytes);
        }
        break;
      }
      size_t dropped = static_cast<size_t>(found) + 1;
      buf.Consume(dropped);
      ++s.ResyncDropLogs;
      if (resync_note_allowed()) {
        LOGF("[{}] [tcp-stream] resync protocol header conn={} dropped={} buffered={}", device, key, dropped,
             buf.size());
      }
    }
    ProtocolHeader h = readProtocolHeader(buf.view());
    const int64_t expected = h.size + 4;
    if (!SizeInRange(h.size)) {
      LOGF("[{}] [tcp-stream] invalid frame length conn={} cmd={} type={} expected={} buffered={}", device, key, h.cmd,
           h.data_type, expected, buf.size());
      buf.Consume(1);
      continue;
    }
    const bool large = isPacketLossCmd(h.cmd);
    if (buf.size() >= static_cast<size_t>(expected)) {
      take(h, buf.view().first(static_cast<size_t>(expected)));
      buf.Consume(static_cast<size_t>(expected));
      ++s.FramesParsed;
      if (large || shouldLogDiag(s, kDiagInterval, now)) {
        LOGF("[{}] [packet-reassembly] complete cmd={} total={}", device, h.cmd, expected);
      }
      continue;
    }
    if (isKnownProtocolCmd(h.cmd) || buf.size() <= kMaxPendingOrdinaryFrame) {
      if (large || shouldLogDiag(s, kDiagInterval, now)) {
        LOGF("[{}] [packet-reassembly] waiting cmd={} current={} expected={} oo={}", device, h.cmd, buf.size(),
             expected, s.OOSegments.size());
      }
      break;
    }
    LOGF("[{}] [tcp-stream] resync suspicious pending frame conn={} cmd={} type={} expected={} buffered={}", device,
         key, h.cmd, h.data_type, expected, buf.size());
    buf.Consume(1);
  }
}

}  // namespace

std::vector<protocolFrame> extractProtocolFramesLocked(ConnState& s, const std::string& device, const std::string& key,
                                                       TimePoint now) {
  std::vector<protocolFrame> frames;
  cutFramesLocked(s, device, key, now, [&](const ProtocolHeader& h, std::span<const uint8_t> bytes) {
    protocolFrame& f = frames.emplace_back();
    f.PacketSize = h.size;
    f.CmdID = h.cmd;
    f.DataType = h.data_type;
    f.Bytes.assign(bytes.begin(), bytes.end());
  });
  return frames;
}

void extractProtocolFramesLocked(ConnState& s, const std::string& device, const std::string& key, TimePoint now,
                                 FrameBatch& out) {
  cutFramesLocked(s, device, key, now, [&](const ProtocolHeader& h, std::span<const uint8_t> bytes) {
    out.frames.push_back({h.size, h.cmd, h.data_type, out.bytes.size(), bytes.size()});
    out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.end());
  });
}

}  // namespace capture
