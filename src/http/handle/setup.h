#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/config.h"
#include "http/router.h"

// Handlers of the setup page: where the system database lives, testing other settings, the live switch.
namespace http::handle {

// Cap of the setup request's body; the page sends a few short fields.
constexpr size_t kMaxSetupBody = size_t{1} << 20;
constexpr const char* kDefaultLocalSystemDBPath = "data/local/system.db";
constexpr int64_t kDefaultCloudPort = 3306;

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

// GET setup/database: the running settings and the state of the system database, never the password.
void GetSystemDBSetup(Context& c);
// POST setup/database: tests the settings (test_only) or switches the system database to them.
// Open without sign-in only to a loopback client while the system database is not ready or holds no user;
// otherwise only to a signed-in administrator.
void SaveSystemDBSetup(Context& c);

// The JSON body, then form fields and query parameters for what it left empty. Fails only on an oversized body.
common::Result<systemDBSetupBody> parseSystemDBSetup(Context& c);
// The trimmed form field of a url-encoded body when not empty, else the trimmed query parameter.
std::string firstFormOrQuery(Context& c, std::string_view key);
// The new settings from the request over the running block.
common::Result<config::DatabaseConfig> buildDatabaseConfig(const systemDBSetupBody& body,
                                                           const config::DatabaseConfig& running);
// Fails when a text setting holds CR, LF or NUL, which would add lines to the env file.
common::Status checkSetupText(const systemDBSetupBody& body);

bool IsLoopbackAddress(std::string_view ip);
// Whether setup may run without an administrator: the system database is missing, unreachable or has no user.
bool SystemDBAwaitingSetup();

}  // namespace http::handle
