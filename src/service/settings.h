#pragma once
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

}  // namespace service
