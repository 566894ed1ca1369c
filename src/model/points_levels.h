#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The level table (bands of total points) and the season table beside the points rules; pure values, their
// normalisation and their stored JSON form.
namespace model {

struct PointsLevel {
  std::string Name;
  double MinPoints = 0;
  std::string Color;
  std::string Icon;
  bool operator==(const PointsLevel&) const = default;
};

struct PointsLevelsConfig {
  bool Enabled = false;
  std::vector<PointsLevel> Levels;
  bool operator==(const PointsLevelsConfig&) const = default;
};

struct PointsSeason {
  std::string Key;
  std::string Name{};
  int64_t StartAt = 0;  // 0 or below: not set
  int64_t EndAt = 0;
  bool Active = false;  // set on every save, never taken from the caller
  std::string Note{};
  int64_t CreatedAt = 0;
  bool operator==(const PointsSeason&) const = default;
};

struct PointsSeasonConfig {
  std::string CurrentKey;
  std::vector<PointsSeason> Seasons;
  bool operator==(const PointsSeasonConfig&) const = default;
};

// Every ranking walks the level table for each member and every page carries both tables: a few hundred entries
// are plenty, more would make each alliance's pages slow.
inline constexpr size_t kMaxPointsLevels = 500;
inline constexpr size_t kMaxPointsSeasons = 500;
// A season key lands in the ledger's season column.
inline constexpr size_t kMaxSeasonKeyChars = 64;

// Enabled, with six levels from 新兵 at 0 to 战神 at 200.
PointsLevelsConfig DefaultPointsLevels();
// An empty table becomes the default one; otherwise levels sorted by min_points (stable), the floor level put
// in front when the first starts above 0, names trimmed and min_points rounded to a tenth. Fails with
// kPointsLevelInvalid for a blank name or a negative min_points, with kInvalidInput for more than
// kMaxPointsLevels levels.
common::Result<PointsLevelsConfig> NormalizePointsLevels(PointsLevelsConfig c);
// Keys and names trimmed, a missing name filled with the key and active set from current_key. Fails with
// kPointsSeasonInvalid for a blank or repeated key, a start after the end, or a current_key that names none;
// with kInvalidInput for more than kMaxPointsSeasons seasons or a key longer than kMaxSeasonKeyChars.
common::Result<PointsSeasonConfig> NormalizePointsSeason(PointsSeasonConfig c);

nlohmann::ordered_json ToJSON(const PointsLevel& l);
nlohmann::ordered_json ToJSON(const PointsLevelsConfig& c);
nlohmann::ordered_json ToJSON(const PointsSeason& s);
nlohmann::ordered_json ToJSON(const PointsSeasonConfig& c);

// Readers over an empty table: missing and null keys stay empty, a value of the wrong kind fails.
common::Result<PointsLevelsConfig> LevelsConfigFromJSON(const nlohmann::json& doc);
common::Result<std::vector<PointsLevel>> LevelListFromJSON(const nlohmann::json& doc);
common::Result<PointsSeasonConfig> SeasonConfigFromJSON(const nlohmann::json& doc);
common::Result<std::vector<PointsSeason>> SeasonListFromJSON(const nlohmann::json& doc);

// The same from text; unreadable JSON fails.
template <class T>
common::Result<T> FromJSONText(std::string_view text, common::Result<T> (*from)(const nlohmann::json&)) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return common::Fail("json: text is not valid JSON");
  return from(doc);
}

}  // namespace model
