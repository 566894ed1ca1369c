#include "service/game_db_counts.h"

#include "common/log.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

template <typename R>
int64_t CountRows(sql::Executor& db, bool log_failure = false) {
  auto n = orm::Count<R>(db);
  if (n) return *n;
  if (log_failure) LOGF("[dashboard] members count failed: {}", n.error().message());
  return 0;
}

}  // namespace

GameRecordCounts CountDashboardRecords(sql::Executor& db) {
  GameRecordCounts out;
  out.members = CountRows<model::TeamUser>(db, true);
  out.tasks = CountRows<model::Task>(db);
  out.battle_reports = CountRows<model::BattleReport>(db);
  out.chat_messages = CountRows<model::ChatMessage>(db);
  out.manifestos = CountRows<model::Manifesto>(db);
  out.union_leaderboard = CountRows<model::UnionLeaderboard>(db);
  out.personal_leaderboard = CountRows<model::PersonalLeaderboard>(db);
  out.land_records = CountRows<model::LandRecord>(db);
  return out;
}

GameDBCounts CountGameRecords(sql::Executor& db) {
  GameDBCounts n;
  n.team_users = CountRows<model::TeamUser>(db);
  n.tasks = CountRows<model::Task>(db);
  n.reports = CountRows<model::Report>(db);
  n.battle_reports = CountRows<model::BattleReport>(db);
  return n;
}

common::Result<int64_t> CountEnabledGameDatabases(sql::Executor& sys) {
  return orm::Count<model::GameDatabase>(sys, orm::Query().Where("status = 1"));
}

}  // namespace service
