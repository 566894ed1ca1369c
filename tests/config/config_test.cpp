#include "config/config.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/env.h"
#include "common/paths.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"

namespace {
namespace fs = std::filesystem;
using fixtures::ReadFile;
using fixtures::WriteFile;

const char* kVars[] = {"SERVER_PORT", "DB_DRIVER",     "DB_HOST",      "DB_PORT",         "DB_USER",
                       "DB_PASSWORD", "DB_NAME",       "DB_PATH",      "DEVICE_PRIORITY", "VELK_DATA_DIR",
                       "VELK_DESKTOP", "CFG_TEST_KEY", "CFG_TEST_ONLY", "BACKUP_IMPORT_MAX_MB",
                       "CAPTURE_QUEUE_MB"};

// Each test runs in an empty folder with none of the configuration variables set.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* k : kVars) env.Unset(k);
    cwd = std::make_unique<fixtures::ScopedCwd>(dir.path());
  }
  void TearDown() override {
    cwd.reset();
    config::SetAppConfig(nullptr);
  }
  fixtures::TempDir dir;
  fixtures::ScopedEnv env;
  std::unique_ptr<fixtures::ScopedCwd> cwd;
};

TEST_F(ConfigTest, DefaultsWithoutFileOrVariables) {
  config::InitConfig();
  auto cfg = config::AppConfig();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Server.Port, "9527");
  EXPECT_EQ(cfg->Database.Driver, "sqlite");
  EXPECT_EQ(cfg->Database.Host, "127.0.0.1");
  EXPECT_EQ(cfg->Database.Port, 3306);
  EXPECT_EQ(cfg->Database.User, "root");
  EXPECT_EQ(cfg->Database.Password, "");
  EXPECT_EQ(cfg->Database.Name, "rezodazezo");
  EXPECT_EQ(cfg->Database.Path, (fs::path("data") / "local" / "system.db").string());
  EXPECT_EQ(cfg->DevicePriority, (std::vector<std::string>{"eth0", "eth1", "ens33", "wlan0", "wg0", "any"}));
}

TEST_F(ConfigTest, PortParsing) {
  struct Case {
    const char* value;
    int64_t want;
  } cases[] = {{"3307", 3307}, {"", 3306}, {"abc", 0}, {" 3307", 0}, {"3307 ", 0}, {"-5", -5}, {"12x", 0}};
  for (const auto& c : cases) {
    env.Set("DB_PORT", c.value);
    EXPECT_EQ(config::BuildConfigFromEnv().Database.Port, c.want) << "DB_PORT=" << c.value;
  }
}

// The upload cap in MiB: a positive number, else the default stays (a cap of 0 would refuse every import); a cap
// whose bytes pass 64 bits is cut to the largest that fits.
TEST_F(ConfigTest, BackupImportCap) {
  constexpr uint64_t kDefault = config::kDefaultBackupImportMaxMB;
  struct Case {
    std::optional<std::string> value;  // unset when none
    uint64_t want;
  };
  const Case cases[] = {
      {std::nullopt, kDefault},  {"", kDefault},          {"0", kDefault},   {"-1", kDefault},
      {"text", kDefault},        {"2MB", kDefault},       {" 2 ", 2},        {"2", 2},
      {"18446744073709551615", UINT64_MAX >> 20},         {"99999999999999999999999", kDefault},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.Set("BACKUP_IMPORT_MAX_MB", *c.value);
    } else {
      env.Unset("BACKUP_IMPORT_MAX_MB");
    }
    EXPECT_EQ(config::BuildConfigFromEnv().Server.BackupImportMaxMB, c.want) << c.value.value_or("(unset)");
  }
}

