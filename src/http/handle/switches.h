#pragma once
#include <atomic>

#include "common/log.h"
#include "http/response.h"

// What every capture switch route does: set its switch, write its log line when it has one, answer its message.
namespace http::handle {

inline void SetCaptureSwitch(Context& c, std::atomic<bool>& sw, bool on, const char* log_line, const char* message) {
  sw = on;
  if (log_line) LOGF("{}", log_line);
  Response{200, message, nullptr}.Success(c);
}

}  // namespace http::handle
