#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "http/router.h"

// A request body as a map of fields, for routes that take a JSON object or a form alike.
namespace http {

struct BodyFields {
  // Field name to value: JSON kinds from a JSON body, texts from a form or the query.
  nlohmann::json fields = nlohmann::json::object();
  // Set when the body was refused (over the size bound) or could not be read; its fields are then missing.
  std::optional<common::Error> body_error;

  const nlohmann::json* Find(std::string_view key) const;
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
};

// A JSON object body is taken whole (never merged with the query). Otherwise the first value of each field of
// a url-encoded body, then query parameters the body did not name; when that gives nothing and the body is not
// declared url-encoded, a JSON object body sent under another content type. The body is read up to
// Context::kMaxFormBody in every case.
BodyFields readJSONOrForm(Context& c);

// The body as one JSON object whatever its content type, invalid UTF-8 replaced; no value when it is none.
std::optional<nlohmann::json> BodyJSONObject(Context& c);

// Whether the request's Content-Type names JSON.
bool DeclaresJSON(const Context& c);

// The refusal of a body that could not be taken: 413 over the bound, else 400.
void ReplyUnreadableBody(Context& c, const common::Error& e);

}  // namespace http
