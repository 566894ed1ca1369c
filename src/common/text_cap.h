#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace common {

// The text unchanged up to max_bytes, else cut at a character boundary with a note saying how long it was.
std::string CapText(std::string_view text, size_t max_bytes);

}  // namespace common
