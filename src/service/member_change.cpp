#include "service/member_change.h"

#include <map>

#include "common/log.h"
#include "common/timeutil.h"
#include "sql/orm/orm.h"

namespace service {
namespace {

constexpr const char* kActionJoin = "join";
constexpr const char* kActionLeave = "leave";

// By id; a repeated id keeps its later row.
std::map<int64_t, const model::TeamUser*> ById(const std::vector<model::TeamUser>& users) {
  std::map<int64_t, const model::TeamUser*> m;
  for (const auto& u : users) m[u.Id] = &u;
  return m;
}

bool Write(sql::Executor& db, const model::TeamUser& u, const char* action, int64_t now) {
  model::MemberHistory h;
  h.PlayerId = u.Id;
  h.Name = u.Name;
  h.Action = action;
  h.ActionTime = now;
  h.GroupName = u.Group;
  h.Power = u.Power;
  auto st = sql::orm::Insert(db, h);
  if (st) return true;
  if (h.Action == kActionLeave) {
    LOGF("[RecordMemberChange] 记录退出失败: player={}(id={}), err={}", u.Name, u.Id, st.error().message());
  } else {
    LOGF("[RecordMemberChange] 记录加入失败: player={}(id={}), err={}", u.Name, u.Id, st.error().message());
  }
  return false;
}

}  // namespace

void RecordMemberChange(sql::Executor& db, const std::vector<model::TeamUser>& old_users,
                        const std::vector<model::TeamUser>& new_users) {
  const auto old_map = ById(old_users);
  const auto new_map = ById(new_users);
  const int64_t now = common::NowUnix();
  int64_t left = 0, joined = 0;
  for (const auto& [id, u] : old_map) {
    if (!new_map.contains(id) && Write(db, *u, kActionLeave, now)) ++left;
  }
  for (const auto& [id, u] : new_map) {
    if (!old_map.contains(id) && Write(db, *u, kActionJoin, now)) ++joined;
  }
  if (joined + left > 0) {
    LOGF("[RecordMemberChange] 检测到成员变动: 加入={}, 退出={} (旧={}, 新={})", joined, left, old_map.size(),
         new_map.size());
  }
}

}  // namespace service
