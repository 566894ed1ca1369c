#pragma once
#include <string>
#include <string_view>

namespace common {

bool IsValidUTF8(std::string_view s);
// The text with every invalid UTF-8 sequence replaced by U+FFFD; valid text comes back unchanged.
std::string RepairUTF8(std::string_view s);

}  // namespace common