// The capture queue in MiB: a positive number whose bytes fit, else the default stays, said in the log.
TEST_F(ConfigTest, CaptureQueueSize) {
  constexpr uint64_t kDefault = config::kDefaultCaptureQueueMB;
  struct Case {
    std::optional<std::string> value;  // unset when none
    uint64_t want;
    bool logged;
  };
  const Case cases[] = {
      {std::nullopt, kDefault, false},
      {"", kDefault, false},
      {" ", kDefault, false},
      {"0", kDefault, true},
      {"-1", kDefault, true},
      {"text", kDefault, true},
      {"64MB", kDefault, true},
      {"1", 1, false},
      {" 512 ", 512, false},
      {std::to_string(SIZE_MAX >> 20), SIZE_MAX >> 20, false},
      {std::to_string((SIZE_MAX >> 20) + 1), kDefault, true},
      {"99999999999999999999999", kDefault, true},
  };
  for (const auto& c : cases) {
    if (c.value) {
      env.Set("CAPTURE_QUEUE_MB", *c.value);
    } else {
      env.Unset("CAPTURE_QUEUE_MB");
    }
    fixtures::LogCapture log;
    EXPECT_EQ(config::BuildConfigFromEnv().Capture.QueueMB, c.want) << c.value.value_or("(unset)");
    EXPECT_EQ(log.Count("is not a positive number of MiB; the capture queue stays 128 MiB"), c.logged ? 1u : 0u)
        << c.value.value_or("(unset)");
  }
}

TEST_F(ConfigTest, DevicePriorityLists) {
  struct Case {
    const char* value;
    std::vector<std::string> want;
  } cases[] = {
      {" eth1 , ,wlan0 ", {"eth1", "wlan0"}},
      {" , ,", {"wg-velkhelper", "wg", "tun", "eth0", "eth1", "ens33", "wlan0", "any"}},
      {"", {"eth0", "eth1", "ens33", "wlan0", "wg0", "any"}},
  };
  for (const auto& c : cases) {
    env.Set("DEVICE_PRIORITY", c.value);
    EXPECT_EQ(config::BuildConfigFromEnv().DevicePriority, c.want) << "DEVICE_PRIORITY=" << c.value;
  }
}

TEST_F(ConfigTest, DefaultDatabasePath) {
  std::string exe_data = (fs::path(common::ExecutableDir()) / "data" / "system.db").string();
  std::string work = (fs::path("data") / "local" / "system.db").string();
  struct Case {
    const char* data_dir;
    const char* desktop;
    std::string want;
  } cases[] = {
      {"/srv/velk", "1", "/srv/velk/system.db"}, {"/srv/velk", nullptr, "/srv/velk/system.db"},
      {nullptr, "1", exe_data},                  {nullptr, " 1", work},
      {nullptr, "true", work},                   {nullptr, nullptr, work},
  };
  for (const auto& c : cases) {
    if (c.data_dir) env.Set("VELK_DATA_DIR", c.data_dir); else env.Unset("VELK_DATA_DIR");
    if (c.desktop) env.Set("VELK_DESKTOP", c.desktop); else env.Unset("VELK_DESKTOP");
    EXPECT_EQ(config::defaultDBPath(), c.want) << (c.data_dir ? c.data_dir : "-") << " " << (c.desktop ? c.desktop : "-");
  }
}

TEST_F(ConfigTest, EnvFilesNeverOverrideAndEarlierFileWins) {
  WriteFile(dir.Join("first.env"), "CFG_TEST_KEY=first\n# comment\nexport CFG_TEST_ONLY=\"quoted value\"\n");
  WriteFile(dir.Join("second.env"), "CFG_TEST_KEY=second\nDB_NAME=from_file\n");
  env.Set("DB_NAME", "from_env");
  ASSERT_TRUE(config::loadEnvFileNoOverride(dir.Join("first.env")));
  ASSERT_TRUE(config::loadEnvFileNoOverride(dir.Join("second.env")));
  EXPECT_EQ(common::env::Get("CFG_TEST_KEY"), "first");
  EXPECT_EQ(common::env::Get("CFG_TEST_ONLY"), "quoted value");
  EXPECT_EQ(common::env::Get("DB_NAME"), "from_env");
}

TEST_F(ConfigTest, WorkingFolderEnvFileIsLoaded) {
  WriteFile(".env", "DB_NAME=from_dotenv\nSERVER_PORT=\n");
  env.Set("SERVER_PORT", "");
  config::InitConfig();
  EXPECT_EQ(config::AppConfig()->Database.Name, "from_dotenv");
  // Present with the empty text: not replaced, then the default applies.
  EXPECT_EQ(config::AppConfig()->Server.Port, "9527");
  EXPECT_EQ(config::ResolveEnvFilePath(), common::Absolute(dir.Join(".env")));
}

