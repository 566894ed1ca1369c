#include "service/dashboard_counts.h"

#include "common/log.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

template <typename R>
int64_t CountRows(sql::Executor& db, bool log_failure) {
  auto n = orm::Count<R>(db);
  if (n) return *n;
  if (log_failure) LOGF("[dashboard] members count failed: {}", n.error().message());
  return 0;
}

}  // namespace

GameRecordCounts CountDashboardRecords(sql::Executor& db) {
  GameRecordCounts out;
  out.members = CountRows<model::TeamUser>(db, true);
  out.tasks = CountRows<model::Task>(db, false);
  out.battle_reports = CountRows<model::BattleReport>(db, false);
  out.chat_messages = CountRows<model::ChatMessage>(db, false);
  out.manifestos = CountRows<model::Manifesto>(db, false);
  out.union_leaderboard = CountRows<model::UnionLeaderboard>(db, false);
  out.personal_leaderboard = CountRows<model::PersonalLeaderboard>(db, false);
  out.land_records = CountRows<model::LandRecord>(db, false);
  return out;
}

common::Result<int64_t> CountEnabledGameDatabases(sql::Executor& sys) {
  return orm::Count<model::GameDatabase>(sys, orm::Query().Where("status = 1"));
}

}  // namespace service
