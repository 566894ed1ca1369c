#include "http/route/route.h"

namespace http::route {

void RegisterSetupRoutes(const Groups&) {}

}  // namespace http::route
