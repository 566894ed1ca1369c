#include "database/system_db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "fixtures/db_backends.h"
#include "model/game_database.h"
#include "model/system_records.h"
#include "service/settings.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;
using testdb::Backend;

const char* kEnvKeys[] = {"DB_DRIVER", "DB_PATH", "DB_HOST", "DB_PORT", "DB_USER", "DB_PASSWORD", "DB_NAME"};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs with the system database of the backend under test as the configured one, in a working
// folder of its own (the env file lands there); everything global is put back afterwards.
class SystemDBTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    saved_config_ = config::AppConfig();
    saved_db_ = database::SystemDB();
    for (const char* k : kEnvKeys) saved_env_.emplace_back(k, common::env::Lookup(k));
    saved_cwd_ = fs::current_path();
    fs::current_path(dir_.path());
    std::ofstream(".env") << "# test env\n";
    database::SetSystemDB(nullptr);

    config::Config cfg;
    if (GetParam() == Backend::kMySQL) {
      std::string why;
      if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
      schema_ = testdb::UniqueSchemaName("sys");
      ASSERT_TRUE(testdb::CreateSchema(schema_));
      cfg.Database = testdb::MySQLRootConfig(schema_);
    } else {
      cfg.Database.Driver = "sqlite";
      cfg.Database.Path = dir_.File("sys/system.db");
    }
    config::SetAppConfig(std::make_shared<config::Config>(cfg));
  }

  void TearDown() override {
    if (auto db = database::SystemDB()) db->Close();
    database::SetSystemDB(saved_db_);
    config::SetAppConfig(saved_config_);
    for (const auto& [k, v] : saved_env_) {
      if (v) {
        common::env::Set(k, *v);
      } else {
        common::env::Unset(k);
      }
    }
    fs::current_path(saved_cwd_);
    for (const auto& s : {schema_, other_schema_}) {
      if (!s.empty()) testdb::DropSchema(s);
    }
  }

  bool IsMySQL() const { return GetParam() == Backend::kMySQL; }

  // Settings of a second database of the same backend, for switches.
  config::DatabaseConfig OtherConfig() {
    if (IsMySQL()) {
      other_schema_ = testdb::UniqueSchemaName("sys2");
      EXPECT_TRUE(testdb::CreateSchema(other_schema_));
      return testdb::MySQLRootConfig(other_schema_);
    }
    config::DatabaseConfig c;
    c.Driver = "SQLite ";
    c.Path = dir_.File("other dir/sys=2.db");
    return c;
  }

  fixtures::TempDir dir_;
  std::string schema_, other_schema_;
  std::shared_ptr<const config::Config> saved_config_;
  sql::DBPtr saved_db_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  fs::path saved_cwd_;
};

