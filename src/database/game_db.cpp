#include "database/game_db.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <unordered_map>

#include "common/log.h"
#include "common/strings.h"
#include "database/game_db_internal.h"
#include "database/naming.h"
#include "database/system_db.h"
#include "model/game_database.h"
#include "sql/orm/orm.h"

namespace database {
namespace {
namespace orm = sql::orm;

std::shared_mutex gameDBMutex;
std::unordered_map<std::string, sql::DBPtr> gameDBPool;
std::mutex migratedMutex;
constexpr const char* kDisabled = "数据库已禁用";
// Migration is tracked by physical name, the database itself: logical names reach it through pooledPhysical.
std::set<std::string> migratedDBs;
std::unordered_map<std::string, std::string> pooledPhysical;  // under gameDBMutex: logical name -> physical
std::mutex migrateLocksGuard;
std::unordered_map<std::string, std::shared_ptr<std::mutex>> migrateLocks;

// One lock per logical name serialises its first open, so racing tasks share one connection.
std::mutex openLocksGuard;
std::unordered_map<std::string, std::shared_ptr<std::mutex>> openLocks;

std::shared_ptr<std::mutex> LockOf(std::mutex& guard, std::unordered_map<std::string, std::shared_ptr<std::mutex>>& locks,
                                   const std::string& name) {
  std::lock_guard lock(guard);
  auto& m = locks[name];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

std::shared_ptr<std::mutex> OpenLock(const std::string& name) { return LockOf(openLocksGuard, openLocks, name); }

}  // namespace

common::Status MigrateOnce(sql::Executor* db, const std::string& physical) {
  auto lock = LockOf(migrateLocksGuard, migrateLocks, physical);
  std::lock_guard guard(*lock);
  if (isMigrated(physical)) return common::Ok();
  auto st = runAutoMigrate(db, physical);
  if (st) LOGF("[schema] game database migrated db={}", physical);
  return st;
}

namespace {

// Under gameDBMutex.
std::string PhysicalOfLocked(const std::string& logical) {
  auto it = pooledPhysical.find(logical);
  return it == pooledPhysical.end() ? logical : it->second;
}

std::string PhysicalOf(const std::string& logical) {
  std::shared_lock lock(gameDBMutex);
  return PhysicalOfLocked(logical);
}

void ForgetMigrated(const std::string& physical) {
  std::lock_guard mlock(migratedMutex);
  migratedDBs.erase(physical);
}

sql::DBPtr PoolLookup(const std::string& name) {
  std::shared_lock lock(gameDBMutex);
  auto it = gameDBPool.find(name);
  return it == gameDBPool.end() ? nullptr : it->second;
}

void ensureMigrated(const sql::DBPtr& db, const std::string& dbName) {
  const std::string physical = PhysicalOf(dbName);
  if (isMigrated(physical)) return;
  if (auto st = MigrateOnce(db.get(), physical); !st) {
    LOGF("[GetGameDB] 缓存连接补迁移失败 db={}: {}", dbName, st.error().message());
  }
}

// Returns a pinged pooled connection, or null after dropping one that failed its ping. One whose file was
// replaced, moved or deleted stays pooled and its error is the answer: opening the name again would serve another
// file, or make a new empty one, beside the old handle's -wal and -shm, and the writes the old handle holds would
// be lost when its file came back. A deleted database starts afresh when it is next opened afresh (a restart, a
// change of its status).
common::Result<sql::DBPtr> PooledAlive(const std::string& dbName) {
  sql::DBPtr cached = PoolLookup(dbName);
  if (!cached) return sql::DBPtr();
  auto ping = sql::pingGormDB(cached);
  if (ping) {
    ensureMigrated(cached, dbName);
    return cached;
  }
  if (sql::IsFileLost(ping.error())) return common::Fail(ping.error());
  if (cached->IsMySQL() && !cached->IsClosed()) {
    // Its writers are inside transactions on it: closing it would fail them. The handle checks its sessions
    // and reconnects them, and its writes wait for the server within a bound.
    LOGF("[GetGameDB] pooled connection did not answer, kept for its writers; writes wait for the server db={}: {}",
         dbName, ping.error().message());
    cached->RecheckSessions();
    ensureMigrated(cached, dbName);
    return cached;
  }
  LOGF("[GetGameDB] 缓存连接失效，准备重连 db={}: {}", dbName, ping.error().message());
  {
    std::unique_lock lock(gameDBMutex);
    auto it = gameDBPool.find(dbName);
    if (it != gameDBPool.end() && it->second == cached) {
      gameDBPool.erase(it);
      ForgetMigrated(PhysicalOfLocked(dbName));
      pooledPhysical.erase(dbName);
    }
  }
  sql::closeGormDB(cached);
  return sql::DBPtr();
}

void StorePhysicalName(const sql::DBPtr& sys, model::GameDatabase& rec, const std::string& physical) {
  if (!sys) return;
  auto stored =
      sql::orm::Update<model::GameDatabase>(*sys, sql::orm::Query().Eq("id", rec.ID), {{"db_name", physical}});
  if (!stored)
    LOGF("[GetGameDB] 物理库名未能写回记录 logical={} physical={}: {}", rec.Name, physical, stored.error().message());
  rec.DBName = physical;
}

common::Result<sql::DBPtr> OpenMySQLGameDB(model::GameDatabase& rec, std::string& p) {
  std::string safe = safeMySQLDBName(rec.Name);
  std::string legacy = (!isSafeMySQLDBName(p) && p != safe) ? p : "";
  auto conn = connectGameDB(p);
  if (!conn && !legacy.empty() && isMySQLUnknownDatabaseError(conn.error().message())) {
    LOGF("[GetGameDB] legacy physical database is missing, trying ASCII name: logical={} old={} new={}", rec.Name,
         legacy, safe);
    p = safe;
    conn = connectGameDB(p);
  }
  if (conn) return conn;
  if (isMySQLUnknownDatabaseError(conn.error().message())) {
    if (auto sys = SystemDB()) {
      auto rows = sys->Raw(
          "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE LOWER(SCHEMA_NAME) = LOWER(?) LIMIT 1", {p});
      if (rows && !rows->empty() && !rows->rows[0].empty()) {
        std::string real = rows->rows[0][0].AsText();
        if (!real.empty() && real != p) {
          LOGF("[GetGameDB] 数据库名大小写不匹配: 记录={}, 实际={}, 自动修正", p, real);
          p = real;
          if (real != rec.DBName) StorePhysicalName(sys, rec, real);
          conn = connectGameDB(p);
        }
      }
    }
  }
  if (!conn && isMySQLUnknownDatabaseError(conn.error().message())) {
    if (isSafeMySQLDBName(p)) {
      LOGF("[GetGameDB] 数据库 {} 不存在，自动创建", p);
    } else {
      LOGF("[GetGameDB] unsafe physical name missing, auto-create ASCII: logical={} old={} new={}", rec.Name, p, safe);
      p = safe;
    }
    ForgetMigrated(p);  // gone since: made and migrated afresh
    if (auto st = createMySQLDatabase(p); !st) {
      LOGF("[GetGameDB] 自动创建数据库失败: {}", st.error().message());
      return common::Fail(st.error().Wrap("数据库 " + p + " 不存在且自动创建失败: "));
    }
    conn = connectGameDB(p);
  }
  return conn;
}

// Opening creates a missing file: the database then starts empty, and the officer is told why its data is gone.
common::Result<sql::DBPtr> OpenSQLiteGameDB(const std::string& p) {
  const std::string path = sqliteGameDBPath(p);
  std::error_code ec;
  const bool missing = !std::filesystem::exists(path, ec) && !ec;
  auto conn = connectGameDB(p);
  if (conn && missing) {
    ForgetMigrated(p);  // an empty file: whatever was migrated before is gone
    LOGF("[GetGameDB] 数据库文件不存在，已新建空库 db={} path={}", p, path);
  }
  return conn;
}

common::Result<sql::DBPtr> OpenAndPool(const std::string& dbName) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Fail("系统数据库不可用");
  auto found = sql::orm::First<model::GameDatabase>(*sys, sql::orm::Query().Eq("name", dbName));
  if (!found) return common::Fail(found.error());
  model::GameDatabase rec = std::move(*found);
  if (rec.Status != 1) return common::Fail(kDisabled);