TEST_F(ConfigTest, UnparsableEnvFileIsRefused) {
  WriteFile(dir.Join("bad.env"), "CFG_TEST_KEY=x\nthis line has no equals\n");
  EXPECT_FALSE(config::loadEnvFileNoOverride(dir.Join("bad.env")));
  EXPECT_FALSE(common::env::Lookup("CFG_TEST_KEY"));
}

config::DatabaseConfig MySQLBlock() {
  return {.Driver = "mysql", .Host = "db.example", .Port = 3307, .User = "velk", .Password = "p@ss word",
          .Name = "velkdb", .Path = "/data/system.db"};
}

TEST_F(ConfigTest, RewriteKeepsLinesAndAppendsKeysInOrder) {
  WriteFile(".env", "# settings\nOTHER=1\n\nDB_HOST = old.host\n");
  ASSERT_TRUE(config::writeEnvDatabase(MySQLBlock()));
  const std::string want =
      "# settings\nOTHER=1\n\nDB_HOST=db.example\nDB_DRIVER=mysql\nDB_PATH=/data/system.db\nDB_PORT=3307\n"
      "DB_USER=velk\nDB_PASSWORD=p@ss word\nDB_NAME=velkdb\n";
  EXPECT_EQ(ReadFile(".env"), want);
  ASSERT_TRUE(config::writeEnvDatabase(MySQLBlock()));
  EXPECT_EQ(ReadFile(".env"), want) << "saving the same settings again must not grow the file";
  struct stat st{};
  ASSERT_EQ(::stat(".env", &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
}

TEST_F(ConfigTest, RewriteRepeatedKeysAndCarriageReturns) {
  WriteFile(".env", "# c\r\n\r\nDB_USER=a\r\nX=1\nDB_USER=b\nnoequals\r\n");
  auto db = MySQLBlock();
  db.Port = 0;
  ASSERT_TRUE(config::writeEnvDatabase(db));
  EXPECT_EQ(ReadFile(".env"),
            "# c\r\n\r\nDB_USER=velk\nX=1\nnoequals\r\nDB_DRIVER=mysql\nDB_PATH=/data/system.db\nDB_HOST=db.example\n"
            "DB_PASSWORD=p@ss word\nDB_NAME=velkdb\n");
}

TEST_F(ConfigTest, PortZeroKeepsExistingPortLine) {
  WriteFile(".env", "DB_PORT=1234\n");
  auto db = MySQLBlock();
  db.Port = 0;
  ASSERT_TRUE(config::writeEnvDatabase(db));
  EXPECT_NE(ReadFile(".env").find("DB_PORT=1234\n"), std::string::npos);
}

TEST_F(ConfigTest, ValuesWithLineBreaksAreRefused) {
  WriteFile(".env", "KEEP=1\n");
  for (std::string bad : {std::string("x\ny"), std::string("x\rz"), std::string("a\0b", 3)}) {
    auto db = MySQLBlock();
    db.Password = bad;
    auto st = config::writeEnvDatabase(db);
    EXPECT_FALSE(st);
    EXPECT_EQ(ReadFile(".env"), "KEEP=1\n");
  }
}

TEST_F(ConfigTest, ApplyDatabaseEnvUpdatesEverything) {
  WriteFile(".env", "");
  config::InitConfig();
  auto db = MySQLBlock();
  db.Driver = "  SQLite ";
  db.Path = " ";
  ASSERT_TRUE(config::ApplyDatabaseEnv(db));
  EXPECT_EQ(config::AppConfig()->Database.Driver, "sqlite");
  EXPECT_EQ(config::AppConfig()->Database.Path, config::defaultDBPath());
  EXPECT_EQ(common::env::Get("DB_DRIVER"), "sqlite");
  EXPECT_EQ(common::env::Get("DB_PORT"), "3307");
  EXPECT_NE(ReadFile(".env").find("DB_DRIVER=sqlite\n"), std::string::npos);
}

TEST_F(ConfigTest, ApplyDatabaseEnvKeepsOldSettingsWhenFileFails) {
  WriteFile(".env", "");
  config::InitConfig();
  auto before = *config::AppConfig();
  auto db = MySQLBlock();
  db.User = "bad\nuser";
  EXPECT_FALSE(config::ApplyDatabaseEnv(db));
  EXPECT_EQ(config::AppConfig()->Database, before.Database);
  EXPECT_FALSE(common::env::Lookup("DB_DRIVER"));
}

}  // namespace
