#pragma once
#include <chrono>
#include <cstdint>

#include "capture/frame.h"

namespace capture {

// A note that one lossy burst could repeat thousands of times, so that nothing else stays in the in-memory log:
// the first few are written, then at most one per interval. Those held back are counted, and the count is told
// before the next one written, or on its own once the interval has passed (Due).
class NoteThrottle {
 public:
  static constexpr int64_t kFirstNotes = kUnthrottledResyncNotes;
  static constexpr auto kInterval = kDiagInterval;

  // Whether the note is written now; when it is, TakeHeldBack gives the count to tell first.
  bool Pass(TimePoint now) {
    if (shown_ < kFirstNotes || IntervalPassed(now)) {
      ++shown_;
      last_ = now;
      return true;
    }
    ++held_back_;
    return false;
  }
  // Notes held back since the count was last told; telling it counts as the interval's one line.
  int64_t TakeHeldBack(TimePoint now) {
    const int64_t n = held_back_;
    held_back_ = 0;
    if (n > 0) last_ = now;
    return n;
  }
  bool Due(TimePoint now) const { return held_back_ > 0 && IntervalPassed(now); }

 private:
  // A time before the last note (capture times of two devices) has not waited at all.
  bool IntervalPassed(TimePoint now) const { return last_ == TimePoint{} || now - last_ >= kInterval; }

  int64_t shown_ = 0;
  int64_t held_back_ = 0;
  TimePoint last_{};
};

}  // namespace capture
