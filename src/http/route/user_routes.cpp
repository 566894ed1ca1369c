#include "http/route/route.h"

namespace http::route {

void RegisterUserRoutes(const Groups&) {}

}  // namespace http::route
