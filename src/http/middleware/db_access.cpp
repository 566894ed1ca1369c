#include "http/middleware/db_access.h"

#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "http/middleware/auth.h"
#include "http/middleware/session.h"
#include "http/response.h"
#include "model/system_records.h"
#include "sql/orm/orm.h"

namespace http::middleware {
namespace {
namespace orm = sql::orm;

class DatabaseAccessBackend : public AccessBackend {
 public:
  bool SystemDBReady() override { return database::SystemDB() != nullptr; }

  common::Result<std::optional<AuthUser>> FindUser(uint64_t id) override {
    auto sys = database::SystemDB();
    if (!sys) return common::Fail("系统数据库不可用");
    auto user = orm::First<model::User>(*sys, orm::Query().Eq("id", id));
    if (!user) {
      if (orm::IsNotFound(user.error())) return std::optional<AuthUser>();
      return common::Fail(user.error());
    }
    AuthUser found{user->ID, user->Username, user->Role, user->Status, user->DatabaseID, {}};
    found.record = std::move(*user);
    return std::optional<AuthUser>(std::move(found));
  }

  common::Result<GameDBRef> GetGameDatabaseByID(uint64_t id) override {
    auto rec = database::GetGameDatabaseRecordByID(id);
    if (!rec) return common::Fail(rec.error());
    return GameDBRef{rec->ID, rec->Name, rec->Status};
  }

  common::Result<std::any> GetGameDB(const std::string& name) override {
    auto db = database::GetGameDB(name);
    if (!db) return common::Fail(db.error());
    return std::any(*db);
  }

  void DropGameDB(const std::string& name) override { database::dropPooledGameDB(name); }

  common::Result<std::optional<uint64_t>> NewestGameDatabaseID(uint64_t user_id, bool is_admin) override {
    auto page = database::ListGameDatabases(1, 1, user_id, is_admin);
    if (!page) return common::Fail(page.error());
    if (page->list.empty()) return std::optional<uint64_t>();
    // A number of any kind is taken; anything else reads as 0, which no record has.
    const nlohmann::json id = page->list.front().value("id", nlohmann::json());
    uint64_t value = 0;
    if (id.is_number_unsigned()) {
      value = id.get<uint64_t>();
    } else if (id.is_number_integer()) {
      value = static_cast<uint64_t>(id.get<int64_t>());
    } else if (id.is_number_float() && id.get<double>() >= 0 && id.get<double>() < 18446744073709551616.0) {
      value = static_cast<uint64_t>(id.get<double>());
    }
    return std::optional<uint64_t>(value);
  }
};
}  // namespace

void InstallDatabaseAccessBackend() { SetAccessBackend(std::make_shared<DatabaseAccessBackend>()); }

sql::DBPtr GetGameDBFromContext(const Context& c) { return GetDB<sql::DB>(c); }

Handler WithGameDB(GameDBHandler h) {
  return [h = std::move(h)](Context& c) {
    const sql::DBPtr db = GetGameDBFromContext(c);
    if (!db) return RefuseWithoutGameDB(c);
    h(c, *db);
  };
}

}  // namespace http::middleware
