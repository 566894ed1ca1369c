#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "model/game_records.h"

// The pieces of the battle-report parser (command 92) that have rules of their own.
namespace parse {

// Groups of a packed text: split at delimiter, each piece at ","; empty sub-pieces and pieces left
// without any are dropped, so positions count only the groups kept.
std::vector<std::vector<std::string>> splitAndFilter(std::string_view text, std::string_view delimiter);

// The record with its hero ids, levels and stars filled from the packed texts.
model::BattleReport parseHeroInfo(model::BattleReport report);

}  // namespace parse
