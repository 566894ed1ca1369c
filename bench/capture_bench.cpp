// The capture stage (headers, streams, cutting, unmasking, SHA-1, de-duplication, the hand-off to the decoding
// workers) over generated pcap files, against a bare pcap_next_ex loop over the same files, as a ratio of bytes
// per second. Also the resident size with many half-received frames and a zlib bomb, against the caps.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <spdlog/sinks/dist_sink.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <random>

#include "capture/decode_pool.h"
#include "capture/frame_handler.h"
#include "capture/intake.h"
#include "common/log.h"
#include "common/zlib.h"
#include "fixtures/frame_builder.h"
#include "fixtures/pcap_replay.h"
#include "fixtures/pcap_writer.h"
#include "fixtures/temp_dir.h"

namespace {
using fixtures::Bytes;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileBytes = 48u << 20;
constexpr size_t kMss = 1448;
constexpr int kClients = 8;

// Server-to-client streams of frames made by next_frame, cut at the MSS, with every 50th pair of segments
// swapped and every 40th segment sent twice.
template <typename NextFrame>
void WriteTraffic(const std::string& path, NextFrame next_frame) {
  fixtures::PcapWriter w(path, 1);
  auto bases = fixtures::ClientStreams(kClients);
  size_t written = 0;
  size_t round = 0;
  while (written < kFileBytes) {
    auto& base = bases[round++ % bases.size()];
    Bytes stream;
    while (stream.size() < size_t{64} * 1024) {
      Bytes f = next_frame();
      stream.insert(stream.end(), f.begin(), f.end());
    }
    auto segs = fixtures::Segments(base, stream, kMss);
    base.seq += static_cast<uint32_t>(stream.size());
    // The first segment of a direction stays first: a stream anchored behind a lost start never recovers.
    for (size_t i = 25; i + 1 < segs.size(); i += 50) std::swap(segs[i], segs[i + 1]);
    for (size_t i = 0; i < segs.size(); ++i) {
      Bytes pkt = fixtures::Packet(fixtures::Link::kEthernet, segs[i]);
      w.Write(pkt);
      written += pkt.size();
      if (i % 40 == 39) {
        w.Write(pkt);
        written += pkt.size();
      }
    }
  }
}

struct Files {
  fixtures::TempDir dir;
  std::string small_type5 = dir.File("type5.pcap");
  std::string type3_8k = dir.File("type3.pcap");
  Files() {
    uint64_t n = 0;
    WriteTraffic(small_type5, [&] {
      std::string json = "{\"id\":" + std::to_string(n++) + ",\"name\":\"member\",\"power\":123456,\"wu\":[1,2,3]";
      json.append(",\"note\":\"").append(80 + n % 120, 'x').append("\"}");
      return fixtures::MaskedFrame(static_cast<uint32_t>(4000 + n % 50), json);
    });
    std::mt19937_64 rng(7);
    WriteTraffic(type3_8k, [&] {
      Bytes payload(8192);
      for (size_t i = 0; i < payload.size(); i += 8) {
        uint64_t v = rng();
        std::memcpy(payload.data() + i, &v, 8);
      }
      payload[0] = 0x78;
      payload[1] = 0x9C;
      return fixtures::Frame(92, 3, payload);
    });
  }
  const std::string& Get(int which) const { return which == 0 ? small_type5 : type3_8k; }
};

const Files& TheFiles() {
  static Files files;
  return files;
}

void SilenceLog() {
  static bool done = [] {
    static_cast<spdlog::sinks::dist_sink_mt&>(*common::Logger().sinks().front()).set_sinks({});
    return true;
  }();
  (void)done;
}

size_t BareRead(const std::string& path) {
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t* h = pcap_open_offline(path.c_str(), errbuf);
  if (!h) return 0;
  size_t bytes = 0;
  pcap_pkthdr* hdr;
  const u_char* data;
  while (pcap_next_ex(h, &hdr, &data) == 1) {
    bytes += hdr->caplen;
    benchmark::DoNotOptimize(data[0]);
  }
  pcap_close(h);
  return bytes;
}

// with_pool: every frame goes through the hand-off to the real decoding workers, which check it for a
// duplicate and run a parser that does nothing, as in the product; the stage ends when the workers have run
// every job. Without the pool, the capture thread checks the frames itself.
size_t Stage(const std::string& path, size_t* frames, bool with_pool = true) {
  std::atomic<size_t> count{0};
  capture::FrameHooks hooks;
  hooks.ingest_reassembled_frame = [&](int64_t, int64_t, const std::string&, const std::string&,
                                       std::span<const uint8_t>) { ++count; };
  std::optional<capture::DecodePool> pool;
  if (with_pool) pool.emplace([](int64_t, const std::string&, const std::string&) { return true; });
  capture::FrameHandler handler(hooks, pool ? &*pool : nullptr);
  capture::Intake intake(handler, {});
  auto r = fixtures::ReplayPcapFile(path, "bench0", 8001, intake);
  if (pool) pool->WaitIdle();
  if (frames) *frames = count;
  return r ? std::filesystem::file_size(path) : 0;
}

void BM_BarePcapRead(benchmark::State& state) {
  SilenceLog();
  const std::string& path = TheFiles().Get(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) bytes += BareRead(path);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_CaptureStage(benchmark::State& state) {
  SilenceLog();
  const std::string& path = TheFiles().Get(static_cast<int>(state.range(0)));
  size_t bytes = 0, frames = 0;
  for (auto _ : state) bytes += Stage(path, &frames);
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["frames"] = static_cast<double>(frames);
}

// Both loops in the same iteration, so the ratio compares like with like. Second argument 0: without the
// decoding hand-off, for comparison with the whole stage.
void BM_StageVsBare(benchmark::State& state) {
  SilenceLog();
  const std::string& path = TheFiles().Get(static_cast<int>(state.range(0)));
  const bool with_pool = state.range(1) != 0;
  double bare_s = 0, stage_s = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    bytes += BareRead(path);
    auto t1 = Clock::now();
    Stage(path, nullptr, with_pool);
    auto t2 = Clock::now();
    bare_s += std::chrono::duration<double>(t1 - t0).count();
    stage_s += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["bare_MBps"] = static_cast<double>(bytes) / bare_s / 1e6;
  state.counters["stage_MBps"] = static_cast<double>(bytes) / stage_s / 1e6;
  state.counters["stage_vs_bare"] = bare_s / stage_s;
}

size_t ResidentKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stoul(line.substr(std::strlen(field)));
  }
  return 0;
}

