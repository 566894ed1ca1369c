#pragma once
#include "http/router.h"

// The /v1 API: six groups told apart by their access checks.
// /v1/<seg>/... lives in handle/<seg>.cpp ('-' as '_'), registered by the RegisterRoutes at its head.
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
