#pragma once
#include <string>

#include "common/error.h"
#include "model/points_levels.h"
#include "model/points_rules.h"

// The points rules, the level table and the season table: one copy for the whole system in the settings store,
// read anew on every use. Readers never fail; they fall back to the defaults (the empty season table).
namespace service {

inline constexpr const char* kPointsRulesKey = "points_rules";
inline constexpr const char* kPointsLevelsKey = "points_levels";
inline constexpr const char* kPointsSeasonKey = "points_season";

model::PointsRules GetPointsRules();
// Normalises and stores the rules; the stored text stays as it was on any error.
common::Result<model::PointsRules> SavePointsRules(const model::PointsRules& r);

model::PointsLevelsConfig GetPointsLevels();
common::Result<model::PointsLevelsConfig> SavePointsLevels(const model::PointsLevelsConfig& c);

model::PointsSeasonConfig GetPointsSeason();
common::Result<model::PointsSeasonConfig> SavePointsSeason(const model::PointsSeasonConfig& c);

}  // namespace service
