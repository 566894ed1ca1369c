#include "service/points_settings.h"

#include "common/log.h"
#include "common/strings.h"
#include "service/settings.h"

namespace service {
namespace {

std::string StoredForm(const nlohmann::ordered_json& doc) {
  return doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The stored text of a key; no value when the key is missing, blank or can't be read.
std::optional<std::string> StoredText(const char* key, bool log_read_error) {
  auto stored = GetSystemConfigValue(key);
  if (!stored) {
    if (log_read_error) LOGF("[points] load rules failed: {}", stored.error().message());
    return std::nullopt;
  }
  if (!stored->found || common::TrimSpace(stored->value).empty()) return std::nullopt;
  return stored->value;
}

}  // namespace

model::PointsRules GetPointsRules() {
  const auto text = StoredText(kPointsRulesKey, true);
  if (!text) return model::DefaultPointsRules();
  auto decoded = model::DecodePointsRules(*text);
  if (!decoded) {
    LOGF("[points] parse rules failed: {}", decoded.error().message());
    return model::DefaultPointsRules();
  }
  return model::NormalizePointsRules(*decoded).value_or(model::DefaultPointsRules());
}

common::Result<model::PointsRules> SavePointsRules(const model::PointsRules& r) {
  auto normal = model::NormalizePointsRules(r);
  if (!normal) return common::Fail(normal.error());
  auto text = model::EncodePointsRules(*normal);
  if (!text) return common::Fail(text.error());
  if (auto st = SetSystemConfigValue(kPointsRulesKey, *text); !st) return common::Fail(st.error());
  return normal;
}

model::PointsLevelsConfig GetPointsLevels() {
  const auto text = StoredText(kPointsLevelsKey, false);
  if (!text) return model::DefaultPointsLevels();
  auto table = model::FromJSONText<model::PointsLevelsConfig>(*text, model::LevelsConfigFromJSON);
  if (!table) return model::DefaultPointsLevels();
  return model::NormalizePointsLevels(*table).value_or(model::DefaultPointsLevels());
}

common::Result<model::PointsLevelsConfig> SavePointsLevels(const model::PointsLevelsConfig& c) {
  auto normal = model::NormalizePointsLevels(c);
  if (!normal) return common::Fail(normal.error());
  if (auto st = SetSystemConfigValue(kPointsLevelsKey, StoredForm(model::ToJSON(*normal))); !st) {
    return common::Fail(st.error());
  }
  return normal;
}

model::PointsSeasonConfig GetPointsSeason() {
  const auto text = StoredText(kPointsSeasonKey, false);
  if (!text) return {};
  return model::FromJSONText<model::PointsSeasonConfig>(*text, model::SeasonConfigFromJSON)
      .value_or(model::PointsSeasonConfig{});
}

common::Result<model::PointsSeasonConfig> SavePointsSeason(const model::PointsSeasonConfig& c) {
  auto normal = model::NormalizePointsSeason(c);
  if (!normal) return common::Fail(normal.error());
  if (auto st = SetSystemConfigValue(kPointsSeasonKey, StoredForm(model::ToJSON(*normal))); !st) {
    return common::Fail(st.error());
  }
  return normal;
}

}  // namespace service
