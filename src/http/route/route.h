#pragma once
#include "http/router.h"

// The /v1 API: six groups told apart by their access checks.
namespace http::route {

void Register(RouterGroup& v1);

}  // namespace http::route
