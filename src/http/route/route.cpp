#include "http/route/route.h"

#include "http/handle/routes.h"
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

  handle::logs::RegisterRoutes(g);
  handle::packet_capture::RegisterRoutes(g);
  handle::setup::RegisterRoutes(g);
  handle::user::RegisterRoutes(g);
  handle::admin::RegisterRoutes(g);
  handle::auth::RegisterRoutes(g);
  handle::databases::RegisterRoutes(g);
  handle::battle::RegisterRoutes(g);
  handle::enable::RegisterRoutes(g);
  handle::disable::RegisterRoutes(g);
  handle::dashboard::RegisterRoutes(g);
  handle::points::RegisterRoutes(g);
  handle::player::RegisterRoutes(g);
  handle::leaderboard::RegisterRoutes(g);
  handle::chat::RegisterRoutes(g);
  handle::manifesto::RegisterRoutes(g);
  handle::member::RegisterRoutes(g);
  handle::land::RegisterRoutes(g);
  handle::wu::RegisterRoutes(g);
  handle::daily_report::RegisterRoutes(g);
  handle::task::RegisterRoutes(g);
  handle::team::RegisterRoutes(g);
  handle::share::RegisterRoutes(g);
  handle::velk::RegisterRoutes(g);
}

}  // namespace http::route
