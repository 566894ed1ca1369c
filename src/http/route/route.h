#pragma once
#include "http/router.h"

// The /v1 API: six groups told apart by their access checks.
// /v1/<seg>/... lives in handle/<seg>.cpp ('-' as '_'), registered by the RegisterRoutes at its head, but for
// paths that belong to a concern of their own: admin/cleanup/* in cleanup.cpp, velk/leaderboard/* in
// leaderboard.cpp, velk/player/* in player.cpp, and createTask in task.cpp.
namespace http::route {

struct Groups {
  RouterGroup& open;   // no sign-in
  RouterGroup& share;  // read-only share links
  RouterGroup& signed_in;
  RouterGroup& signed_in_db;  // signed in with a game database
  RouterGroup& admin;
  RouterGroup& admin_db;  // administrator with a game database
};

void Register(RouterGroup& v1);

}  // namespace http::route
