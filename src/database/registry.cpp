#include "database/registry.h"

#include <algorithm>
#include <set>

#include "common/log.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/naming.h"
#include "database/registry_rules.h"
#include "database/system_db.h"
#include "sql/orm/orm.h"

namespace database {
namespace {
namespace orm = sql::orm;
using model::GameDatabase;

constexpr int kMaxNameSuffix = 50;
constexpr int64_t kDefaultPageSize = 20;
constexpr const char* kNoSystemDB = "系统数据库不可用";

common::Result<GameDatabase> LoadByID(const sql::DBPtr& sys, uint64_t id) {
  return sql::orm::First<GameDatabase>(*sys, sql::orm::Query().Eq("id", id));
}

std::string PhysicalNameFor(const std::string& logical) { return isSQLiteMode() ? logical : safeMySQLDBName(logical); }

bool MayChange(const GameDatabase& rec, uint64_t userID, bool isAdmin) { return isAdmin || userID == rec.OwnerID; }
}  // namespace

std::string GetServerName(const GameDatabase& rec) { return ServerNameOf(rec.Name, rec.Server); }
std::string GetFullName(const GameDatabase& rec) {
  return FullNameOf(rec.Name, rec.AllianceName, rec.Server, rec.Season);
}

common::Status fillGameDatabaseMetaIfEmpty(GameDatabase* rec, const std::string& displayName, const std::string& server,
                                           const std::string& state, const std::string& allianceName,
                                           const std::string& season) {
  sql::DBPtr sys = SystemDB();
  if (!rec || !sys) return common::Ok();
  sql::orm::Assignments set;
  auto fill = [&](std::string& field, const char* column, std::string value) {
    if (common::TrimSpace(field).empty() && !value.empty()) {
      field = value;
      set.emplace_back(column, std::move(value));
    }
  };
  fill(rec->DisplayName, "display_name", common::TrimSpace(displayName));
  fill(rec->Server, "server", common::TrimSpace(server));
  fill(rec->State, "state", common::TrimSpace(state));
  fill(rec->AllianceName, "alliance_name", common::TrimSpace(allianceName));
  fill(rec->Season, "season", NormalizeSeason(season));
  if (set.empty()) return common::Ok();
  int64_t now = common::NowUnix();
  set.emplace_back("updated_at", now);
  auto res = sql::orm::Update<GameDatabase>(*sys, sql::orm::Query().Eq("id", rec->ID), std::move(set));
  if (!res) return common::Fail(res.error());
  rec->UpdatedAt = now;
  return common::Ok();
}

namespace {

// A pending record goes in before its physical database, so that no interruption leaves a database unrecorded.
common::Result<GameDatabase> InsertNewRecord(const sql::DBPtr& sys, GameDatabase rec) {
  const bool pending = rec.Status == model::kGameDatabaseImporting;
  if (!pending) {
    if (auto st = createMySQLDatabase(rec.DBName); !st) return common::Fail(st.error().Wrap("创建数据库失败: "));
  }
  if (auto st = sql::orm::Insert(*sys, rec); !st) return common::Fail(st.error());
  if (pending) {
    if (auto st = createMySQLDatabase(rec.DBName); !st) {
      if (auto gone = DeleteGameDatabase(rec.ID, 0, true); !gone) {
        LOGF("[CreateGameDatabase] failed to remove pending record id={}: {}", rec.ID, gone.error().message());
      }
      return common::Fail(st.error().Wrap("创建数据库失败: "));
    }
  }
  LOGF("[CreateGameDatabase] created logical={} physical={} server={} season={} alliance={} owner={}", rec.Name,
       rec.DBName, rec.Server, rec.Season, rec.AllianceName, rec.OwnerID);
  return rec;
}

// A reused record's physical name, stored again where it is unusable: on MySQL a name that is the logical one and
// not safe ASCII becomes its safe form; an empty one is filled.
common::Status RepairPhysicalName(sql::Executor& sys, GameDatabase& rec) {
  const bool unsafe =
      !rec.DBName.empty() && !isSQLiteMode() && !isSafeMySQLDBName(rec.DBName) && rec.DBName == rec.Name;
  if (!unsafe && !rec.DBName.empty()) return common::Ok();
  const std::string physical = unsafe ? safeMySQLDBName(rec.Name) : PhysicalNameFor(rec.Name);
  auto res = sql::orm::Update<GameDatabase>(sys, sql::orm::Query().Eq("id", rec.ID), {{"db_name", physical}});
  if (!res) return common::Fail(res.error().Wrap("更新物理库名失败: "));
  if (unsafe) {
    LOGF("[CreateGameDatabase] 已将物理库名规范为安全 ASCII: logical={} old={} physical={}", rec.Name, rec.DBName,
         physical);
  } else {
    LOGF("[CreateGameDatabase] filled empty physical name: logical={} physical={}", rec.Name, physical);
  }
  rec.DBName = physical;
  return common::Ok();
}

// What a new record is made of; status 1 is a usable database.
struct NewRecord {
  std::string name, displayName, server, state, allianceName, season;
  uint64_t ownerID = 0;
  int64_t status = 1;
};

// Trimmed fields, a name made of the others where none was given, the display name defaulting to it; all checked.
common::Status SettleNames(NewRecord& f) {
  f.name = common::TrimSpace(f.name);
  f.displayName = common::TrimSpace(f.displayName);
  f.server = common::TrimSpace(f.server);
  f.state = common::TrimSpace(f.state);
  f.allianceName = common::TrimSpace(f.allianceName);
  f.season = NormalizeSeason(f.season);
  if (f.name.empty()) {
    std::vector<std::string> parts;
    for (const auto* p : {&f.server, &f.season, &f.allianceName, &f.displayName}) {
      if (!p->empty()) parts.push_back(*p);
    }
    if (parts.empty()) return common::Fail("数据库名称不能为空，请至少填写名称、区服、赛季或同盟之一");
    f.name = common::Join(parts, "#");
  }
  if (f.displayName.empty()) f.displayName = f.name;
  return CheckRegistryTexts({f.name, f.displayName, f.server, f.state, f.allianceName, f.season});
}

// The name, or the first of name_2 ... name_N that no record holds: a user's database never takes another's.
common::Result<std::string> FreeName(sql::Executor& sys, const std::string& name) {
  for (int i = 1; i <= kMaxNameSuffix; ++i) {
    std::string candidate = i == 1 ? name : name + "_" + std::to_string(i);
    if (sql::orm::First<GameDatabase>(sys, sql::orm::Query().Eq("name", candidate))) continue;
    if (auto st = CheckRegistryTexts({.name = candidate}); !st) return common::Fail(st.error());
    return candidate;
  }
  return common::Fail("数据库名称冲突过多，请更换名称后重试");
}

GameDatabase FreshRecord(const NewRecord& f) {
  GameDatabase rec;
  rec.Name = f.name;
  rec.DisplayName = f.displayName;
  rec.DBName = PhysicalNameFor(f.name);
  rec.OwnerID = f.ownerID;
  rec.Status = f.status;
  rec.Server = f.server;
  rec.Season = f.season;
  rec.State = f.state;
  rec.AllianceName = f.allianceName;
  rec.CreatedAt = rec.UpdatedAt = common::NowUnix();
  return rec;
}

// A record of that name already there: its physical name repaired, its database made sure of, its empty fields filled.
common::Result<GameDatabase> ReuseRecord(sql::Executor& sys, GameDatabase rec, const NewRecord& f) {
  if (auto st = RepairPhysicalName(sys, rec); !st) return common::Fail(st.error());
  if (auto st = createMySQLDatabase(rec.DBName); !st) {
    LOGF("[CreateGameDatabase] 记录已存在但物理库缺失/不可用: logical={} physical={} err={}", rec.Name, rec.DBName,
         st.error().message());
    return common::Fail(st.error());
  }
  if (auto st = fillGameDatabaseMetaIfEmpty(&rec, f.displayName, f.server, f.state, f.allianceName, f.season); !st) {
    LOGF("[CreateGameDatabase] fill metadata failed logical={} err={}", rec.Name, st.error().message());
  }
  return rec;
}

common::Result<GameDatabase> CreateRecord(NewRecord f) {
  if (auto st = SettleNames(f); !st) return common::Fail(st.error());
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  if (f.ownerID > 0) {
    auto free = FreeName(*sys, f.name);
    if (!free) return common::Fail(free.error());
    f.name = std::move(*free);
  }

  auto existing = sql::orm::First<GameDatabase>(*sys, sql::orm::Query().Eq("name", f.name));
  if (!existing && !sql::orm::IsNotFound(existing.error())) return common::Fail(existing.error());
  if (existing) {
    // An import never reuses a database, even one whose name was taken after the check above.
    if (f.status != 1) return common::Fail("数据库名称冲突过多，请更换名称后重试");
    return ReuseRecord(*sys, std::move(*existing), f);
  }
  if (f.ownerID == 0) {
    auto by_display = sql::orm::First<GameDatabase>(*sys, sql::orm::Query().Eq("display_name", f.displayName));
    if (by_display) {
      if (auto st =
              fillGameDatabaseMetaIfEmpty(&*by_display, f.displayName, f.server, f.state, f.allianceName, f.season);
          !st) {
        LOGF("[CreateGameDatabase] filling empty fields failed id={}: {}", by_display->ID, st.error().message());
      }
      return by_display;
    }
  }
  return InsertNewRecord(sys, FreshRecord(f));
}

}  // namespace

common::Result<GameDatabase> CreateGameDatabase(std::string name, std::string displayName, std::string server,
                                                std::string state, std::string allianceName, std::string season,
                                                uint64_t ownerID) {
  return CreateRecord({.name = std::move(name),
                       .displayName = std::move(displayName),
                       .server = std::move(server),
                       .state = std::move(state),
                       .allianceName = std::move(allianceName),
                       .season = std::move(season),
                       .ownerID = ownerID,
                       .status = 1});
}

common::Result<GameDatabase> CreatePendingGameDatabase(std::string name, std::string server, std::string state,
                                                       std::string allianceName, std::string season, uint64_t ownerID) {
  if (ownerID == 0) return common::Fail("无法确定导入用户");
  std::string display = name;
  return CreateRecord({.name = std::move(name),
                       .displayName = std::move(display),
                       .server = std::move(server),
                       .state = std::move(state),
                       .allianceName = std::move(allianceName),
                       .season = std::move(season),
                       .ownerID = ownerID,
                       .status = model::kGameDatabaseImporting});
}

common::Status PublishGameDatabase(uint64_t id) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  auto res = sql::orm::Update<GameDatabase>(*sys, sql::orm::Query().Eq("id", id),
                                            {{"status", 1}, {"updated_at", common::NowUnix()}});
  if (!res) return common::Fail(res.error());
  return common::Ok();
}

