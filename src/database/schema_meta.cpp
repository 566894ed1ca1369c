#include <mutex>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "database/battle_position_index.h"
#include "database/game_db.h"
#include "database/game_db_internal.h"
#include "sql/orm/orm.h"
#include "model/game_records.h"
#include "model/task_records.h"

namespace database {
namespace {
namespace orm = sql::orm;

const common::Error& ErrIncompatibleSchema() {
  static const common::Error e("incompatible game database schema version", common::ErrorKind::kIncompatibleSchema);
  return e;
}
const common::Error& ErrForeignDatabase() {
  static const common::Error e("database is not owned by this tool", common::ErrorKind::kForeignDatabase);
  return e;
}

common::Error Refuse(const common::Error& base, const std::string& detail) {
  return common::Error(base.message() + ": " + detail, base.kind());
}

// Tables whose existence marks a database as already holding data, in test order.
constexpr const char* kDataTables[] = {"team_user",      "task",       "reports",      "battle_report", "points_ledger",
                                       "member_history", "land_record", "chat_message", "manifesto"};

bool hasSchemaMetaTable(sql::Executor* db) {
  if (!db) return false;
  auto has = sql::orm::HasTable(*db, "schema_meta");
  return has && *has;
}

struct MetaValue {
  std::string value;
  bool present = false;
};

MetaValue readSchemaMeta(sql::Executor* db, const std::string& key) {
  if (!db) return {};
  auto rows = sql::orm::Find<model::SchemaMeta>(*db, sql::orm::Query().Where("`key` = ?", {key}).Limit(1));
  if (!rows || rows->empty()) return {};
  return {common::TrimSpace(rows->front().Value), true};
}

common::Status writeSchemaMeta(sql::Executor* db, const std::string& key, const std::string& value) {
  if (!db) return common::Fail("nil db");
  model::SchemaMeta row{key, value, common::NowUnix()};
  return sql::orm::Upsert(*db, row, {"key"}, {"value", "updated_at"});
}

// The version that last opened the database: for people reading it, so a failure is only logged.
void writeAppVersion(sql::Executor* db) {
  if (auto st = writeSchemaMeta(db, "app_version", kGameSchemaVersion); !st) {
    LOGF("[schema] app_version not written: {}", st.error().message());
  }
}

common::Status stampExclusiveSchema(sql::Executor* db) {
  for (auto [k, v] : {std::pair{"schema_version", kGameSchemaVersion},
                      {"product_id", kGameProductID},
                      {"owner_tool", kGameOwnerTool}}) {
    if (auto st = writeSchemaMeta(db, k, v); !st) return st;
  }
  writeAppVersion(db);
  return common::Ok();
}

bool gameDBLooksLegacyPopulated(sql::Executor* db) {
  for (const char* t : kDataTables) {
    auto has = sql::orm::HasTable(*db, t);
    if (has && *has) return true;
  }
  return false;
}
}  // namespace

bool IsIncompatibleSchemaErr(const common::Error& e) {
  return e.Is(common::ErrorKind::kIncompatibleSchema) || e.Is(common::ErrorKind::kForeignDatabase);
}
bool IsForeignDatabaseErr(const common::Error& e) { return e.Is(common::ErrorKind::kForeignDatabase); }

common::Status EnsureGameSchemaVersion(sql::Executor* db, const std::string& name) {
  if (!db) return common::Fail("nil game db");
  if (auto st = sql::orm::Migrate<model::SchemaMeta>(*db); !st) return common::Fail(st.error().Wrap("migrate schema_meta failed: "));
  auto v = readSchemaMeta(db, "schema_version");
  auto p = readSchemaMeta(db, "product_id");
  auto o = readSchemaMeta(db, "owner_tool");

  if (v.present && v.value == kGameSchemaVersion && p.present && p.value == kGameProductID && o.present &&
      o.value == kGameOwnerTool) {
    writeAppVersion(db);
    return common::Ok();
  }
  if (p.present && !p.value.empty() && p.value != kGameProductID) {
    return common::Fail(Refuse(ErrForeignDatabase(), "db=" + name + " product=" + p.value +
                                                         " (this tool only accepts product=" + kGameProductID + ")"));
  }
  if (o.present && !o.value.empty() && o.value != kGameOwnerTool) {
    return common::Fail(Refuse(ErrForeignDatabase(), "db=" + name + " owner_tool=" + o.value +
                                                         " (this tool only accepts owner_tool=" + kGameOwnerTool + ")"));
  }
  if (v.present && !v.value.empty() && v.value != kGameSchemaVersion) {
    return common::Fail(Refuse(ErrIncompatibleSchema(),
                               "db=" + name + " have=" + v.value + " want=" + kGameSchemaVersion +
                                   " (standalone generation, no upgrade, not shared with other tools)"));
  }
  bool populated = gameDBLooksLegacyPopulated(db);
  if ((v.present || p.present || o.present) && populated) {
    return common::Fail(
        Refuse(ErrForeignDatabase(), "db=" + name + " incomplete ownership stamp on existing data (not reusable by this tool)"));
  }
  if (!populated) {
    if (auto st = stampExclusiveSchema(db); !st) return st;
    LOGF("[schema] stamped exclusive game database db={} product={} owner={} version={}", name, kGameProductID,
         kGameOwnerTool, kGameSchemaVersion);
    return common::Ok();
  }
  return common::Fail(Refuse(ErrIncompatibleSchema(),
                             "db=" + name +
                                 " missing exclusive schema_meta (legacy/other-tool database). Create a new database "
                                 "inside this tool"));
}

namespace {
bool dropPersonalTable(sql::Executor* db) {
  auto dropped = db->Exec("DROP TABLE IF EXISTS personal_leaderboard");
  if (!dropped) LOGF("[personal-lb] 删除旧表失败: {}", dropped.error().message());
  return dropped.has_value();
}
}  // namespace

void DropAndRecreatePersonalTable(sql::Executor* db) {
  if (!db) return;
  auto has = sql::orm::HasTable(*db, "personal_leaderboard");
  if (!has || !*has) return;
  auto count = sql::orm::Count<model::PersonalLeaderboard>(*db);
  if (!count) return;
  if (*count == 0) {
    if (!dropPersonalTable(db)) return;
    LOGF("[personal-lb] 旧表已清空并删除，将自动重建");
    return;
  }
  auto old_index = sql::orm::HasIndex(*db, "personal_leaderboard", "idx_personal_event_obj");
  if (old_index && *old_index) {
    if (!dropPersonalTable(db)) return;
    LOGF("[personal-lb] 检测到旧索引，删除旧表将自动重建");
  }
}

common::Status runAutoMigrate(sql::Executor* db, const std::string& name) {
  if (auto st = EnsureGameSchemaVersion(db, name); !st) return st;
  DropAndRecreatePersonalTable(db);
  auto st = sql::orm::MigrateAll<model::SchemaMeta, model::TeamUser, model::Task, model::Report, model::BattleReport,
                            model::MemberHistory, model::LandRecord, model::DailyReport, model::UnionLeaderboard,
                            model::PersonalLeaderboard, model::PlayerTerritoryRank, model::PlayerTeamData,
                            model::ChatMessage, model::Manifesto, model::PointsLedger, model::WuSnapshot>(*db);
  if (!st) return st;
  if (auto indexed = EnsureBattlePositionIndex(*db); !indexed) return indexed;
  if (auto stamped = stampExclusiveSchema(db); !stamped) {
    LOGF("[schema] stamping db={} after migration failed: {}", name, stamped.error().message());
  }
  markMigrated(name);
  return common::Ok();
}

SchemaStatus GetGameSchemaStatus(sql::Executor* db) {
  SchemaStatus s;
  s.CurrentVersion = kGameSchemaVersion;
  s.ProductID = kGameProductID;
  s.OwnerTool = kGameOwnerTool;
  if (!db) {
    s.Message = "数据库未连接";
    return s;
  }
  if (!hasSchemaMetaTable(db)) {
    s.Message = "缺少 schema_meta（旧库/其他工具库，本工具不可用）";
    return s;
  }
  auto v = readSchemaMeta(db, "schema_version");
  auto a = readSchemaMeta(db, "app_version");
  auto p = readSchemaMeta(db, "product_id");
  auto o = readSchemaMeta(db, "owner_tool");
  s.DBVersion = v.value;
  s.AppVersion = a.value;
  if (!p.value.empty()) s.ProductID = p.value;
  if (!o.value.empty()) s.OwnerTool = o.value;
  if (v.value == kGameSchemaVersion && p.value == kGameProductID && o.value == kGameOwnerTool) {
    s.Compatible = true;
    s.Message = "本工具专用库";
  } else if (!p.value.empty() && p.value != kGameProductID) {
    s.Message = "非本工具数据库 product=" + p.value;
  } else if (!o.value.empty() && o.value != kGameOwnerTool) {
    s.Message = "非本工具数据库 owner=" + o.value;
  } else if (!v.value.empty()) {
    s.Message = "版本/归属不匹配 have=" + v.value + "/" + p.value + "/" + o.value + " want=" + kGameSchemaVersion + "/" +
                kGameProductID + "/" + kGameOwnerTool;
  } else {
    s.Message = "数据库未标记为本工具专用版本";
  }
  return s;
}

nlohmann::ordered_json SchemaStatusJSON(const SchemaStatus& s) {
  nlohmann::ordered_json j;
  j["compatible"] = s.Compatible;
  j["current_version"] = s.CurrentVersion;
  j["db_version"] = s.DBVersion;
  if (!s.AppVersion.empty()) j["app_version"] = s.AppVersion;
  if (!s.ProductID.empty()) j["product_id"] = s.ProductID;
  if (!s.OwnerTool.empty()) j["owner_tool"] = s.OwnerTool;
  j["exclusive"] = s.Exclusive;
  if (!s.Message.empty()) j["message"] = s.Message;
  return j;
}

}  // namespace database
