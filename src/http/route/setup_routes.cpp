#include "http/handle/setup.h"
#include "http/route/route.h"

namespace http::route {

void RegisterSetupRoutes(const Groups& g) {
  // Open: the page must work before anyone can sign in; the POST handler guards itself.
  g.open.GET("setup/database", handle::GetSystemDBSetup);
  g.open.POST("setup/database", handle::SaveSystemDBSetup);
}

}  // namespace http::route
