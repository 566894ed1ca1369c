#pragma once
#include <future>
#include <system_error>
#include <type_traits>

namespace common {

// Runs fn on a thread of its own; where none can start, when its result is asked for.
template <typename Fn>
auto RunAside(const Fn& fn) -> std::future<std::invoke_result_t<Fn>> {
  try {
    return std::async(std::launch::async, fn);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, fn);
  }
}

}  // namespace common
