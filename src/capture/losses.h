#pragma once
#include <atomic>
#include <cstdint>

// What the capture lost over the life of the process, for the capture status: packets the kernel or the
// interface dropped before libpcap saw them, packets dropped because the queue behind the reading thread was
// full, and frames dropped whole because the decoding pool or the bytes held behind bindings were full.
namespace capture {

struct CaptureLosses {
  int64_t kernel_dropped = 0;
  int64_t dropped_packets = 0;
  int64_t dropped_frames = 0;
};

namespace detail {
inline std::atomic<int64_t> kernel_dropped{0};
inline std::atomic<int64_t> dropped_packets{0};
inline std::atomic<int64_t> dropped_frames{0};
}  // namespace detail

inline void AddKernelDropped(int64_t n) { detail::kernel_dropped.fetch_add(n, std::memory_order_relaxed); }
inline void AddDroppedPackets(int64_t n) { detail::dropped_packets.fetch_add(n, std::memory_order_relaxed); }
inline void AddDroppedFrames(int64_t n) { detail::dropped_frames.fetch_add(n, std::memory_order_relaxed); }
inline CaptureLosses CurrentLosses() {
  return {detail::kernel_dropped.load(std::memory_order_relaxed), detail::dropped_packets.load(std::memory_order_relaxed),
          detail::dropped_frames.load(std::memory_order_relaxed)};
}

}  // namespace capture
