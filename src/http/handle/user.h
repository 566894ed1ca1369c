#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "http/router.h"

// The signed-in user's own account; these helpers also serve the administrators' user list.
namespace http::handle::user {

// The acting user's id as the access checks left it; 0 when missing.
uint64_t ActingUser(const Context& c);

// A field of a url-encoded or multipart form body; never the query.
std::optional<std::string> BodyFormField(Context& c, const std::string& key);

}  // namespace http::handle::user
