#include "database/system_db.h"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>

#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "model/game_database.h"
#include "model/system_records.h"
#include "sql/orm/orm.h"

namespace database {
namespace fs = std::filesystem;
namespace orm = sql::orm;

namespace {

std::atomic<std::shared_ptr<sql::DB>> g_system_db;
// Counts the changes of g_system_db. Loading an atomic shared_ptr takes a lock that every request would queue on,
// so each thread keeps its own copy and loads the shared one again only after a change.
std::atomic<uint64_t> g_system_db_changes{0};

sql::DBPtr ExchangeSystemDB(sql::DBPtr db) {
  sql::DBPtr old = g_system_db.exchange(std::move(db));
  g_system_db_changes.fetch_add(1, std::memory_order_release);
  return old;
}
// Live switches run one at a time.
std::mutex g_switch_mutex;

constexpr int64_t kDefaultMySQLPort = 3306;
constexpr int kTestConnectTimeoutS = 5;
constexpr int64_t kMaxPort = 65535;

bool IsSQLiteDriverName(const std::string& d) { return d == "sqlite" || d == "sqlite3" || d == "local"; }

config::DatabaseConfig ConfiguredBlock() {
  if (auto cfg = config::AppConfig()) return cfg->Database;
  return config::BuildConfigFromEnv().Database;
}

// mkdir -p with mode 0755 for every folder it creates.
common::Status MakeDirs(const fs::path& dir) {
  if (dir.empty()) return common::Ok();
  fs::path cur;
  for (const auto& part : dir) {
    cur /= part;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
      return common::Fail(std::string("mkdir ") + cur.string() + ": " + std::strerror(errno));
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return common::Fail("mkdir " + dir.string() + ": not a directory");
  return common::Ok();
}

// The seven database keys of the process environment, to put back when a switch stops early.
struct EnvSnapshot {
  static constexpr const char* kKeys[] = {"DB_DRIVER", "DB_PATH",     "DB_HOST", "DB_PORT",
                                          "DB_USER",   "DB_PASSWORD", "DB_NAME"};
  std::optional<std::string> values[std::size(kKeys)];

  static EnvSnapshot Take() {
    EnvSnapshot s;
    for (size_t i = 0; i < std::size(kKeys); ++i) s.values[i] = common::env::Lookup(kKeys[i]);
    return s;
  }
  void Restore() const {
    for (size_t i = 0; i < std::size(kKeys); ++i) {
      if (values[i]) {
        common::env::Set(kKeys[i], *values[i]);
      } else {
        common::env::Unset(kKeys[i]);
      }
    }
  }
};

[[noreturn]] void Fatal(const std::string& line) {
  LOGF("{}", line);
  common::Logger().flush();
  std::exit(1);
}

}  // namespace

sql::DBPtr SystemDB() {
  thread_local uint64_t seen = 0;
  thread_local sql::DBPtr copy;
  const uint64_t changes = g_system_db_changes.load(std::memory_order_acquire);
  if (changes != seen) {
    copy = g_system_db.load();
    seen = changes;
  }
  return copy;
}
void SetSystemDB(sql::DBPtr db) { (void)ExchangeSystemDB(std::move(db)); }

std::string dbDriver() {
  auto cfg = config::AppConfig();
  if (!cfg) return "sqlite";
  std::string d = common::ToLower(common::TrimSpace(cfg->Database.Driver));
  return d.empty() ? "sqlite" : d;
}

bool isSQLiteMode() { return IsSQLiteDriverName(dbDriver()); }

std::string SystemDBMode() { return isSQLiteMode() ? "local" : "cloud"; }

common::Result<sql::DBPtr> openSQLiteDB(const std::string& db_path, size_t max_sessions) {
  if (common::TrimSpace(db_path).empty()) return common::Fail("SQLite database path is empty");
  if (auto st = MakeDirs(fs::path(db_path).parent_path()); !st) {
    return common::Fail("failed to create SQLite database directory: " + st.error().message());
  }
  sql::OpenOptions opts;
  opts.max_sessions = max_sessions;
  // Per connection: every pooled session gets them.
  opts.session_init = {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"};
  opts.on_init_error = [](std::string_view stmt, const common::Error& err) {
    LOGF("[openSQLiteDB] failed to run {}: {}", stmt, err.message());
  };
  return sql::DB::OpenSQLite(db_path, std::move(opts));
}

common::Result<sql::DBPtr> openMySQLDB(const config::DatabaseConfig& cfg, const std::string& schema,
                                       int connect_timeout_s, size_t max_sessions) {
  if (cfg.Port <= 0 || cfg.Port > kMaxPort) return common::Fail("invalid MySQL port " + std::to_string(cfg.Port));
  sql::MySQLParams p;
  p.host = cfg.Host;
  p.port = cfg.Port;
  p.user = cfg.User;
  p.password = cfg.Password;
  p.database = schema;
  p.connect_timeout_s = connect_timeout_s;
  sql::OpenOptions opts;
  opts.max_sessions = max_sessions;
  return sql::DB::OpenMySQL(p, std::move(opts));
}

common::Result<sql::DBPtr> openSystemDB() {
  auto cfg = ConfiguredBlock();
  if (isSQLiteMode()) return openSQLiteDB(cfg.Path, kSystemDBSQLiteSessions);
  return openMySQLDB(cfg, cfg.Name, 0, kSystemDBSessions);
}

namespace {

// A sign-on link belongs to exactly one issuer and subject. MySQL's default collation compares text without
// case, which would join "http://SSO.x" and "http://sso.x" in the lookup and the unique key, so these two
// columns compare byte for byte. Only makes the comparison finer: no stored row can collide.
common::Status ExactSSOIdentityKey(sql::Executor& db) {
  if (db.IsSQLite()) return common::Ok();
  auto rows = db.Raw(
      "SELECT COUNT(*) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = "
      "'sso_identities' AND COLUMN_NAME IN ('issuer', 'subject') AND COLLATION_NAME <> 'utf8mb4_bin'");
  if (!rows) return common::Fail(rows.error());
  if (rows->rows.empty() || rows->rows[0][0].AsInt() == 0) return common::Ok();
  auto st = db.Exec(
      "ALTER TABLE `sso_identities` "
      "MODIFY `issuer` varchar(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL, "
      "MODIFY `subject` varchar(255) CHARACTER SET utf8mb4 COLLATE utf8mb4_bin NOT NULL");
  if (!st) return common::Fail(st.error().Wrap("exact sign-on identity key: "));
  return common::Ok();
}

}  // namespace

common::Status MigrateSystemDB(sql::Executor& db) {
  auto st = sql::orm::MigrateAll<model::User, model::SSOIdentity, model::SSODeviceState, model::GameDatabase,
                                 model::SystemConfig>(db);
  if (!st) return st;
  return ExactSSOIdentityKey(db);
}

void InitSystemDB() {
  const bool sqlite = isSQLiteMode();
  auto db = openSystemDB();
  if (!db) {
    Fatal(
        std::string(sqlite ? "failed to connect local SQLite system database:" : "failed to connect MySQL database:") +
        db.error().message());
  }
  SetSystemDB(*db);
  auto cfg = ConfiguredBlock();
  if (sqlite) {
    LOGF("connected local SQLite system database: {}", cfg.Path);
  } else {
    LOGF("connected MySQL database: {}@{}:{}/{}", cfg.User, cfg.Host, cfg.Port, cfg.Name);
  }
  if (auto st = MigrateSystemDB(**db); !st) Fatal("system database migration failed:" + st.error().message());
  if (sqlite) hideLegacyLocalDefaultGameDatabases();
  RemoveUnfinishedImports();
  LOGF("system database initialized");
}

void hideLegacyLocalDefaultGameDatabases() {
  auto db = SystemDB();
  if (!db || !db->IsSQLite()) return;
  auto found = sql::orm::Find<model::GameDatabase>(
      *db, sql::orm::Query().Where("`name` = ? OR `db_name` = ? OR `db_name` LIKE ?",
                                   {"local_default", "local_default", "local_default-%"}));
  if (!found) {
    LOGF("[local-data] query legacy local default game databases failed: {}", found.error().message());
    return;
  }
  if (found->empty()) return;
  std::vector<sql::Value> ids;
  for (const auto& g : *found) ids.emplace_back(g.ID);
  if (auto st = sql::orm::Update<model::User>(*db, sql::orm::Query().In("database_id", ids), {{"database_id", 0}});
      !st) {
    LOGF("[local-data] reset legacy local default user binding failed: {}", st.error().message());
  }
  if (auto st = sql::orm::Update<model::GameDatabase>(*db, sql::orm::Query().In("id", ids), {{"status", 0}}); !st) {
    LOGF("[local-data] hide legacy local default game database failed: {}", st.error().message());
  } else {
    LOGF("[local-data] hidden {} legacy local default game database record(s)", found->size());
    // A hidden record must not go on serving through a connection opened before.
    for (const auto& g : *found) dropPooledGameDB(g.Name);
  }
}

SystemDBStatus GetSystemDBStatus() {
  SystemDBStatus s;
  s.Mode = SystemDBMode();
  s.Driver = dbDriver();
  if (auto cfg = config::AppConfig()) {
    s.Host = cfg->Database.Host;
    s.Port = cfg->Database.Port;
    s.User = cfg->Database.User;
    s.Name = cfg->Database.Name;
    s.Path = cfg->Database.Path;
  }
  auto db = SystemDB();
  if (!db) {
    s.Message = "系统数据库未初始化";
  } else if (auto st = sql::pingGormDB(db); !st) {
    s.Message = st.error().message();
  } else {
    s.Ready = true;
    s.Message = "已连接";
  }
  s.EnvFile = config::ResolveEnvFilePath();
  return s;
}

common::Status TestSystemDBConfig(const config::DatabaseConfig& cfg) {
  std::string driver = common::ToLower(common::TrimSpace(cfg.Driver));
  if (driver.empty()) driver = "sqlite";
  if (IsSQLiteDriverName(driver)) {
    std::string path = common::TrimSpace(cfg.Path);
    if (path.empty()) path = ConfiguredBlock().Path;
    if (path.empty()) return common::Fail("本地数据库路径不能为空");
    auto db = openSQLiteDB(path);
    if (!db) return common::Fail(db.error());
    auto st = sql::pingGormDB(*db);
    sql::closeGormDB(*db);
    return st;
  }
  if (driver != "mysql") return common::Fail("不支持的数据库驱动: " + driver);
  if (common::TrimSpace(cfg.Host).empty()) return common::Fail("云数据库主机不能为空");
  if (common::TrimSpace(cfg.User).empty()) return common::Fail("云数据库用户名不能为空");
  if (common::TrimSpace(cfg.Name).empty()) return common::Fail("云数据库库名不能为空");
  config::DatabaseConfig probe = cfg;
  if (probe.Port <= 0) probe.Port = kDefaultMySQLPort;
  auto db = openMySQLDB(probe, probe.Name, kTestConnectTimeoutS);
  if (!db) return common::Fail(db.error());
  auto st = sql::pingGormDB(*db);
  sql::closeGormDB(*db);
  return st;
}

common::Status ReinitSystemDB(const config::DatabaseConfig& cfg) {
  std::lock_guard lock(g_switch_mutex);
  if (auto st = TestSystemDBConfig(cfg); !st) return st;

  // When the env file can't be written the process keeps its old settings, all of them.
  auto env_before = EnvSnapshot::Take();
  auto config_before = config::AppConfig();
  if (auto st = config::ApplyDatabaseEnv(cfg); !st) {
    env_before.Restore();
    config::SetAppConfig(config_before);
    return common::Fail(st.error().Wrap("保存配置失败: "));
  }

  ResetGameDBPool();

  // Holders of the old handle get errors from it from now on, never a crash.
  sql::closeGormDB(ExchangeSystemDB(nullptr));

  auto db = openSystemDB();
  if (!db) return common::Fail(db.error().Wrap("连接系统数据库失败: "));
  SetSystemDB(*db);
  if (auto st = MigrateSystemDB(**db); !st) return common::Fail(st.error().Wrap("系统数据库迁移失败: "));
  if (isSQLiteMode()) hideLegacyLocalDefaultGameDatabases();
  LOGF("[system-db] switched to mode={} driver={}", SystemDBMode(), dbDriver());
  return common::Ok();
}

}  // namespace database
