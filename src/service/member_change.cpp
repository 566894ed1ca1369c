#include "service/member_change.h"

#include <map>

#include "common/log.h"
#include "common/timeutil.h"
#include "sql/orm/batched.h"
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

model::MemberHistory HistoryRow(const model::TeamUser& u, const char* action, int64_t now) {
  model::MemberHistory h;
  h.PlayerId = u.Id;
  h.Name = u.Name;
  h.Action = action;
  h.ActionTime = now;
  h.GroupName = u.Group;
  h.Power = u.Power;
  return h;
}

// Inserts the rows in multi-row statements; returns how many were stored, or the lock contention that ended it.
common::Result<int64_t> WriteAll(sql::Executor& db, std::vector<model::MemberHistory>& rows) {
  int64_t failed = 0;
  auto st = sql::orm::WriteBatched<model::MemberHistory>(
      rows, [&](std::vector<model::MemberHistory>& batch) { return sql::orm::InsertManyLater(db, batch); },
      [&](model::MemberHistory& h) {
        auto one = sql::orm::Insert(db, h);
        if (one) return one;
        ++failed;
        if (h.Action == kActionLeave) {
          LOGF("[RecordMemberChange] 记录退出失败: player={}(id={}), err={}", h.Name, h.PlayerId, one.error().message());
        } else {
          LOGF("[RecordMemberChange] 记录加入失败: player={}(id={}), err={}", h.Name, h.PlayerId, one.error().message());
        }
        return one;
      });
  if (!st) return common::Fail(st.error());
  return static_cast<int64_t>(rows.size()) - failed;
}

}  // namespace

common::Status RecordMemberChange(sql::Executor& db, const std::vector<model::TeamUser>& old_users,
                                  const std::vector<model::TeamUser>& new_users) {
  const auto old_map = ById(old_users);
  const auto new_map = ById(new_users);
  const int64_t now = common::NowUnix();
  std::vector<model::MemberHistory> leaves, joins;
  for (const auto& [id, u] : old_map) {
    if (!new_map.contains(id)) leaves.push_back(HistoryRow(*u, kActionLeave, now));
  }
  for (const auto& [id, u] : new_map) {
    if (!old_map.contains(id)) joins.push_back(HistoryRow(*u, kActionJoin, now));
  }
  auto left = WriteAll(db, leaves);
  if (!left) return common::Fail(left.error());
  auto joined = WriteAll(db, joins);
  if (!joined) return common::Fail(joined.error());
  if (*joined + *left > 0) {
    LOGF("[RecordMemberChange] 检测到成员变动: 加入={}, 退出={} (旧={}, 新={})", *joined, *left, old_map.size(),
         new_map.size());
  }
  return common::Ok();
}

}  // namespace service
