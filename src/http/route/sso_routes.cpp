#include "http/route/route.h"

namespace http::route {

void RegisterSSORoutes(const Groups&) {}

}  // namespace http::route
