#pragma once
#include <malloc.h>

namespace http {

// A large reply leaves freed memory in the allocator's arenas, to be handed back so that the idle size falls again.
// Trimming walks every arena, so a reply only asks for it, and the worker trims once the reply has gone out, not
// while the client still waits for its end.
inline thread_local bool t_trim_after_reply = false;

inline void TrimAfterReply() { t_trim_after_reply = true; }

inline void TrimIfAsked() {
  if (!t_trim_after_reply) return;
  t_trim_after_reply = false;
  ::malloc_trim(0);
}

}  // namespace http
