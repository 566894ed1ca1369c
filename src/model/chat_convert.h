#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "model/game_records.h"

// Converters of the game's positional chat and manifesto cells to records.
namespace model {

// Cells a chat line and a manifesto need at least; shorter ones give an all-zero record.
constexpr size_t kChatCells = 46;
constexpr size_t kManifestoCells = 19;

// The text up to, not including, its first '#'; the whole text without one.
std::string splitAtHash(std::string_view s);

ChatMessage ToChatMessage(int64_t msg_id, const nlohmann::json& data);
Manifesto ToManifesto(const nlohmann::json& data);

}  // namespace model
