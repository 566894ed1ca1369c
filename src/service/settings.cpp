#include "service/settings.h"

#include "common/strings.h"
#include "sql/orm/orm.h"
#include "database/system_db.h"
#include "model/system_records.h"

namespace service {
namespace orm = sql::orm;

namespace {
constexpr const char* kNoSystemDB = "系统数据库不可用";

orm::Query ByKey(const std::string& key) { return orm::Query().Where("`key` = ?", {key}); }
}  // namespace

common::Result<SystemConfigValue> GetSystemConfigValue(const std::string& key) {
  auto db = database::SystemDB();
  if (!db) return SystemConfigValue{};
  auto row = orm::First<model::SystemConfig>(*db, ByKey(key));
  if (!row) {
    if (orm::IsNotFound(row.error())) return SystemConfigValue{};
    return common::Fail(row.error());
  }
  return SystemConfigValue{row->Value, true};
}

common::Status SetSystemConfigValue(const std::string& key, const std::string& value) {
  auto db = database::SystemDB();
  // Without a system database the value would be lost; say so instead of reporting success.
  if (!db) return common::Fail(kNoSystemDB);
  auto update = [&]() -> common::Status {
    auto n = orm::Update<model::SystemConfig>(*db, ByKey(key), {{"value", value}});
    if (!n) return common::Fail(n.error());
    return common::Ok();
  };
  auto row = orm::First<model::SystemConfig>(*db, ByKey(key));
  if (row) return update();
  model::SystemConfig rec;
  rec.Key = key;
  rec.Value = value;
  auto inserted = orm::Insert(*db, rec);
  if (orm::IsNotFound(row.error()) || inserted) return inserted;
  // The lookup itself failed: the row may exist after all.
  std::string text = common::ToLower(inserted.error().message());
  if (text.find("unique") != std::string::npos || text.find("duplicate") != std::string::npos) return update();
  return inserted;
}

}  // namespace service
