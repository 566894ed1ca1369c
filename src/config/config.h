#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace config {

// The cap on a backup upload by default: a season's largest exports stay far below it.
inline constexpr uint64_t kDefaultBackupImportMaxMB = 4096;

// The capture's packet queue by default: a long burst read off the ring waits there for reassembly.
inline constexpr uint64_t kDefaultCaptureQueueMB = 128;

struct ServerConfig {
  std::string Port;
  uint64_t BackupImportMaxMB = kDefaultBackupImportMaxMB;  // BACKUP_IMPORT_MAX_MB, MiB
};

struct DatabaseConfig {
  std::string Driver;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string Path;
  bool operator==(const DatabaseConfig&) const = default;
};

struct CaptureConfig {
  uint64_t QueueMB = kDefaultCaptureQueueMB;  // CAPTURE_QUEUE_MB, MiB
};

struct Config {
  ServerConfig Server;
  CaptureConfig Capture;
  DatabaseConfig Database;
  std::vector<std::string> DevicePriority;
};

// The live configuration; null before InitConfig. Readers get an immutable snapshot.
std::shared_ptr<const Config> AppConfig();
// Replaces the live configuration (tests and ApplyDatabaseEnv).
void SetAppConfig(std::shared_ptr<const Config> cfg);
// The live database block; empty before InitConfig.
DatabaseConfig CurrentDatabaseConfig();

void InitConfig();
// Builds a configuration from the process environment, without loading env files.
Config BuildConfigFromEnv();
std::string defaultDBPath();
std::string ResolveEnvFilePath();
common::Status ApplyDatabaseEnv(DatabaseConfig db);

// Internal steps, exposed for tests.
std::vector<std::string> envFileCandidates();
void loadDotEnv();
common::Status writeEnvDatabase(const DatabaseConfig& db);
// Loads KEY=VALUE lines of one env file into the environment without overriding set keys.
common::Status loadEnvFileNoOverride(const std::string& path);

}  // namespace config
