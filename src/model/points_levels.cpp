#include "model/points_levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "common/strings.h"
#include "common/utf8.h"
#include "model/points_json.h"
#include "model/points_rules.h"

namespace model {
namespace {

using points_json::ReadStrict;

const PointsLevel& FloorLevel() {
  static const PointsLevel floor{"新兵", 0, "#94a3b8", "recruit"};
  return floor;
}

common::Status NotAn(const char* what, const nlohmann::json& doc) {
  return common::Fail(std::string("json: ") + what + " is not an object but " + doc.type_name());
}

common::Result<PointsLevel> LevelFromJSON(const nlohmann::json& doc) {
  PointsLevel l;
  if (doc.is_null()) return l;
  if (!doc.is_object()) return std::unexpected(NotAn("a level", doc).error());
  for (auto st : {ReadStrict(doc, "name", l.Name), ReadStrict(doc, "min_points", l.MinPoints),
                  ReadStrict(doc, "color", l.Color), ReadStrict(doc, "icon", l.Icon)}) {
    if (!st) return common::Fail(st.error());
  }
  return l;
}

common::Result<PointsSeason> SeasonFromJSON(const nlohmann::json& doc) {
  PointsSeason s;
  if (doc.is_null()) return s;
  if (!doc.is_object()) return std::unexpected(NotAn("a season", doc).error());
  for (auto st :
       {ReadStrict(doc, "key", s.Key), ReadStrict(doc, "name", s.Name), ReadStrict(doc, "start_at", s.StartAt),
        ReadStrict(doc, "end_at", s.EndAt), ReadStrict(doc, "active", s.Active), ReadStrict(doc, "note", s.Note),
        ReadStrict(doc, "created_at", s.CreatedAt)}) {
    if (!st) return common::Fail(st.error());
  }
  return s;
}

// A JSON list (null reads as none) of items read one by one.
template <class T>
common::Result<std::vector<T>> ListFromJSON(const nlohmann::json& doc,
                                            common::Result<T> (*item)(const nlohmann::json&)) {
  std::vector<T> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) return common::Fail(std::string("json: expected a list but got ") + doc.type_name());
  for (const auto& e : doc) {
    auto v = item(e);
    if (!v) return common::Fail(v.error());
    out.push_back(std::move(*v));
  }
  return out;
}

const nlohmann::json& KeyOrNull(const nlohmann::json& doc, const char* key) {
  static const nlohmann::json null_value;
  auto it = doc.find(key);
  return it == doc.end() ? null_value : *it;
}

// By min_points, equal ones in their given order (ties broken by position, so a plain sort is stable).
void SortStably(std::vector<PointsLevel>& levels) {
  std::vector<size_t> order(levels.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    if (levels[a].MinPoints < levels[b].MinPoints) return true;
    if (levels[b].MinPoints < levels[a].MinPoints) return false;
    return a < b;
  });
  std::vector<PointsLevel> sorted;
  sorted.reserve(levels.size());
  for (size_t i : order) sorted.push_back(std::move(levels[i]));
  levels = std::move(sorted);
}

}  // namespace

PointsLevelsConfig DefaultPointsLevels() {
  return {true,
          {FloorLevel(),
           {"精锐", 10, "#22c55e", "elite"},
           {"校尉", 30, "#3b82f6", "officer"},
           {"将军", 60, "#a855f7", "general"},
           {"大都督", 100, "#f59e0b", "marshal"},
           {"战神", 200, "#ef4444", "god"}}};
}

common::Result<PointsLevelsConfig> NormalizePointsLevels(PointsLevelsConfig c) {
  if (c.Levels.empty()) return DefaultPointsLevels();
  if (c.Levels.size() > kMaxPointsLevels) {
    return common::Fail(fmt::format("等级配置不合法（最多 {} 个等级）", kMaxPointsLevels),
                        common::ErrorKind::kInvalidInput);
  }
  auto refuse = [] { return common::Fail("invalid level config", common::ErrorKind::kPointsLevelInvalid); };
  // NaN and infinities are no minimum (JSON can't store them), and NaN would break the ordering.
  for (const PointsLevel& l : c.Levels) {
    if (!std::isfinite(l.MinPoints)) return refuse();
  }
  SortStably(c.Levels);
  if (c.Levels.front().MinPoints > 0) c.Levels.insert(c.Levels.begin(), FloorLevel());
  for (PointsLevel& l : c.Levels) {
    l.Name = common::TrimSpace(l.Name);
    if (l.Name.empty() || l.MinPoints < 0) return refuse();
    l.MinPoints = RoundToTenth(l.MinPoints);
  }
  return c;
}

