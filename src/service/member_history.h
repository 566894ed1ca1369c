#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"
#include "model/game_records.h"
#include "sql/db.h"

// The joins and leaves of the alliance's members as the member-list capture recorded them.
namespace service {

struct MemberHistoryQuery {
  std::string Action;  // empty: every action
  int64_t Limit = -1;  // below 0: no limit
  int64_t Offset = 0;  // 0 or below: none skipped
};

// How many rows match the action; 0 when the count fails.
int64_t CountMemberHistory(sql::Executor& db, const std::string& action);
// The matching rows, the latest first, handed to fn one at a time.
common::Status VisitMemberHistory(sql::Executor& db, const MemberHistoryQuery& q,
                                  const std::function<void(const model::MemberHistory&)>& fn);

}  // namespace service