TEST_P(SystemDBTest, StartUpCreatesTheFiveTablesAndIndexes) {
  database::InitSystemDB();
  auto db = database::SystemDB();
  ASSERT_TRUE(db);
  EXPECT_EQ(db->IsMySQL(), IsMySQL());
  for (const char* t : {"users", "sso_identities", "sso_device_states", "game_databases", "system_config"}) {
    auto has = orm::HasTable(*db, t);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << t;
  }
  for (auto [t, i] : {std::pair{"users", "idx_users_username"},
                      {"users", "idx_users_last_login_at"},
                      {"sso_identities", "idx_sso_identity"},
                      {"sso_identities", "idx_sso_identities_user_id"}}) {
    auto has = orm::HasIndex(*db, t, i);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << i;
  }
  if (!IsMySQL()) {
    auto mode = db->Raw("PRAGMA journal_mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->rows[0][0].AsText(), "wal");
    auto fk = db->Raw("PRAGMA foreign_keys");
    ASSERT_TRUE(fk);
    EXPECT_EQ(fk->rows[0][0].AsInt(), 1);
    EXPECT_TRUE(fs::exists(dir_.File("sys/system.db")));
  }
  auto status = database::GetSystemDBStatus();
  EXPECT_TRUE(status.Ready);
  EXPECT_EQ(status.Message, "已连接");
  EXPECT_EQ(status.Mode, IsMySQL() ? "cloud" : "local");
  EXPECT_EQ(status.EnvFile, fs::absolute(".env").string());

  // A second start on the same database changes nothing.
  EXPECT_TRUE(database::MigrateSystemDB(*db));

  database::SetSystemDB(nullptr);
  status = database::GetSystemDBStatus();
  EXPECT_FALSE(status.Ready);
  EXPECT_EQ(status.Message, "系统数据库未初始化");
  db->Close();
}

TEST_P(SystemDBTest, LegacyLocalDefaultsAreHiddenOnSQLiteOnly) {
  database::InitSystemDB();
  auto db = database::SystemDB();
  ASSERT_TRUE(db);
  struct Rec {
    const char* name;
    const char* db_name;
    bool hidden;
  } recs[] = {{"local_default", "x1", true},         {"other1", "local_default-1", true},
              {"other2", "LOCAL_DEFAULT-abc", true}, {"other3", "local_default", true},
              {"LOCAL_DEFAULT", "nothing", false},   {"plain", "plain", false}};
  std::vector<model::GameDatabase> stored;
  for (auto& r : recs) {
    // MySQL's collation makes names that differ only in letter case the same unique name.
    if (IsMySQL() && std::string(r.name) == "LOCAL_DEFAULT") r.name = "Local-Default";
    model::GameDatabase g;
    g.Name = r.name;
    g.DBName = r.db_name;
    ASSERT_TRUE(orm::Insert(*db, g));
    EXPECT_EQ(g.Status, 1);
    stored.push_back(g);
  }
  model::User bound, free_user;
  bound.Username = "bound";
  bound.DatabaseID = stored[1].ID;
  free_user.Username = "free";
  free_user.DatabaseID = stored[5].ID;
  ASSERT_TRUE(orm::Insert(*db, bound));
  ASSERT_TRUE(orm::Insert(*db, free_user));

  database::hideLegacyLocalDefaultGameDatabases();
  database::hideLegacyLocalDefaultGameDatabases();  // found again, changes nothing more
  for (size_t i = 0; i < stored.size(); ++i) {
    auto g = orm::First<model::GameDatabase>(*db, orm::Query().Eq("id", stored[i].ID));
    ASSERT_TRUE(g);
    EXPECT_EQ(g->Status, recs[i].hidden && !IsMySQL() ? 0 : 1) << recs[i].name;
  }
  auto b = orm::First<model::User>(*db, orm::Query().Eq("id", bound.ID));
  auto f = orm::First<model::User>(*db, orm::Query().Eq("id", free_user.ID));
  ASSERT_TRUE(b && f);
  EXPECT_EQ(b->DatabaseID, IsMySQL() ? stored[1].ID : 0u);
  EXPECT_EQ(f->DatabaseID, stored[5].ID);
}

TEST_P(SystemDBTest, TestingSettingsChangesNothingRunning) {
  database::InitSystemDB();
  auto running = database::SystemDB();
  auto cfg_before = config::AppConfig();

  config::DatabaseConfig bad;
  bad.Driver = "mariadb";
  auto st = database::TestSystemDBConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "不支持的数据库驱动: mariadb");
  bad.Driver = " MySQL ";
  st = database::TestSystemDBConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "云数据库主机不能为空");
  bad.Host = "127.0.0.1";
  st = database::TestSystemDBConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "云数据库用户名不能为空");
  bad.User = "root";
  st = database::TestSystemDBConfig(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "云数据库库名不能为空");

  config::DatabaseConfig fresh;
  fresh.Driver = "local";
  fresh.Path = "  " + dir_.File("new/folder/test.db") + " ";
  ASSERT_TRUE(database::TestSystemDBConfig(fresh));
  EXPECT_TRUE(fs::exists(dir_.File("new/folder/test.db")));

  std::string why;
  if (testdb::MySQLAvailable(&why)) {
    auto mysql = testdb::MySQLRootConfig(IsMySQL() ? schema_ : "mysql");
    if (mysql.Port == 3306) {
      mysql.Port = 0;  // 0 means the default port here
      EXPECT_TRUE(database::TestSystemDBConfig(mysql));
    }
    mysql.Password += "-wrong";
    st = database::TestSystemDBConfig(mysql);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("Access denied"), std::string::npos);
  }
  EXPECT_EQ(database::SystemDB(), running);
  EXPECT_EQ(config::AppConfig(), cfg_before);
  EXPECT_FALSE(running->IsClosed());
}