  std::string p = rec.DBName.empty() ? rec.Name : rec.DBName;
  common::Result<sql::DBPtr> conn = isSQLiteMode() ? OpenSQLiteGameDB(p) : OpenMySQLGameDB(rec, p);
  if (!conn) return conn;
  sql::DBPtr db = *conn;

  if (auto st = MigrateOnce(db.get(), p); !st) {
    LOGF("[GetGameDB] AutoMigrate失败 db={}: {}", p, st.error().message());
  }
  if (p != rec.DBName) {
    auto st = sql::orm::Update<model::GameDatabase>(*sys, sql::orm::Query().Eq("id", rec.ID), {{"db_name", p}});
    if (!st) {
      LOGF("[GetGameDB] failed to persist physical database name {}: {}", p, st.error().message());
    } else {
      LOGF("[GetGameDB] physical database name updated: logical={} physical={}", rec.Name, p);
    }
  }
  std::unique_lock lock(gameDBMutex);
  auto& slot = gameDBPool[dbName];
  if (slot && slot != db) sql::closeGormDB(slot);
  slot = db;
  pooledPhysical[dbName] = p;
  return db;
}

// The registry decides at every hand-out, so a record disabled or removed from outside the service (an operator's
// edit) loses its pooled connection at its next use. While the registry can't answer, the pooled one serves on.
common::Status StillServes(const std::string& dbName) {
  sql::DBPtr sys = SystemDB();
  if (!sys) return common::Ok();
  auto rec = sql::orm::First<model::GameDatabase>(*sys, sql::orm::Query().Eq("name", dbName));
  if (rec && rec->Status == 1) return common::Ok();
  if (!rec && !sql::orm::IsNotFound(rec.error())) return common::Ok();
  dropPooledGameDB(dbName);
  return rec ? common::Fail(kDisabled) : common::Fail(rec.error());
}
}  // namespace

void markMigrated(const std::string& name) {
  std::lock_guard lock(migratedMutex);
  migratedDBs.insert(name);
}

bool isMigrated(const std::string& name) {
  std::lock_guard lock(migratedMutex);
  return migratedDBs.contains(name);
}

common::Result<sql::DBPtr> GetGameDB(const std::string& dbName) {
  if (PoolLookup(dbName)) {
    if (auto st = StillServes(dbName); !st) return common::Fail(st.error());
  }
  if (auto db = PooledAlive(dbName); !db || *db) return db;
  auto lock = OpenLock(dbName);
  std::lock_guard guard(*lock);
  // Another task may have opened it while this one waited.
  if (auto db = PooledAlive(dbName); !db || *db) return db;
  return OpenAndPool(dbName);
}

common::Result<sql::DBPtr> connectGameDB(const std::string& dbName) {
  if (isSQLiteMode()) return openSQLiteDB(sqliteGameDBPath(dbName));
  return openMySQLDB(config::CurrentDatabaseConfig(), dbName);
}

common::Status createMySQLDatabase(const std::string& dbName) {
  // Migrated in this process: it exists, and a binding of it costs no connection and no statement.
  if (isMigrated(dbName)) return common::Ok();
  if (isSQLiteMode()) {
    auto conn = connectGameDB(dbName);
    if (!conn) return common::Fail(conn.error());
    auto st = MigrateOnce(conn->get(), dbName);
    sql::closeGormDB(*conn);
    return st;
  }
  auto cfg = config::CurrentDatabaseConfig();
  auto server = openMySQLDB(cfg, "");
  if (!server) return common::Fail(server.error().Wrap("failed to connect MySQL: "));
  auto res = (*server)->Exec("CREATE DATABASE IF NOT EXISTS " + quoteMySQLIdentifier(dbName) +
                             " CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  sql::closeGormDB(*server);
  if (!res) {
    const std::string& text = res.error().message();
    if (text.find("Access denied") != std::string::npos || text.find("1044") != std::string::npos) {
      return common::Fail("创建 MySQL 库 `" + dbName + "` 失败：账号 " + cfg.User +
                          " 没有 CREATE 权限。请在云数据库用管理员执行：GRANT CREATE, SELECT, INSERT, UPDATE, DELETE, "
                          "INDEX, ALTER ON `" +
                          dbName + "`.* TO '" + cfg.User + "'@'%'; FLUSH PRIVILEGES; 原始错误: " + text);
    }
    return common::Fail(res.error().Wrap("failed to create database: "));
  }
  LOGF("[createMySQLDatabase] database {} created", dbName);
  return common::Ok();
}

common::Status deleteSQLiteGameDBFiles(const std::string& dbName) {
  if (common::TrimSpace(dbName).empty()) return common::Ok();
  std::string path = sqliteGameDBPath(dbName);
  common::Status result = common::Ok();
  for (const std::string& p : {path, path + "-journal", path + "-wal", path + "-shm"}) {
    std::error_code ec;
    if (!std::filesystem::remove(p, ec) && ec && ec != std::errc::no_such_file_or_directory) {
      LOGF("[DeleteGameDatabase] failed to delete local SQLite file path={} err={}", p, ec.message());
      if (result) result = common::Fail("failed to delete local SQLite file " + p + ": " + ec.message());
    }
  }
  return result;
}

void dropPooledGameDB(const std::string& name) {
  sql::DBPtr old;
  std::string physical = name;
  {
    std::unique_lock lock(gameDBMutex);
    auto it = gameDBPool.find(name);
    if (it != gameDBPool.end()) {
      old = it->second;
      gameDBPool.erase(it);
    }
    physical = PhysicalOfLocked(name);
    pooledPhysical.erase(name);
  }
  sql::closeGormDB(old);
  ForgetMigrated(name);
  ForgetMigrated(physical);
}

void ResetGameDBPool() {
  std::unique_lock lock(gameDBMutex);
  for (auto& [name, db] : gameDBPool) sql::closeGormDB(db);
  gameDBPool.clear();
  pooledPhysical.clear();
  std::lock_guard mlock(migratedMutex);
  migratedDBs.clear();
}

}  // namespace database