void RemoveUnfinishedImports() {
  sql::DBPtr sys = SystemDB();
  if (!sys) return;
  auto found = sql::orm::Find<GameDatabase>(*sys, sql::orm::Query().Eq("status", model::kGameDatabaseImporting));
  if (!found) {
    LOGF("[RemoveUnfinishedImports] query failed: {}", found.error().message());
    return;
  }
  for (const auto& rec : *found) {
    if (auto st = DeleteGameDatabase(rec.ID, 0, true); !st) {
      LOGF("[RemoveUnfinishedImports] failed to remove id={} name={}: {}", rec.ID, rec.Name, st.error().message());
    } else {
      LOGF("[RemoveUnfinishedImports] removed unfinished import id={} name={}", rec.ID, rec.Name);
    }
  }
}

common::Status UpsertGameDatabaseMeta(uint64_t id, const std::string& displayName, const std::string& server,
                                      const std::string& state, const std::string& allianceName,
                                      const std::string& season) {
  sql::DBPtr sys = SystemDB();
  if (!sys || id == 0) return common::Fail("invalid database");
  std::string display = common::TrimSpace(displayName), srv = common::TrimSpace(server), st = common::TrimSpace(state),
              alliance = common::TrimSpace(allianceName), ssn = NormalizeSeason(season);
  if (auto ok = CheckRegistryTexts(
          {.display_name = display, .server = srv, .state = st, .alliance_name = alliance, .season = ssn});
      !ok) {
    return common::Fail(ok.error());
  }
  auto rec = LoadByID(sys, id);
  if (!rec) return common::Fail(rec.error());
  sql::orm::Assignments set;
  auto take = [&](const std::string& stored, const char* column, std::string value) {
    if (!value.empty() && value != stored) set.emplace_back(column, std::move(value));
  };
  take(rec->DisplayName, "display_name", std::move(display));
  take(rec->Server, "server", std::move(srv));
  take(rec->State, "state", std::move(st));
  take(rec->AllianceName, "alliance_name", std::move(alliance));
  take(rec->Season, "season", std::move(ssn));
  if (set.empty()) return common::Ok();
  set.emplace_back("updated_at", common::NowUnix());
  auto res = sql::orm::Update<GameDatabase>(*sys, sql::orm::Query().Eq("id", id), std::move(set));
  if (!res) return common::Fail(res.error());
  return common::Ok();
}

