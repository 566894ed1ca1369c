#include "service/game_db_counts.h"

#include "model/game_records.h"
#include "model/task_records.h"
#include "sql/orm/orm.h"

namespace service {

GameDBCounts CountGameRecords(sql::Executor& db) {
  namespace orm = sql::orm;
  GameDBCounts n;
  n.team_users = orm::Count<model::TeamUser>(db).value_or(0);
  n.tasks = orm::Count<model::Task>(db).value_or(0);
  n.reports = orm::Count<model::Report>(db).value_or(0);
  n.battle_reports = orm::Count<model::BattleReport>(db).value_or(0);
  return n;
}

}  // namespace service
