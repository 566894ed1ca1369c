#pragma once
#include <malloc.h>

#include <atomic>
#include <cstdint>

namespace http {

// A large reply leaves freed memory in the allocator's arenas, to be handed back so that the idle size falls again.
// Trimming walks every arena, so a reply only asks for it, and the worker trims once the reply has gone out, not
// while the client still waits for its end.
inline thread_local bool t_trim_after_reply = false;
inline std::atomic<uint64_t> g_trims_done{0};

inline void TrimAfterReply() { t_trim_after_reply = true; }

inline void TrimIfAsked() {
  if (!t_trim_after_reply) return;
  t_trim_after_reply = false;
  ::malloc_trim(0);
  g_trims_done.fetch_add(1, std::memory_order_relaxed);
}

// Trims done since the start, for the tests to see a reply's trim happen.
inline uint64_t TrimsDone() { return g_trims_done.load(std::memory_order_relaxed); }

}  // namespace http
