#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/error.h"
#include "http/router.h"

namespace http {

// The JSON reply envelope of the API: {"code", "message", "data"} in that order.
struct Response {
  int64_t Code = 0;
  std::string Message;
  nlohmann::ordered_json Data;  // null when the handler gives none

  // HTTP 200 and code 200 whatever Code holds; an empty message becomes "ok".
  void Success(Context& c) const;
  // Code 0 becomes 500, an empty message "error"; the HTTP status is the code when it lies in 100..599, else 500.
  void Error(Context& c) const;
  void ErrorWithHTTP(Context& c) const { Error(c); }
};

// The error envelope without data that handlers answer a refusal with.
void ReplyError(Context& c, int64_t code, const std::string& message);

// The body of an envelope, as written.
std::string EnvelopeJSON(int64_t code, std::string_view message, const nlohmann::ordered_json& data);
// A success whose data is JSON text written beforehand: the bytes Response{200, "", data}.Success writes.
void ReplyDataText(Context& c, std::string_view data);

// Decimal signed 64-bit: optional "+" or "-", digits only. The target is left alone on failure.
common::Status ParseInt(std::string_view text, int64_t& out);
// Decimal unsigned 64-bit: digits only.
common::Status ParseUint(std::string_view text, uint64_t& out);

}  // namespace http
