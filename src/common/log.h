#pragma once
#include <memory>
#include <string_view>

#include <spdlog/spdlog.h>

// The one standard logger: no levels, every line prefixed with local date, time, file and line.
namespace common {

spdlog::logger& Logger();
// Writes a line to the console alone, without the prefix; it reaches neither the ring nor the file.
void ConsoleLine(std::string_view text);

}  // namespace common

#define LOGF(...) SPDLOG_LOGGER_CALL((&::common::Logger()), ::spdlog::level::info, __VA_ARGS__)
