#include "http/route/route.h"

namespace http::route {

void RegisterCaptureRoutes(const Groups&) {}

}  // namespace http::route
