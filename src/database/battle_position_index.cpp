#include "database/battle_position_index.h"

#include "sql/orm/orm.h"

namespace database {
namespace {

constexpr const char* kTable = "battle_report";
constexpr const char* kIndex = "idx_battle_report_wid_name";

// SQLite keys only the rows in comma form, so a place that has none costs one probe. MySQL has no partial
// index: it keys every row by place, and `wid_name` is an unbounded text there, so the key takes a prefix.
const char* CreateSQL(const sql::Executor& db) {
  return db.IsSQLite() ? "CREATE INDEX `idx_battle_report_wid_name` ON `battle_report` (`wid_name`) "
                         "WHERE INSTR(`wid`, ',') > 0"
                       : "CREATE INDEX `idx_battle_report_wid_name` ON `battle_report` (`wid_name`(191))";
}

}  // namespace

common::Status EnsureBattlePositionIndex(sql::Executor& db) {
  auto has = sql::orm::HasIndex(db, kTable, kIndex);
  if (!has) return common::Fail(has.error());
  if (*has) return common::Ok();
  auto st = db.Exec(CreateSQL(db));
  if (st) return common::Ok();
  // Another opener migrating the same database may have just made it.
  auto now = sql::orm::HasIndex(db, kTable, kIndex);
  if (now && *now) return common::Ok();
  return common::Fail(st.error().Wrap(std::string("create index ") + kIndex + ": "));
}

}  // namespace database
