#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/error.h"

// Key/value settings shared by all alliances, in the table system_config of the system database.
namespace service {

struct SystemConfigValue {
  std::string value;
  bool found = false;
};

// Empty and not found when the key was never written or there is no system database.
common::Result<SystemConfigValue> GetSystemConfigValue(const std::string& key);
// Inserts or updates the key. Fails when there is no system database, so no write is silently lost.
common::Status SetSystemConfigValue(const std::string& key, const std::string& value);

// Settings of the retention clean-up.
inline constexpr const char* kCleanupRetentionDaysKey = "cleanup_retention_days";
inline constexpr const char* kCleanupAutoEnabledKey = "cleanup_auto_enabled";
inline constexpr const char* kLastCleanupTimestampKey = "last_cleanup_timestamp";

struct CleanupConfig {
  int64_t RetentionDays = 7;
  bool AutoEnabled = true;
  int64_t LastCleanupAt = 0;  // Unix seconds of the end of the last run; 0 when none

  nlohmann::ordered_json ToJSON() const;
};

// 7, 30 and 60 are kept; every other value becomes 7.
int64_t NormalizeCleanupDays(int64_t days);
// "0", "false", "off" and "no" (blanks and case aside) mean off; anything else, empty too, means on.
bool ParseCleanupSwitch(const std::string& text);
// Never fails: whatever is missing or unreadable keeps its default.
CleanupConfig GetCleanupConfig();
// Stores the period and the switch and reads the configuration back; the first failing write ends it.
common::Result<CleanupConfig> SaveCleanupConfig(int64_t days, bool autoEnabled);

}  // namespace service
