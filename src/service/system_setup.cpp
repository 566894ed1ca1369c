#include "service/system_setup.h"

#include "database/system_db.h"
#include "model/system_records.h"
#include "sql/orm/orm.h"

namespace service {
namespace orm = sql::orm;

bool SystemDBAwaitingSetup() {
  const sql::DBPtr sys = database::SystemDB();
  if (!sys || !sql::pingGormDB(sys)) return true;
  // A users table that can't be read holds no account that could sign in.
  auto users = orm::Count<model::User>(*sys);
  return !users || *users == 0;
}

std::optional<std::string> UsernameOfUser(sql::Executor& sys, uint64_t user_id) {
  auto u = orm::First<model::User>(sys, orm::Query().Eq("id", user_id));
  if (!u) return std::nullopt;
  return u->Username;
}

}  // namespace service
