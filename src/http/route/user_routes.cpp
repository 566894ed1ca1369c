#include "http/handle/user.h"
#include "http/route/route.h"

namespace http::route {

void RegisterUserRoutes(const Groups& g) {
  g.signed_in.GET("user/info", handle::GetUserInfo);
  g.signed_in.POST("user/selectDatabase", handle::SelectDatabase);
  g.signed_in.POST("user/clearDatabase", handle::ClearDatabase);

  g.admin.GET("admin/users", handle::ListUsers);
  g.admin.POST("admin/users/status", handle::UpdateUserStatus);
  g.admin.POST("admin/users/role", handle::UpdateUserRole);
  g.admin.DELETE("admin/users/:id", handle::DeleteUser);
}

}  // namespace http::route
