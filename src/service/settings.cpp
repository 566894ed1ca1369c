#include "service/settings.h"

#include <cctype>
#include <optional>

#include "common/number.h"
#include "common/strings.h"
#include "database/system_db.h"
#include "model/system_records.h"
#include "sql/orm/orm.h"

namespace service {
namespace orm = sql::orm;

namespace {
constexpr const char* kNoSystemDB = "系统数据库不可用";

orm::Query ByKey(const std::string& key) { return orm::Query().Where("`key` = ?", {key}); }
}  // namespace

common::Result<SystemConfigValue> GetSystemConfigValue(const std::string& key) {
  auto db = database::SystemDB();
  if (!db) return SystemConfigValue{};
  auto row = orm::First<model::SystemConfig>(*db, ByKey(key));
  if (!row) {
    if (orm::IsNotFound(row.error())) return SystemConfigValue{};
    return common::Fail(row.error());
  }
  return SystemConfigValue{row->Value, true};
}

common::Status SetSystemConfigValue(const std::string& key, const std::string& value) {
  auto db = database::SystemDB();
  // Without a system database the value would be lost; say so instead of reporting success.
  if (!db) return common::Fail(kNoSystemDB);
  auto update = [&]() -> common::Status {
    auto n = orm::Update<model::SystemConfig>(*db, ByKey(key), {{"value", value}});
    if (!n) return common::Fail(n.error());
    return common::Ok();
  };
  auto row = orm::First<model::SystemConfig>(*db, ByKey(key));
  if (row) return update();
  model::SystemConfig rec;
  rec.Key = key;
  rec.Value = value;
  auto inserted = orm::Insert(*db, rec);
  if (orm::IsNotFound(row.error()) || inserted) return inserted;
  // The lookup itself failed: the row may exist after all.
  std::string text = common::ToLower(inserted.error().message());
  if (text.find("unique") != std::string::npos || text.find("duplicate") != std::string::npos) return update();
  return inserted;
}

namespace {

// The leading decimal integer after blanks; 0 when there is none or it overflows.
int64_t LeadingInt(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  size_t end = i;
  if (end < text.size() && (text[end] == '+' || text[end] == '-')) ++end;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  return common::ReadInt64(std::string_view(text).substr(i, end - i)).value_or(0);
}

// The stored value of key, or none when it is missing or can't be read.
std::optional<std::string> StoredValue(const std::string& key) {
  auto v = GetSystemConfigValue(key);
  if (!v || !v->found) return std::nullopt;
  return v->value;
}

}  // namespace

nlohmann::ordered_json CleanupConfig::ToJSON() const {
  return {{"retention_days", RetentionDays}, {"auto_enabled", AutoEnabled}, {"last_cleanup_at", LastCleanupAt}};
}

int64_t NormalizeCleanupDays(int64_t days) { return days == 7 || days == 30 || days == 60 ? days : 7; }

bool ParseCleanupSwitch(const std::string& text) {
  const std::string v = common::ToLower(common::TrimSpace(text));
  return !(v == "0" || v == "false" || v == "off" || v == "no");
}

CleanupConfig GetCleanupConfig() {
  CleanupConfig cfg;
  if (auto v = StoredValue(kCleanupRetentionDaysKey)) {
    if (auto days = common::ReadInt64(common::TrimSpace(*v))) cfg.RetentionDays = NormalizeCleanupDays(*days);
  }
  if (auto v = StoredValue(kCleanupAutoEnabledKey)) cfg.AutoEnabled = ParseCleanupSwitch(*v);
  if (auto v = StoredValue(kLastCleanupTimestampKey)) cfg.LastCleanupAt = LeadingInt(*v);
  return cfg;
}

common::Result<CleanupConfig> SaveCleanupConfig(int64_t days, bool autoEnabled) {
  if (auto st = SetSystemConfigValue(kCleanupRetentionDaysKey, std::to_string(NormalizeCleanupDays(days))); !st) {
    return common::Fail(st.error());
  }
  if (auto st = SetSystemConfigValue(kCleanupAutoEnabledKey, autoEnabled ? "1" : "0"); !st) {
    return common::Fail(st.error());
  }
  return GetCleanupConfig();
}

}  // namespace service
