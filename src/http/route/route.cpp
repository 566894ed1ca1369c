#include "http/route/route.h"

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
  const Groups g{open, share, signed_in, signed_in_db, admin, admin_db};

  RegisterLogRoutes(g);
  RegisterCaptureRoutes(g);
  RegisterSetupRoutes(g);
  RegisterUserRoutes(g);
  RegisterSSORoutes(g);
  RegisterDatabaseRoutes(g);
  RegisterBackupRoutes(g);
}

}  // namespace http::route