common::Status ClaimDatabase(uint64_t id, uint64_t userID, bool isAdmin) {
  if (!isAdmin) return common::Fail("只有管理员可以认领数据库");
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  auto rec = LoadByID(sys, id);
  if (!rec) return common::Fail(rec.error());
  if (rec->OwnerID > 0 && rec->OwnerID != userID) {
    return common::Fail("该数据库已被其他用户认领(owner_id=" + std::to_string(rec->OwnerID) + ")");
  }
  if (rec->OwnerID == userID || userID == 0) return common::Ok();
  rec->OwnerID = userID;
  rec->UpdatedAt = common::NowUnix();
  return sql::orm::Save(*sys, *rec);
}

common::Status ReleaseDatabase(uint64_t id, uint64_t userID, bool isAdmin) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  auto rec = LoadByID(sys, id);
  if (!rec) return common::Fail(rec.error());
  if (!MayChange(*rec, userID, isAdmin)) return common::Fail("无权限释放此数据库");
  if (rec->OwnerID == 0) return common::Ok();
  rec->OwnerID = 0;
  rec->UpdatedAt = common::NowUnix();
  return sql::orm::Save(*sys, *rec);
}

common::Status UpdateGameDatabase(uint64_t id, const std::string& displayName, const std::string& server,
                                  const std::string& state, const std::string& allianceName, const std::string& season,
                                  const std::string& bindIP, int64_t priority, bool seasonUpdate, bool bindIPUpdate,
                                  bool priorityUpdate, uint64_t userID, bool isAdmin) {
  const std::string new_season = NormalizeSeason(season);
  if (auto st = CheckRegistryTexts({.display_name = displayName,
                                    .server = server,
                                    .state = state,
                                    .alliance_name = allianceName,
                                    .season = seasonUpdate ? std::string_view(new_season) : std::string_view()});
      !st) {
    return st;
  }
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  auto rec = LoadByID(sys, id);
  if (!rec) return common::Fail(rec.error());
  if (!MayChange(*rec, userID, isAdmin)) return common::Fail("无权限更新此数据库");
  if (!displayName.empty()) rec->DisplayName = displayName;
  if (!server.empty()) rec->Server = server;
  if (!state.empty()) rec->State = state;
  if (!allianceName.empty()) rec->AllianceName = allianceName;
  if (seasonUpdate) rec->Season = new_season;
  if (bindIPUpdate) {
    if (!isAdmin) return common::Fail("只有管理员可以修改绑定IP");
    rec->BindIP = normalizeBindIPs(bindIP);
  }
  if (priorityUpdate) {
    if (!isAdmin) return common::Fail("只有管理员可以修改优先级");
    rec->Priority = priority;
  }
  rec->UpdatedAt = common::NowUnix();
  return sql::orm::Save(*sys, *rec);
}

