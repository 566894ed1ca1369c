#include "http/response.h"

#include <fmt/format.h>

#include <charconv>

#include "common/json.h"
#include "common/number_parse.h"
#include "common/text_cap.h"

namespace http {
namespace {

constexpr int64_t kOK = 200;
constexpr int64_t kInternal = 500;
constexpr int64_t kMinStatus = 100;
constexpr int64_t kMaxStatus = 599;
// An error message carries a failure's text after its prefix; however long that text, the reply stays small.
constexpr size_t kMaxErrorMessageBytes = 4 << 10;

void Write(Context& c, int status, int64_t code, std::string_view message, const nlohmann::ordered_json& data) {
  c.Data(status, "application/json; charset=utf-8", EnvelopeJSON(code, message, data));
}

}  // namespace

namespace {

// The envelope up to its data; written, not built, so that a large data value is never copied.
std::string EnvelopeHead(int64_t code, std::string_view message) {
  std::string out = "{\"code\":" + std::to_string(code) + ",\"message\":";
  common::AppendJSONString(out, message);
  out += ",\"data\":";
  return out;
}

}  // namespace

std::string EnvelopeJSON(int64_t code, std::string_view message, const nlohmann::ordered_json& data) {
  std::string out = EnvelopeHead(code, message);
  common::AppendJSON(out, data);
  out += '}';
  return out;
}

void ReplyDataText(Context& c, std::string_view data) {
  std::string out = EnvelopeHead(kOK, "ok");
  out.append(data);
  out += '}';
  c.Data(static_cast<int>(kOK), "application/json; charset=utf-8", std::move(out));
}

void Response::Success(Context& c) const {
  Write(c, static_cast<int>(kOK), kOK, Message.empty() ? "ok" : Message, Data);
}

void Response::Error(Context& c) const {
  const int64_t code = Code == 0 ? kInternal : Code;
  const int64_t status = (code >= kMinStatus && code <= kMaxStatus) ? code : kInternal;
  Write(c, static_cast<int>(status), code, Message.empty() ? "error" : common::CapText(Message, kMaxErrorMessageBytes),
        Data);
}

common::Status ParseInt(std::string_view text, int64_t& out) {
  auto v = common::ParseInt64(text);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

common::Status ParseUint(std::string_view text, uint64_t& out) {
  auto v = common::ParseUint64(text);
  if (!v) return common::Fail(v.error());
  out = *v;
  return common::Ok();
}

void ReplyError(Context& c, int64_t code, const std::string& message) { Response{code, message, nullptr}.Error(c); }

}  // namespace http
