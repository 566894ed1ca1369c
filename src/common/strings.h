#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace common {

// Without leading and trailing Unicode white space (common::IsWhiteSpace).
std::string TrimSpace(std::string_view s);
std::string ToLower(std::string_view s);
bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// Cut at every separator, trim each piece, drop empty pieces.
std::vector<std::string> SplitAndTrim(std::string_view s, std::string_view sep);

}  // namespace common
