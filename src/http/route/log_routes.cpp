#include "http/handle/runtime_log.h"
#include "http/route/route.h"

namespace http::route {

void RegisterLogRoutes(const Groups& g) {
  g.signed_in.GET("logs", handle::GetRuntimeLogs);
  g.admin.DELETE("logs", handle::ClearRuntimeLogs);
}

}  // namespace http::route
