#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

// JSON numbers as 64-bit integers, one rule for every reader of game rows and request bodies.
namespace common {

enum class JsonIntRule {
  kCut,        // a fraction is cut toward zero
  kWholeOnly,  // only a finite whole number counts (1.0 does): a fraction or an infinity gives no value
  kCutOrText,  // as kCut, and a string holding a decimal integer (ReadInt64 after trimming blanks) counts too
};

// The number cut toward zero; beyond the 64-bit range it takes the nearest bound. No value for NaN, for what
// the rule refuses, and for anything that is no number: booleans, null, strings unless kCutOrText, lists, objects.
std::optional<int64_t> JsonInt64(const nlohmann::json& v, JsonIntRule rule = JsonIntRule::kCut);
std::optional<int64_t> JsonInt64(const nlohmann::ordered_json& v, JsonIntRule rule = JsonIntRule::kCut);

}  // namespace common
