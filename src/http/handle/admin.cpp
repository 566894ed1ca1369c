#include "common/log.h"
#include "http/handle/routes.h"
#include "http/handle/user.h"
#include "http/record_json.h"
#include "http/response.h"
#include "service/user.h"

// The administrators' user list and their changes to accounts.
namespace http::handle::admin {
namespace {
void ListUsers(Context& c);
void UpdateUserStatus(Context& c);
void UpdateUserRole(Context& c);
void DeleteUser(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.admin.GET("admin/users", ListUsers);
  g.admin.POST("admin/users/status", UpdateUserStatus);
  g.admin.POST("admin/users/role", UpdateUserRole);
  g.admin.DELETE("admin/users/:id", DeleteUser);
}

namespace {

using nlohmann::ordered_json;
using user::ActingUser;
using user::BodyFormField;
constexpr const char* kMsgBadParam = "参数错误";
constexpr const char* kMsgBadUserID = "用户ID错误";

void ListUsers(Context& c) {
  int64_t page = 1, page_size = 20;
  if (auto raw = c.GetQuery("page"); raw && !ParseInt(*raw, page)) return ReplyError(c, 400, kMsgBadParam);
  if (auto raw = c.GetQuery("page_size"); raw && !ParseInt(*raw, page_size)) return ReplyError(c, 400, kMsgBadParam);
  auto users = service::ListUsers(page, page_size);
  if (!users) return ReplyError(c, 500, "获取用户列表失败");
  auto [recycle, recycle_status] = service::GetUserIDRecycleInfo();
  // The information is shown as far as it came.
  if (!recycle_status) LOGF("[admin] user id recycling information is partial: {}", recycle_status.error().message());
  ordered_json data;
  data["list"] = ToJSON(users->list);
  data["total"] = users->total;
  data["page"] = page;
  data["pageSize"] = page_size;
  data["recycle"] = recycle.ToJSON();
  Response{200, "", std::move(data)}.Success(c);
}

void UpdateUserStatus(Context& c) {
  auto raw_id = BodyFormField(c, "user_id");
  auto raw_status = BodyFormField(c, "status");
  uint64_t target = 0;
  int64_t status = 0;
  if (!raw_id || raw_id->empty() || !raw_status || raw_status->empty() || !ParseUint(*raw_id, target) ||
      !ParseInt(*raw_status, status)) {
    return ReplyError(c, 400, kMsgBadParam);
  }
  if (auto st = service::UpdateUserStatus(ActingUser(c), target, status); !st) {
    return ReplyError(c, 400, st.error().message());
  }
  Response{200, "状态更新成功", nullptr}.Success(c);
}

void UpdateUserRole(Context& c) {
  auto raw_id = BodyFormField(c, "user_id");
  auto role = BodyFormField(c, "role");
  if (!raw_id || raw_id->empty() || !role || role->empty()) return ReplyError(c, 400, kMsgBadParam);
  uint64_t target = 0;
  if (!ParseUint(*raw_id, target)) return ReplyError(c, 400, kMsgBadUserID);
  if (auto st = service::UpdateUserRole(ActingUser(c), target, *role); !st)
    return ReplyError(c, 400, st.error().message());
  Response{200, "角色更新成功", nullptr}.Success(c);
}

void DeleteUser(Context& c) {
  const std::string raw = c.Param("id");
  if (raw.empty()) return ReplyError(c, 400, kMsgBadParam);
  uint64_t target = 0;
  if (!ParseUint(raw, target)) return ReplyError(c, 400, kMsgBadUserID);
  if (auto st = service::DeleteUser(ActingUser(c), target); !st) return ReplyError(c, 400, st.error().message());
  Response{200, "删除成功", nullptr}.Success(c);
}

}  // namespace
}  // namespace http::handle::admin
