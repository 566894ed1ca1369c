#include "http/route/route.h"

namespace http::route {

void RegisterBackupRoutes(const Groups&) {}

}  // namespace http::route