common::Result<PointsSeasonConfig> NormalizePointsSeason(PointsSeasonConfig c) {
  auto refuse = [] { return common::Fail("invalid season config", common::ErrorKind::kPointsSeasonInvalid); };
  if (c.Seasons.size() > kMaxPointsSeasons) {
    return common::Fail(fmt::format("赛季配置不合法（最多 {} 个赛季）", kMaxPointsSeasons),
                        common::ErrorKind::kInvalidInput);
  }
  std::set<std::string> keys;
  for (PointsSeason& s : c.Seasons) {
    s.Key = common::TrimSpace(s.Key);
    s.Name = common::TrimSpace(s.Name);
    if (common::CountCodePoints(s.Key) > kMaxSeasonKeyChars) {
      return common::Fail(fmt::format("赛季配置不合法（key 最多 {} 个字符）", kMaxSeasonKeyChars),
                          common::ErrorKind::kInvalidInput);
    }
    if (s.Key.empty() || !keys.insert(s.Key).second) return refuse();
    if (s.Name.empty()) s.Name = s.Key;
    if (s.StartAt > 0 && s.EndAt > 0 && s.StartAt > s.EndAt) return refuse();
    s.Active = s.Key == c.CurrentKey;
  }
  if (!c.CurrentKey.empty() && !keys.contains(c.CurrentKey)) return refuse();
  return c;
}

nlohmann::ordered_json ToJSON(const PointsLevel& l) {
  return {{"name", l.Name}, {"min_points", l.MinPoints}, {"color", l.Color}, {"icon", l.Icon}};
}

nlohmann::ordered_json ToJSON(const PointsLevelsConfig& c) {
  nlohmann::ordered_json levels = nlohmann::ordered_json::array();
  for (const auto& l : c.Levels) levels.push_back(ToJSON(l));
  return {{"enabled", c.Enabled}, {"levels", std::move(levels)}};
}

nlohmann::ordered_json ToJSON(const PointsSeason& s) {
  return {{"key", s.Key},       {"name", s.Name}, {"start_at", s.StartAt},    {"end_at", s.EndAt},
          {"active", s.Active}, {"note", s.Note}, {"created_at", s.CreatedAt}};
}

nlohmann::ordered_json ToJSON(const PointsSeasonConfig& c) {
  nlohmann::ordered_json seasons = nlohmann::ordered_json::array();
  for (const auto& s : c.Seasons) seasons.push_back(ToJSON(s));
  return {{"current_key", c.CurrentKey}, {"seasons", std::move(seasons)}};
}

common::Result<std::vector<PointsLevel>> LevelListFromJSON(const nlohmann::json& doc) {
  return ListFromJSON<PointsLevel>(doc, LevelFromJSON);
}

common::Result<std::vector<PointsSeason>> SeasonListFromJSON(const nlohmann::json& doc) {
  return ListFromJSON<PointsSeason>(doc, SeasonFromJSON);
}

common::Result<PointsLevelsConfig> LevelsConfigFromJSON(const nlohmann::json& doc) {
  PointsLevelsConfig c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return std::unexpected(NotAn("the level table", doc).error());
  if (auto st = ReadStrict(doc, "enabled", c.Enabled); !st) return common::Fail(st.error());
  auto levels = LevelListFromJSON(KeyOrNull(doc, "levels"));
  if (!levels) return common::Fail(levels.error());
  c.Levels = std::move(*levels);
  return c;
}

common::Result<PointsSeasonConfig> SeasonConfigFromJSON(const nlohmann::json& doc) {
  PointsSeasonConfig c;
  if (doc.is_null()) return c;
  if (!doc.is_object()) return std::unexpected(NotAn("the season table", doc).error());
  if (auto st = ReadStrict(doc, "current_key", c.CurrentKey); !st) return common::Fail(st.error());
  auto seasons = SeasonListFromJSON(KeyOrNull(doc, "seasons"));
  if (!seasons) return common::Fail(seasons.error());
  c.Seasons = std::move(*seasons);
  return c;
}

}  // namespace model
