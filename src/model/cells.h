#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// Readers of the cells of decoded game rows.
namespace model {

// A number's value truncated toward zero (saturating at the 64-bit range); 0 for anything else.
int64_t toInt64(const nlohmann::json& v);
inline int64_t toInt(const nlohmann::json& v) { return toInt64(v); }
// Text itself; empty for anything else.
std::string toString(const nlohmann::json& v);
bool isNumber(const nlohmann::json& v);
// Short kind labels of at most the first eleven elements, then "..." when there are more.
std::vector<std::string> typeNames(const nlohmann::json& arr);
// typeNames as one text: "[number string ...]".
std::string typeNamesText(const nlohmann::json& arr);

}  // namespace model
