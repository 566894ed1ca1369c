#pragma once
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

// The one standard logger: no levels, every line prefixed with local date, time, file and line.
namespace common {

// The most bytes of one message; a longer one is cut at a character boundary and ends in a note saying so, so
// that no input can swell the console, the ring or the file.
constexpr size_t kMaxLogMessageBytes = 8 << 10;

spdlog::logger& Logger();
// The message as it is logged: unchanged up to kMaxLogMessageBytes, else cut with a visible note.
std::string CapLogMessage(std::string_view message);
// Writes a line (capped as above) to the console alone, without the prefix; it reaches neither the ring nor the file.
void ConsoleLine(std::string_view text);
// The same for several lines, written together: no other thread's line comes between them.
void ConsoleLines(std::span<const std::string_view> lines);

// Once the runtime log runs its flusher, console lines wait in stdio's buffer with the log lines, in one order.
void BufferConsole();

}  // namespace common

#define LOGF(...) SPDLOG_LOGGER_CALL((&::common::Logger()), ::spdlog::level::info, __VA_ARGS__)
