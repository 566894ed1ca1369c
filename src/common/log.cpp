#include "common/log.h"

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <atomic>
#include <cstdio>
#include <mutex>

#include "common/text_cap.h"

namespace common {
namespace {

std::atomic<bool> g_buffered{false};

// The logger's one sink: cuts an overlong message before it fans out to every output.
class CappedDistSink : public spdlog::sinks::dist_sink_mt {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (msg.payload.size() <= kMaxLogMessageBytes) {
      spdlog::sinks::dist_sink_mt::sink_it_(msg);
      return;
    }
    const std::string cut = CapLogMessage(std::string_view(msg.payload.data(), msg.payload.size()));
    spdlog::details::log_msg shorter = msg;
    shorter.payload = cut;
    spdlog::sinks::dist_sink_mt::sink_it_(shorter);
  }
};

}  // namespace

std::string CapLogMessage(std::string_view message) { return CapText(message, kMaxLogMessageBytes); }

spdlog::logger& Logger() {
  // Until the runtime log is set up, lines go to standard error.
  static auto logger = [] {
    auto dist = std::make_shared<CappedDistSink>();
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

namespace {

void WriteConsole(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!g_buffered.load(std::memory_order_relaxed)) std::fflush(stdout);
}

void AppendLine(std::string& out, std::string_view text) {
  if (text.size() <= kMaxLogMessageBytes) {
    out += text;
  } else {
    out += CapLogMessage(text);
  }
  out += '\n';
}

}  // namespace

void ConsoleLine(std::string_view text) {
  std::string line;
  AppendLine(line, text);
  WriteConsole(line);
}

void ConsoleLines(std::span<const std::string_view> lines) {
  std::string out;
  for (const auto& l : lines) AppendLine(out, l);
  if (!out.empty()) WriteConsole(out);
}

void BufferConsole() { g_buffered.store(true); }

}  // namespace common
