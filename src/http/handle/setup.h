#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"

// The setup page: where the system database lives, testing other settings, the live switch.
namespace http::handle::setup {

struct systemDBSetupBody {
  std::string Mode;
  std::string Driver;
  std::string Host;
  int64_t Port = 0;
  std::string User;
  std::string Password;
  std::string Name;
  std::string Path;
  bool TestOnly = false;
};

// The new settings from the request over the running block.
common::Result<config::DatabaseConfig> buildDatabaseConfig(const systemDBSetupBody& body,
                                                           const config::DatabaseConfig& running);

bool IsLoopbackAddress(std::string_view ip);

}  // namespace http::handle::setup
