#pragma once
#include "http/router.h"

// The /v1 API: six groups told apart by their access checks.
namespace http::route {

struct Groups {
  RouterGroup& open;          // no sign-in
  RouterGroup& share;         // read-only share links
  RouterGroup& signed_in;
  RouterGroup& signed_in_db;  // signed in with a game database
  RouterGroup& admin;
  RouterGroup& admin_db;      // administrator with a game database
};

void Register(RouterGroup& v1);

// Each feature registers its handlers in its own file.
void RegisterLogRoutes(const Groups& g);
void RegisterCaptureRoutes(const Groups& g);
void RegisterSetupRoutes(const Groups& g);
void RegisterUserRoutes(const Groups& g);
void RegisterSSORoutes(const Groups& g);
void RegisterDatabaseRoutes(const Groups& g);
void RegisterBackupRoutes(const Groups& g);

}  // namespace http::route
