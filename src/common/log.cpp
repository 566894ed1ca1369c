#include "common/log.h"

#include <cstdio>
#include <mutex>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace common {

spdlog::logger& Logger() {
  // Until the runtime log is set up, lines go to standard error.
  static auto logger = [] {
    auto dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
    auto err = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    err->set_pattern("%Y/%m/%d %H:%M:%S %s:%#: %v");
    dist->add_sink(err);
    auto l = std::make_shared<spdlog::logger>("rezodazezo", dist);
    l->set_level(spdlog::level::trace);
    l->flush_on(spdlog::level::trace);
    return l;
  }();
  return *logger;
}

void ConsoleLine(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace common
