#include "http/body_fields.h"

#include <string>

#include "common/strings.h"
#include "common/utf8.h"
#include "http/response.h"

namespace http {
namespace {

constexpr const char* kJSONType = "application/json";
constexpr const char* kFormType = "application/x-www-form-urlencoded";

std::optional<nlohmann::json> ObjectOf(std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  auto doc = nlohmann::json::parse(common::RepairUTF8(raw), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

void AddFirstValues(const Values& values, nlohmann::json& into) {
  for (const auto& [key, all] : values.Items()) {
    if (!all.empty() && !into.contains(key)) into[key] = all.front();
  }
}

}  // namespace

const nlohmann::json* BodyFields::Find(std::string_view key) const {
  auto it = fields.find(key);
  return it == fields.end() ? nullptr : &*it;
}

bool DeclaresJSON(const Context& c) {
  return common::ToLower(c.Header("Content-Type")).find(kJSONType) != std::string::npos;
}

BodyFields readJSONOrForm(Context& c) {
  BodyFields out;
  const std::string type = common::ToLower(c.Header("Content-Type"));
  auto raw = c.ReadBody(Context::kMaxFormBody);
  if (!raw) out.body_error = raw.error();
  const std::string_view body = raw ? std::string_view(*raw) : std::string_view();
  if (type.find(kJSONType) != std::string::npos) {
    if (auto doc = ObjectOf(body)) {
      out.fields = std::move(*doc);
      return out;
    }
  }
  AddFirstValues(c.FormValues(), out.fields);
  AddFirstValues(c.QueryValues(), out.fields);
  if (out.fields.empty() && type.find(kFormType) == std::string::npos) {
    if (auto doc = ObjectOf(body)) out.fields = std::move(*doc);
  }
  return out;
}

std::optional<nlohmann::json> BodyJSONObject(Context& c) {
  auto raw = c.ReadBody(Context::kMaxFormBody);
  if (!raw) return std::nullopt;
  return ObjectOf(*raw);
}

void ReplyUnreadableBody(Context& c, const common::Error& e) {
  const bool too_large = e.message().find("too large") != std::string::npos;
  ReplyError(c, too_large ? 413 : 400, too_large ? "请求体过大" : "请求体无法读取");
}

}  // namespace http
