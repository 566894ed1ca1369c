// Frame intake of the capture store against a bare unmask-and-append of the same frame; the ratio of the two
// shows what the store's bookkeeping (lock, timestamp, window) costs on top of the copy it must make anyway.
#include <benchmark/benchmark.h>

#include <deque>
#include <string>
#include <vector>

#include "service/capture_store.h"

namespace {

std::vector<uint8_t> MaskedFrame(size_t payload_bytes) {
  std::string json = "{\"list\":[";
  while (json.size() < payload_bytes) json += "{\"id\":123456,\"name\":\"member\"},";
  json += "{}]}";
  std::vector<uint8_t> f = {0, 0, 0, 0, 0, 0, 0x00, 103, 0, 0, 0, 0, 5};
  for (char c : json) f.push_back(static_cast<uint8_t>(c) ^ 0x98);
  uint32_t size = static_cast<uint32_t>(f.size() - 4);
  f[0] = static_cast<uint8_t>(size >> 24);
  f[1] = static_cast<uint8_t>(size >> 16);
  f[2] = static_cast<uint8_t>(size >> 8);
  f[3] = static_cast<uint8_t>(size);
  return f;
}

void BM_StoreIngestType5(benchmark::State& state) {
  auto frame = MaskedFrame(static_cast<size_t>(state.range(0)));
  service::CaptureStore::Options o;
  o.count_devices = []() -> common::Result<int64_t> { return 1; };
  service::CaptureStore store(o);
  (void)store.StartCapture();
  for (auto _ : state) {
    store.IngestReassembledFrame(103, static_cast<int64_t>(frame.size()) - 4, "10.0.0.1:8001", "10.0.0.2:5000", frame);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_PeerUnmaskAndAppend(benchmark::State& state) {
  auto frame = MaskedFrame(static_cast<size_t>(state.range(0)));
  std::deque<std::string> window;
  for (auto _ : state) {
    std::string text(frame.size() - 13, '\0');
    for (size_t i = 13; i < frame.size(); ++i) text[i - 13] = static_cast<char>(frame[i] ^ 0x98);
    window.push_back(std::move(text));
    if (window.size() > service::kCaptureWindow) window.pop_front();
    benchmark::DoNotOptimize(window.back().data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * frame.size()));
}

void BM_StoreExportJSON(benchmark::State& state) {
  auto frame = MaskedFrame(1024);
  service::CaptureStore::Options o;
  o.count_devices = []() -> common::Result<int64_t> { return 1; };
  service::CaptureStore store(o);
  (void)store.StartCapture();
  for (size_t i = 0; i < service::kCaptureWindow; ++i) {
    store.IngestReassembledFrame(103, static_cast<int64_t>(frame.size()) - 4, "10.0.0.1:8001", "10.0.0.2:5000", frame);
  }
  for (auto _ : state) {
    auto text = store.ExportToJSONFiltered(0, "");
    benchmark::DoNotOptimize(text->data());
  }
}

BENCHMARK(BM_StoreIngestType5)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_PeerUnmaskAndAppend)->Arg(256)->Arg(4096)->Arg(65536);
BENCHMARK(BM_StoreExportJSON)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