TEST_P(SystemDBTest, LiveSwitchMovesEverythingToTheNewDatabase) {
  database::InitSystemDB();
  auto old_db = database::SystemDB();
  ASSERT_TRUE(old_db);
  auto target = OtherConfig();
  auto st = database::ReinitSystemDB(target);
  ASSERT_TRUE(st) << st.error().message();

  auto now_db = database::SystemDB();
  ASSERT_TRUE(now_db);
  EXPECT_NE(now_db, old_db);
  EXPECT_TRUE(old_db->IsClosed());
  EXPECT_FALSE(old_db->Raw("SELECT 1"));  // a holder of the old handle gets errors
  auto has = orm::HasTable(*now_db, "game_databases");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto cfg = config::AppConfig();
  EXPECT_EQ(cfg->Database.Driver, IsMySQL() ? "mysql" : "sqlite");
  EXPECT_EQ(common::env::Get("DB_DRIVER"), cfg->Database.Driver);
  if (IsMySQL()) {
    EXPECT_EQ(cfg->Database.Name, other_schema_);
    EXPECT_EQ(common::env::Get("DB_NAME"), other_schema_);
  } else {
    EXPECT_EQ(cfg->Database.Path, target.Path);
    EXPECT_TRUE(fs::exists(target.Path));
  }
  std::string env_text = ReadFile(".env");
  EXPECT_NE(env_text.find("DB_DRIVER=" + cfg->Database.Driver + "\n"), std::string::npos) << env_text;
  EXPECT_EQ(env_text.rfind("# test env\n", 0), 0u);
  EXPECT_TRUE(database::GetSystemDBStatus().Ready);
}

TEST_P(SystemDBTest, FailedSwitchesKeepTheRunningSettings) {
  database::InitSystemDB();
  auto running = database::SystemDB();
  auto cfg_before = config::AppConfig();
  common::env::Set("DB_NAME", "before");

  // The test of the new settings fails: nothing changes.
  config::DatabaseConfig bad;
  bad.Driver = "oracle";
  auto st = database::ReinitSystemDB(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "不支持的数据库驱动: oracle");
  EXPECT_EQ(database::SystemDB(), running);
  EXPECT_EQ(config::AppConfig(), cfg_before);

  // The env file can't be written (it is a folder): the process keeps its old settings.
  fs::remove(".env");
  fs::create_directory(".env");
  auto target = OtherConfig();
  st = database::ReinitSystemDB(target);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("保存配置失败: ", 0), 0u) << st.error().message();
  EXPECT_EQ(database::SystemDB(), running);
  EXPECT_FALSE(running->IsClosed());
  EXPECT_TRUE(sql::pingGormDB(running));
  EXPECT_EQ(config::AppConfig(), cfg_before);
  EXPECT_EQ(common::env::Get("DB_NAME"), "before");
  EXPECT_TRUE(database::GetSystemDBStatus().Ready);
}

TEST_P(SystemDBTest, SwitchWhileRequestsUseTheOldHandleIsSafe) {
  database::InitSystemDB();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, errors{0}, empty{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto db = database::SystemDB();
        if (!db) {
          ++empty;
          continue;
        }
        (orm::Count<model::User>(*db) ? ok : errors)++;
      }
    });
  }
  for (int i = 0; i < 500 && ok < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto a = config::AppConfig()->Database;
  auto b = OtherConfig();
  for (int i = 0; i < 4; ++i) {
    auto st = database::ReinitSystemDB(i % 2 == 0 ? b : a);
    ASSERT_TRUE(st) << st.error().message();
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_GT(ok.load(), 0);
}

TEST_P(SystemDBTest, SettingsStoreReadsAndWritesOneValue) {
  database::InitSystemDB();
  auto missing = service::GetSystemConfigValue("never_written");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->found);
  EXPECT_EQ(missing->value, "");

  ASSERT_TRUE(service::SetSystemConfigValue("empty", ""));
  auto empty = service::GetSystemConfigValue("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->found);
  EXPECT_EQ(empty->value, "");

  const std::string json = R"({"rules":[1,2],"name":"it's \"q\""})";
  ASSERT_TRUE(service::SetSystemConfigValue("points_rules", "first"));
  ASSERT_TRUE(service::SetSystemConfigValue("points_rules", json));
  auto got = service::GetSystemConfigValue("points_rules");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->found);
  EXPECT_EQ(got->value, json);
  auto rows = orm::Count<model::SystemConfig>(*database::SystemDB(), orm::Query().Where("`key` = ?", {"points_rules"}));
  ASSERT_TRUE(rows);
  EXPECT_EQ(*rows, 1);

  // Without a system database reads find nothing and writes fail instead of vanishing.
  auto db = database::SystemDB();
  database::SetSystemDB(nullptr);
  auto none = service::GetSystemConfigValue("points_rules");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->found);
  auto lost = service::SetSystemConfigValue("cleanup_auto_enabled", "1");
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "系统数据库不可用");
  database::SetSystemDB(db);
  // A closed handle is a database failure, reported as such.
  db->Close();
  EXPECT_FALSE(service::GetSystemConfigValue("points_rules"));
  EXPECT_FALSE(service::SetSystemConfigValue("points_rules", "x"));
}

