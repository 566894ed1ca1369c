#include "http/route/route.h"

#include "http/handle/runtime_log.h"
#include "http/middleware/auth.h"

namespace http::route {

using namespace http::middleware;

void Register(RouterGroup& v1) {
  RouterGroup open = v1.Group("");
  RouterGroup share = v1.Group("", {ShareDBRequired});
  RouterGroup signed_in = v1.Group("", {AuthRequired});
  RouterGroup signed_in_db = v1.Group("", {AuthRequired, DBRequired});
  RouterGroup admin = v1.Group("", {AuthRequired, AdminRequired});
  RouterGroup admin_db = v1.Group("", {AuthRequired, AdminRequired, DBRequired});

  // Handlers join their group as their features land; the groups' checks are fixed here.
  signed_in.GET("logs", handle::GetRuntimeLogs);

  admin.DELETE("logs", handle::ClearRuntimeLogs);
}

}  // namespace http::route
