#include "service/member_history.h"

#include "sql/orm/for_each.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

orm::Query OfAction(const std::string& action) {
  orm::Query q;
  if (!action.empty()) q.Eq("action", action);
  return q;
}

}  // namespace

int64_t CountMemberHistory(sql::Executor& db, const std::string& action) {
  return orm::Count<model::MemberHistory>(db, OfAction(action)).value_or(0);
}

common::Status VisitMemberHistory(sql::Executor& db, const MemberHistoryQuery& q,
                                  const std::function<void(const model::MemberHistory&)>& fn) {
  orm::Query query = OfAction(q.Action);
  query.Order("action_time DESC");
  if (q.Limit >= 0) query.Limit(q.Limit);
  if (q.Offset > 0) query.Offset(q.Offset);
  return orm::ForEach<model::MemberHistory>(db, model::MemberHistory::Descriptor(), query, fn);
}

}  // namespace service
