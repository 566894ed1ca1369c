#pragma once
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/router.h"
#include "sql/orm/query.h"

// Request parameters as the data routes read them: leniently, and from one named source at a time (the query,
// the body's form fields, or a JSON body), since several routes read one before the other.
namespace http {

// The first text that is not blank once trimmed, returned untrimmed; empty when there is none.
std::string firstNonEmptyOf(std::span<const std::string_view> texts);
template <typename... T>
std::string firstNonEmpty(const T&... texts) {
  const std::array<std::string_view, sizeof...(T)> all{std::string_view(texts)...};
  return firstNonEmptyOf(all);
}

// A whole number read leniently: the fallback when the text is not one (blanks are not skipped).
int64_t IntOr(std::string_view text, int64_t fallback = 0);
// A decimal number read leniently, the fallback when the text is not a finite one.
double FloatOr(std::string_view text, double fallback = 0);
// A parameter that may be missing: if_absent then, 0 when it is present but not a whole number.
int64_t IntOrAbsent(const std::optional<std::string>& raw, int64_t if_absent);

// A page number: below 1, or unreadable, it counts as 1.
int64_t PageNumber(std::string_view text);
// A page size or limit inside [lo, hi]; outside, or unreadable, the route's default (not the nearest bound).
int64_t SizeWithin(std::string_view text, int64_t lo, int64_t hi, int64_t fallback);

struct PagingRule {
  int64_t default_size = 20;
  int64_t min_size = 1;
  int64_t max_size = 100;
};
struct Paging {
  int64_t page = 1;
  int64_t page_size = 20;
  // Rows to skip; saturates instead of overflowing for absurd pages.
  int64_t Offset() const;
};
// The query's page and page_size under the route's rule.
Paging QueryPaging(const Context& c, const PagingRule& rule);

// The query's page and page_size without bounds on the size: an absent size is 20, one that does not read is 0
// (an empty page), a negative one means every row.
Paging UnboundedQueryPaging(const Context& c);
// Limit and offset of such a page: a limit only for a size of 0 or more, an offset only when above 0.
void ApplyUnboundedPaging(sql::orm::Query& q, const Paging& p);

// The query parameter, trimmed, as a whole number; no value when it is missing, blank or not a number.
std::optional<int64_t> queryInt(const Context& c, std::string_view key);

// The body's form field (url-encoded or multipart, see PostFormValue), else the query parameter of the same name:
// the first of the two that is not blank.
std::string FormOrQuery(Context& c, std::string_view key);

// The body read as one JSON object, once per request whatever its content type; null when it is not one.
const nlohmann::json* JSONObjectBody(Context& c);

}  // namespace http