// A thread that read the handle before a change sees the new one on its next read, a null one included.
TEST(SystemDBHandle, EveryThreadSeesAChangeAtOnce) {
  auto saved = database::SystemDB();
  auto first = sql::DB::OpenSQLite(":memory:");
  auto second = sql::DB::OpenSQLite(":memory:");
  ASSERT_TRUE(first && second);
  database::SetSystemDB(*first);
  // Odd steps let the reader read once, even ones say it has.
  std::atomic<int> step{0};
  std::vector<sql::DB*> seen;
  std::thread reader([&] {
    for (int i = 0; i < 3; ++i) {
      while (step.load() != 2 * i + 1) std::this_thread::yield();
      seen.push_back(database::SystemDB().get());
      step.store(2 * i + 2);
    }
  });
  const sql::DBPtr changes[] = {*second, nullptr, nullptr};
  for (int i = 0; i < 3; ++i) {
    step.store(2 * i + 1);
    while (step.load() != 2 * i + 2) std::this_thread::yield();
    database::SetSystemDB(changes[i]);
  }
  reader.join();
  database::SetSystemDB(saved);
  EXPECT_EQ(seen, (std::vector<sql::DB*>{first->get(), second->get(), nullptr}));
}

INSTANTIATE_TEST_SUITE_P(Backends, SystemDBTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

TEST(SystemDBDriver, DriverRuleTrimsAndLowersAndDefaultsToSQLite) {
  auto saved = config::AppConfig();
  struct Case {
    const char* driver;
    const char* want;
    bool sqlite;
  } cases[] = {{"SQLite ", "sqlite", true}, {" Local", "local", true},     {"sqlite3", "sqlite3", true},
               {"", "sqlite", true},        {"mariadb", "mariadb", false}, {"MySQL", "mysql", false}};
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.Database.Driver = c.driver;
    config::SetAppConfig(std::make_shared<config::Config>(cfg));
    EXPECT_EQ(database::dbDriver(), c.want) << c.driver;
    EXPECT_EQ(database::isSQLiteMode(), c.sqlite) << c.driver;
    EXPECT_EQ(database::SystemDBMode(), c.sqlite ? "local" : "cloud");
  }
  config::SetAppConfig(nullptr);
  EXPECT_EQ(database::dbDriver(), "sqlite");
  config::SetAppConfig(saved);
}

// Start-up failures end the process with one line.
class SystemDBFatalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    saved_ = config::AppConfig();
  }
  void TearDown() override { config::SetAppConfig(saved_); }
  void Use(config::DatabaseConfig db) {
    config::Config cfg;
    cfg.Database = std::move(db);
    config::SetAppConfig(std::make_shared<config::Config>(cfg));
  }
  std::shared_ptr<const config::Config> saved_;
  fixtures::TempDir dir_;
};

TEST_F(SystemDBFatalTest, SQLiteThatCannotOpen) {
  config::DatabaseConfig db;
  db.Driver = "sqlite";
  db.Path = dir_.path().string();  // a folder, not a file
  Use(db);
  EXPECT_EXIT(database::InitSystemDB(), ::testing::ExitedWithCode(1),
              "failed to connect local SQLite system database:");
}

TEST_F(SystemDBFatalTest, MySQLWithWrongPassword) {
  std::string why;
  if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
  auto db = testdb::MySQLRootConfig("mysql");
  db.Password += "-wrong";
  Use(db);
  EXPECT_EXIT(database::InitSystemDB(), ::testing::ExitedWithCode(1),
              "failed to connect MySQL database:Error 1045: Access denied");
}

TEST_F(SystemDBFatalTest, MigrationThatFails) {
  config::DatabaseConfig db;
  db.Driver = "sqlite";
  db.Path = dir_.File("broken.db");
  {
    auto raw = sql::DB::OpenSQLite(db.Path);
    ASSERT_TRUE(raw);
    // A view holding the name of a system table blocks its creation.
    ASSERT_TRUE((*raw)->Exec("CREATE VIEW users AS SELECT 1 AS id"));
  }
  Use(db);
  EXPECT_EXIT(database::InitSystemDB(), ::testing::ExitedWithCode(1), "system database migration failed:");
}

}  // namespace
