#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "sql/db.h"
#include "model/system_records.h"

// Local accounts: ids, the administrator's list and changes, and the game database an account is bound to.
namespace service {

inline constexpr const char* kRecycleDescription = "删除用户后编号会进入空闲池；新注册优先使用最小空闲编号。";
inline constexpr const char* kMsgSystemDBUnavailable = "系统数据库不可用";
inline constexpr const char* kMsgNoPermission = "无权限操作";
inline constexpr const char* kMsgTargetMissing = "目标用户不存在";
inline constexpr const char* kMsgOwnStatus = "不能修改自己的状态";
inline constexpr const char* kMsgBadRole = "无效的角色值";
inline constexpr const char* kMsgOwnRole = "不能修改自己的角色";
inline constexpr const char* kMsgDeleteSelf = "不能删除自己";
inline constexpr const char* kMsgUserMissing = "用户不存在";
inline constexpr const char* kMsgDatabaseMissing = "数据库不存在";
inline constexpr const char* kMsgDatabaseUnavailable = "数据库不可用";
inline constexpr const char* kMsgBindFailed = "更新数据库绑定失败";
inline constexpr const char* kMsgUnbindFailed = "解除数据库绑定失败";

inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleUser = "user";

struct UserIDRecycleInfo {
  uint64_t NextID = 0;
  uint64_t MaxID = 0;
  int64_t Total = 0;
  int64_t GapCount = 0;
  std::string Description;

  nlohmann::ordered_json ToJSON() const;
};

struct UserPage {
  std::vector<model::User> list;
  int64_t total = 0;
};

// The smallest positive id that no account holds.
common::Result<uint64_t> NextReusableUserID();
common::Result<uint64_t> NextReusableUserID(sql::Executor& ex);
common::Result<model::User> GetUserByID(uint64_t id);
// Ordered by id; a page below 1 skips nothing, a page size of 0 gives nothing, a negative one takes the rest.
common::Result<UserPage> ListUsers(int64_t page, int64_t page_size);
// The first failure stops the computation; the fields filled so far come back with it.
std::pair<UserIDRecycleInfo, common::Status> GetUserIDRecycleInfo();
common::Status UpdateUserStatus(uint64_t actor_id, uint64_t target_id, int64_t status);
common::Status UpdateUserRole(uint64_t actor_id, uint64_t target_id, const std::string& role);
// Removes the account, its sign-on link and its claims on game databases in one transaction, then its sessions.
common::Status DeleteUser(uint64_t actor_id, uint64_t target_id);
common::Status SelectDatabase(uint64_t user_id, uint64_t database_id);
common::Status ClearDatabase(uint64_t user_id);

}  // namespace service