common::Status DeleteGameDatabase(uint64_t id, uint64_t userID, bool isAdmin) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  auto rec = LoadByID(sys, id);
  if (!rec) return common::Fail(rec.error());
  if (!MayChange(*rec, userID, isAdmin)) return common::Fail("no permission to delete this database");

  dropPooledGameDB(rec->Name);
  if (!rec->DBName.empty()) dropPooledGameDB(rec->DBName);

  // A physical database left behind would be reopened by a new record of the same name, so a failed
  // removal keeps the record.
  if (isSQLiteMode()) {
    std::string physical = rec->DBName.empty() ? rec->Name : rec->DBName;
    if (auto st = deleteSQLiteGameDBFiles(physical); !st) return st;
    if (rec->Name != physical) {
      if (auto st = deleteSQLiteGameDBFiles(rec->Name); !st) return st;
    }
  } else if (!rec->DBName.empty()) {
    auto server = openMySQLDB(config::CurrentDatabaseConfig(), "");
    if (!server) return common::Fail(server.error().Wrap("failed to connect MySQL: "));
    auto res = (*server)->Exec("DROP DATABASE IF EXISTS " + quoteMySQLIdentifier(rec->DBName));
    sql::closeGormDB(*server);
    if (!res) return common::Fail(res.error().Wrap("failed to drop database: "));
  }
  auto res = sql::orm::Delete<GameDatabase>(*sys, sql::orm::Query().Eq("id", id));
  if (!res) return common::Fail(res.error());
  return common::Ok();
}

