#include "http/handle/sso.h"
#include "http/route/route.h"

namespace http::route {

void RegisterSSORoutes(const Groups& g) {
  g.open.POST("auth/logout", handle::Logout);
  g.open.GET("auth/sso/config", handle::GetSSOConfig);
  g.open.POST("auth/sso/device/start", handle::StartSSODeviceLogin);
  g.open.GET("auth/sso/device/poll", handle::PollSSODeviceLogin);

  g.signed_in.POST("auth/sso/refresh", handle::RefreshSSOToken);
  g.signed_in.GET("auth/sso/logout/stream", handle::SSOLogoutStream);
}

}  // namespace http::route