// 10,000 directions each holding part of a large frame, then a 4 MiB zlib bomb through the inflater.
void BM_MemoryBound(benchmark::State& state) {
  SilenceLog();
  for (auto _ : state) {
    const size_t before = ResidentKiB("VmRSS:");
    capture::FrameHandler handler({}, nullptr);
    capture::Intake intake(handler, {});
    Bytes part = fixtures::Frame(103, 3, Bytes(60000, 0x41), 1000000);
    std::vector<Bytes> packets;
    for (int c = 0; c < 10000; ++c) {
      fixtures::Segment s{"10.0.0.1", 8001, "10.1." + std::to_string(c / 250) + "." + std::to_string(c % 250),
                          50000,      1,    part};
      Bytes pkt = fixtures::Packet(fixtures::Link::kEthernet, s);
      intake.handlePacket(capture::DecodePacket(capture::kLinkEthernet, pkt), "bench0");
    }
    const size_t streams = ResidentKiB("VmRSS:");
    Bytes bomb = fixtures::ZlibBomb(4u << 20, 1);
    std::string out = common::parseZlibData(std::span<const unsigned char>(bomb.data(), bomb.size()));
    state.counters["conn_states"] = static_cast<double>(intake.ConnStateCount());
    state.counters["buffered_MiB"] = static_cast<double>(intake.BufferedBytes()) / (1 << 20);
    state.counters["rss_streams_MiB"] = static_cast<double>(streams - before) / 1024;
    state.counters["bomb_bytes"] = static_cast<double>(bomb.size());
    state.counters["bomb_out"] = static_cast<double>(out.size());
    state.counters["peak_rss_MiB"] = static_cast<double>(ResidentKiB("VmHWM:")) / 1024;
    state.counters["cap_buffered_MiB"] = static_cast<double>(capture::kMaxBufferedTotal >> 20);
    state.counters["cap_inflate_MiB"] = static_cast<double>(common::kMaxInflatedBytes >> 20);
  }
}

BENCHMARK(BM_MemoryBound)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BarePcapRead)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureStage)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageVsBare)->ArgsProduct({{0, 1}, {1, 0}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
