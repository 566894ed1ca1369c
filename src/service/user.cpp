#include "service/user.h"

#include "common/log.h"
#include "common/timeutil.h"
#include "database/system_db.h"
#include "model/game_database.h"
#include "service/session.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

common::Result<sql::DBPtr> Sys() {
  auto db = database::SystemDB();
  if (!db) return common::Fail(kMsgSystemDBUnavailable);
  return db;
}

// The acting account must exist and be an administrator, read afresh on every change.
common::Status RequireAdmin(sql::Executor& ex, uint64_t actor_id) {
  auto actor = orm::First<model::User>(ex, orm::Query().Eq("id", actor_id));
  if (!actor || !actor->IsAdmin()) return common::Fail(kMsgNoPermission);
  return common::Ok();
}

common::Result<bool> UserExists(sql::Executor& ex, uint64_t id) {
  auto n = orm::Count<model::User>(ex, orm::Query().Eq("id", id));
  if (!n) return common::Fail(n.error());
  return *n > 0;
}

common::Result<uint64_t> MaxUserID(sql::Executor& ex) {
  auto rows = ex.Raw("SELECT MAX(`id`) FROM `users`");
  if (!rows) return common::Fail(rows.error());
  if (rows->empty() || rows->rows[0].empty() || rows->rows[0][0].IsNull()) return uint64_t{0};
  return static_cast<uint64_t>(rows->rows[0][0].AsInt());
}

}  // namespace

nlohmann::ordered_json UserIDRecycleInfo::ToJSON() const {
  return {
      {"next_id", NextID}, {"max_id", MaxID}, {"total", Total}, {"gap_count", GapCount}, {"description", Description}};
}

common::Result<uint64_t> NextReusableUserID(sql::Executor& ex) {
  auto rows = ex.Raw("SELECT `id` FROM `users` ORDER BY `id` ASC");
  if (!rows) return common::Fail(rows.error());
  uint64_t candidate = 1;
  for (const auto& row : rows->rows) {
    if (row.empty()) continue;
    const auto id = static_cast<uint64_t>(row[0].AsInt());
    if (id == 0) continue;
    if (id == candidate) {
      ++candidate;
    } else if (id > candidate) {
      break;
    }
  }
  return candidate;
}

common::Result<uint64_t> NextReusableUserID() {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  return NextReusableUserID(**db);
}

common::Result<model::User> GetUserByID(uint64_t id) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  return orm::First<model::User>(**db, orm::Query().Eq("id", id));
}

common::Result<UserPage> ListUsers(int64_t page, int64_t page_size) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  UserPage out;
  if (auto n = orm::Count<model::User>(**db); n) out.total = *n;
  if (page_size == 0) return out;
  orm::Query q;
  q.Order("`id` ASC");
  if (page_size > 0) {
    q.Limit(page_size);
    if (page > 1) q.Offset((page - 1) * page_size);
  }
  auto rows = orm::Find<model::User>(**db, q);
  if (!rows) return common::Fail(rows.error());
  out.list = std::move(*rows);
  return out;
}

std::pair<UserIDRecycleInfo, common::Status> GetUserIDRecycleInfo() {
  UserIDRecycleInfo info;
  info.Description = kRecycleDescription;
  auto db = Sys();
  if (!db) return {info, common::Fail(db.error())};
  auto total = orm::Count<model::User>(**db);
  if (!total) return {info, common::Fail(total.error())};
  info.Total = *total;
  auto max_id = MaxUserID(**db);
  if (!max_id) return {info, common::Fail(max_id.error())};
  info.MaxID = *max_id;
  auto next = NextReusableUserID(**db);
  if (!next) return {info, common::Fail(next.error())};
  info.NextID = *next;
  if (info.MaxID >= info.NextID) {
    const int64_t gap = static_cast<int64_t>(info.MaxID) - info.Total;
    info.GapCount = gap > 0 ? gap : 0;
  }
  return {info, common::Ok()};
}

common::Status UpdateUserStatus(uint64_t actor_id, uint64_t target_id, int64_t status) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  if (auto st = RequireAdmin(**db, actor_id); !st) return st;
  auto exists = UserExists(**db, target_id);
  if (!exists) return common::Fail(exists.error());
  if (!*exists) return common::Fail(kMsgTargetMissing);
  if (target_id == actor_id) return common::Fail(kMsgOwnStatus);
  auto n = orm::Update<model::User>(**db, orm::Query().Eq("id", target_id), {{"status", status}});
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

common::Status UpdateUserRole(uint64_t actor_id, uint64_t target_id, const std::string& role) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  if (auto st = RequireAdmin(**db, actor_id); !st) return st;
  if (role != kRoleAdmin && role != kRoleUser) return common::Fail(kMsgBadRole);
  auto exists = UserExists(**db, target_id);
  if (!exists) return common::Fail(exists.error());
  if (!*exists) return common::Fail(kMsgTargetMissing);
  if (target_id == actor_id) return common::Fail(kMsgOwnRole);
  auto n = orm::Update<model::User>(**db, orm::Query().Eq("id", target_id), {{"role", role}});
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

common::Status DeleteUser(uint64_t actor_id, uint64_t target_id) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  if (auto st = RequireAdmin(**db, actor_id); !st) return st;
  if (target_id == actor_id) return common::Fail(kMsgDeleteSelf);
  // Ids are reused: the next holder of this id must inherit no link and no claim.
  auto st = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
    if (auto n = orm::Delete<model::User>(tx, orm::Query().Eq("id", target_id)); !n) return common::Fail(n.error());
    if (auto n = orm::Delete<model::SSOIdentity>(tx, orm::Query().Eq("user_id", target_id)); !n) {
      return common::Fail(n.error());
    }
    auto n = orm::Update<model::GameDatabase>(tx, orm::Query().Eq("owner_id", target_id),
                                              {{"owner_id", 0}, {"updated_at", common::NowUnix()}});
    if (!n) return common::Fail(n.error());
    return common::Ok();
  });
  if (!st) return st;
  service::DeleteUserSessions(target_id);
  LOGF("[DeleteUser] 已删除用户 id={}，编号将优先被新注册回收", target_id);
  return common::Ok();
}

common::Status SelectDatabase(uint64_t user_id, uint64_t database_id) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  auto exists = UserExists(**db, user_id);
  if (!exists || !*exists) return common::Fail(kMsgUserMissing);
  auto rec = orm::First<model::GameDatabase>(**db, orm::Query().Eq("id", database_id));
  if (!rec) return common::Fail(kMsgDatabaseMissing);
  if (rec->Status != 1) return common::Fail(kMsgDatabaseUnavailable);
  auto n = orm::Update<model::User>(**db, orm::Query().Eq("id", user_id), {{"database_id", database_id}});
  if (!n) return common::Fail(kMsgBindFailed);
  return common::Ok();
}

common::Status ClearDatabase(uint64_t user_id) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  auto user = orm::First<model::User>(**db, orm::Query().Eq("id", user_id));
  if (!user) return common::Fail(kMsgUserMissing);
  if (user->DatabaseID == 0) return common::Ok();
  auto n = orm::Update<model::User>(**db, orm::Query().Eq("id", user_id), {{"database_id", 0}});
  if (!n) return common::Fail(kMsgUnbindFailed);
  return common::Ok();
}

}  // namespace service
