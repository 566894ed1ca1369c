// MySQL writes that lost their connection: waited for and tried again on a fresh one, within a bound.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include "common/log.h"
#include "sql/db.h"
#include "sql/db_impl.h"

namespace sql {

namespace {

std::atomic<uint64_t> given_up{0};

constexpr auto kFirstPause = std::chrono::milliseconds(100);
constexpr auto kLongestPause = std::chrono::seconds(2);

}  // namespace

namespace detail {

bool IsLostConnectionNumber(unsigned int err_num) {
  // 2002/2003: no connection could be made (socket, TCP) — nothing ran on it.
  for (unsigned int n : {2002u, 2003u, 2006u, 2013u, 2055u, 1927u, 4031u}) {
    if (err_num == n) return true;
  }
  return false;
}

common::Status RetryWrite(DB::Impl& impl, const std::function<common::Status(bool* retry)>& attempt) {
  if (impl.dialect != Dialect::kMySQL) {
    bool retry = false;
    return attempt(&retry);
  }
  const auto start = std::chrono::steady_clock::now();
  auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(kFirstPause);
  for (int tries = 1;; ++tries) {
    bool retry = false;
    common::Status st = attempt(&retry);
    if (st || !retry) return st;
    const auto waited = std::chrono::steady_clock::now() - start;
    if (waited >= kWriteRetryFor) {
      given_up.fetch_add(1, std::memory_order_relaxed);
      LOGF("[db] write on {} given up after {} attempts in {}s, {} given up so far: {}", impl.describe, tries,
           std::chrono::duration_cast<std::chrono::seconds>(waited).count(), GivenUpWrites(), st.error().message());
      return st;
    }
    if (tries == 1) {
      LOGF("[db] connection to {} lost; writes wait and are retried on a fresh connection: {}", impl.describe,
           st.error().message());
    }
    impl.RecheckIdleSessions();
    std::this_thread::sleep_for(pause);
    pause = std::min<std::chrono::milliseconds>(pause * 2, kLongestPause);
  }
}

void CountGivenUpWrite() { given_up.fetch_add(1, std::memory_order_relaxed); }

}  // namespace detail

bool IsLostConnection(const common::Error& err) {
  const std::string& m = err.message();
  if (!m.starts_with("Error ")) return false;
  unsigned int n = 0;
  auto [end, ec] = std::from_chars(m.data() + 6, m.data() + m.size(), n);
  return ec == std::errc() && end != m.data() + m.size() && *end == ':' && detail::IsLostConnectionNumber(n);
}

uint64_t GivenUpWrites() { return given_up.load(std::memory_order_relaxed); }

}  // namespace sql
