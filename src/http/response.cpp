#include "http/response.h"

#include <fmt/format.h>

#include <charconv>

#include "common/gofmt.h"
#include "common/json.h"

namespace http {
namespace {

constexpr int64_t kOK = 200;
constexpr int64_t kInternal = 500;
constexpr int64_t kMinStatus = 100;
constexpr int64_t kMaxStatus = 599;

void Write(Context& c, int status, int64_t code, std::string_view message, const nlohmann::ordered_json& data) {
  c.Data(status, "application/json; charset=utf-8", EnvelopeJSON(code, message, data));
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s)
    if (ch < '0' || ch > '9') return false;
  return true;
}

common::Status SyntaxError(const char* fn, std::string_view text) {
  return common::Fail(fmt::format("strconv.{}: parsing {}: invalid syntax", fn, common::Quote(text)));
}
common::Status RangeError(const char* fn, std::string_view text) {
  return common::Fail(fmt::format("strconv.{}: parsing {}: value out of range", fn, common::Quote(text)));
}

}  // namespace

std::string EnvelopeJSON(int64_t code, std::string_view message, const nlohmann::ordered_json& data) {
  nlohmann::ordered_json body;
  body["code"] = code;
  body["message"] = std::string(message);
  body["data"] = data;
  return common::EncodeJSON(body);
}

void Response::Success(Context& c) const {
  Write(c, static_cast<int>(kOK), kOK, Message.empty() ? "ok" : Message, Data);
}

void Response::Error(Context& c) const {
  const int64_t code = Code == 0 ? kInternal : Code;
  const int64_t status = (code >= kMinStatus && code <= kMaxStatus) ? code : kInternal;
  Write(c, static_cast<int>(status), code, Message.empty() ? "error" : Message, Data);
}

common::Status ParseInt(std::string_view text, int64_t& out) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!AllDigits(digits)) return SyntaxError("ParseInt", text);
  uint64_t magnitude = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (ec != std::errc() || ptr != digits.data() + digits.size() || magnitude > kMaxPositive + (negative ? 1 : 0)) {
    return RangeError("ParseInt", text);
  }
  out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return common::Ok();
}

common::Status ParseUint(std::string_view text, uint64_t& out) {
  if (!AllDigits(text)) return SyntaxError("ParseUint", text);
  uint64_t value = 0;
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size()) return RangeError("ParseUint", text);
  out = value;
  return common::Ok();
}

}  // namespace http
