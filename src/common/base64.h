#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

// Base64 in the standard alphabet with padding, and in the URL-safe one without.
namespace common {

// Standard alphabet with "=" padding.
std::string Base64Encode(std::string_view data);
// Line breaks are skipped and the unused bits of the last character ignored; the error names the first byte that
// can't be read ("illegal base64 data at input byte 3").
Result<std::string> Base64Decode(std::string_view text);
// URL-safe alphabet without padding.
std::string Base64URLEncode(std::string_view data);
// Strict: no line breaks or padding, and the unused bits of the last character must be zero.
Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace common
