#include "http/params.h"

#include "common/number.h"
#include "common/strings.h"
#include "http/multipart.h"

namespace http {
namespace {
constexpr const char* kJSONBodyKey = "params.json_body";
}  // namespace

std::string firstNonEmptyOf(std::span<const std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!common::TrimSpace(t).empty()) return std::string(t);
  }
  return "";
}

int64_t IntOr(std::string_view text, int64_t fallback) { return common::ReadInt64(text).value_or(fallback); }

double FloatOr(std::string_view text, double fallback) { return common::ReadFloat64(text).value_or(fallback); }

int64_t IntOrAbsent(const std::optional<std::string>& raw, int64_t if_absent) {
  return raw ? IntOr(*raw, 0) : if_absent;
}

int64_t PageNumber(std::string_view text) {
  const int64_t page = IntOr(text, 0);
  return page < 1 ? 1 : page;
}

int64_t SizeWithin(std::string_view text, int64_t lo, int64_t hi, int64_t fallback) {
  const auto v = common::ReadInt64(text);
  return v && *v >= lo && *v <= hi ? *v : fallback;
}

int64_t Paging::Offset() const {
  int64_t offset = 0;
  if (page <= 1 || page_size <= 0) return 0;
  if (__builtin_mul_overflow(page - 1, page_size, &offset)) return INT64_MAX;
  return offset;
}

Paging QueryPaging(const Context& c, const PagingRule& rule) {
  Paging p;
  p.page = PageNumber(c.Query("page"));
  p.page_size = SizeWithin(c.Query("page_size"), rule.min_size, rule.max_size, rule.default_size);
  return p;
}

Paging UnboundedQueryPaging(const Context& c) {
  constexpr int64_t kDefaultSize = 20;
  Paging p;
  p.page = PageNumber(c.Query("page"));
  p.page_size = IntOrAbsent(c.GetQuery("page_size"), kDefaultSize);
  return p;
}

void ApplyUnboundedPaging(sql::orm::Query& q, const Paging& p) {
  if (p.page_size >= 0) q.Limit(p.page_size);
  if (const int64_t offset = p.Offset(); offset > 0) q.Offset(offset);
}

std::optional<int64_t> queryInt(const Context& c, std::string_view key) {
  const std::string raw = common::TrimSpace(c.Query(key));
  if (raw.empty()) return std::nullopt;
  return common::ReadInt64(raw);
}

std::string FormOrQuery(Context& c, std::string_view key) {
  const std::string form = PostFormValue(c, key).value_or("");
  return firstNonEmpty(form, c.Query(key));
}

const nlohmann::json* JSONObjectBody(Context& c) {
  if (const auto* cached = c.GetAs<nlohmann::json>(kJSONBodyKey)) return cached->is_object() ? cached : nullptr;
  nlohmann::json doc;  // null unless the body is an object
  if (auto body = c.ReadBody(Context::kMaxFormBody); body && !body->empty()) {
    auto parsed = nlohmann::json::parse(*body, nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) doc = std::move(parsed);
  }
  c.Set(kJSONBodyKey, std::move(doc));
  const auto* stored = c.GetAs<nlohmann::json>(kJSONBodyKey);
  return stored->is_object() ? stored : nullptr;
}

}  // namespace http