nlohmann::json gameDatabaseToMap(const GameDatabase& rec) {
  return nlohmann::json{{"id", rec.ID},
                        {"name", rec.Name},
                        {"display_name", rec.DisplayName},
                        {"db_name", rec.DBName},
                        {"owner_id", rec.OwnerID},
                        {"status", rec.Status},
                        {"server", rec.Server},
                        {"season", rec.Season},
                        {"state", rec.State},
                        {"alliance_name", rec.AllianceName},
                        {"bind_ip", rec.BindIP},
                        {"priority", rec.Priority},
                        {"server_name", GetServerName(rec)},
                        {"full_name", GetFullName(rec)},
                        {"schema_version", kGameSchemaVersion},
                        {"created_at", rec.CreatedAt},
                        {"updated_at", rec.UpdatedAt}};
}

common::Result<GameDatabase> GetGameDatabaseRecordByID(uint64_t id) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  return LoadByID(sys, id);
}

common::Result<nlohmann::json> GetGameDatabaseByID(uint64_t id) {
  auto rec = GetGameDatabaseRecordByID(id);
  if (!rec) return common::Fail(rec.error());
  return gameDatabaseToMap(*rec);
}

common::Result<GameDatabasePage> ListGameDatabases(int64_t page, int64_t pageSize, uint64_t currentUserID,
                                                   bool isAdmin) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail("系统数据库未初始化");
  LOGF("[ListGameDatabases] 用户ID: {}, 是否管理员: {}（列表不按认领过滤）", currentUserID, isAdmin);
  auto total = sql::orm::Count<GameDatabase>(*sys, sql::orm::Query().Eq("status", 1));
  if (!total) return common::Fail(total.error().Wrap("统计数据库数量失败: "));
  LOGF("[ListGameDatabases] 符合条件的总数: {}", *total);
  if (page < 1) page = 1;
  if (pageSize <= 0) pageSize = kDefaultPageSize;
  auto rows = sql::orm::Find<GameDatabase>(
      *sys, sql::orm::Query().Eq("status", 1).Order("`id` DESC").Offset((page - 1) * pageSize).Limit(pageSize));
  if (!rows) return common::Fail(rows.error());
  GameDatabasePage out;
  out.total = *total;
  for (const auto& r : *rows) out.list.push_back(gameDatabaseToMap(r));
  return out;
}

common::Result<std::vector<std::string>> ListSeasons(uint64_t currentUserID, bool isAdmin) {
  auto page = ListGameDatabases(1, 10000, currentUserID, isAdmin);
  if (!page) return common::Fail(page.error());
  std::set<std::string> seasons;
  for (const auto& m : page->list) seasons.insert(NormalizeSeason(m.value("season", "")));
  return std::vector<std::string>(seasons.begin(), seasons.end());
}

common::Result<std::vector<GameDatabase>> ListPeerAllianceDatabases(uint64_t dbID) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(kNoSystemDB);
  auto cur = LoadByID(sys, dbID);
  if (!cur) return common::Fail(cur.error());
  if (common::TrimSpace(cur->Server).empty()) return std::vector<GameDatabase>{*cur};
  sql::orm::Query q;
  q.Eq("status", 1).Eq("server", cur->Server);
  std::string season = NormalizeSeason(cur->Season);
  if (season.empty()) {
    q.Where("(`season` = '' OR `season` IS NULL)");
  } else {
    q.Eq("season", season);
  }
  q.Order("`priority` DESC, `id` ASC");
  auto rows = sql::orm::Find<GameDatabase>(*sys, q);
  if (!rows) return common::Fail(rows.error());
  if (rows->empty()) return std::vector<GameDatabase>{*cur};
  return rows;
}

common::Result<BoundGameDB> GetGameDBByBindIP(const std::string& ip) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail(std::string("未找到绑定此IP的区服: ") + kNoSystemDB);
  auto rows = sql::orm::Find<GameDatabase>(
      *sys,
      sql::orm::Query().Eq("status", 1).Where("`bind_ip` <> '' AND `bind_ip` IS NOT NULL").Order("`priority` DESC"));
  if (!rows) return common::Fail(rows.error().Wrap("未找到绑定此IP的区服: "));
  for (const auto& rec : *rows) {
    for (const auto& entry : common::Split(rec.BindIP, ",")) {
      if (common::TrimSpace(entry) != ip) continue;
      auto db = GetGameDB(rec.Name);
      if (!db) return common::Fail(db.error());
      return BoundGameDB{*db, rec.Name};
    }
  }
  return common::Fail("未找到绑定IP " + ip + " 的区服");
}

}  // namespace database
