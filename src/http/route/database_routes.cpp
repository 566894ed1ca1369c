#include "http/route/route.h"

namespace http::route {

void RegisterDatabaseRoutes(const Groups&) {}

}  // namespace http::route
