#include <filesystem>
#include <thread>

#include <Poco/Net/ServerSocket.h>
#include <gtest/gtest.h>

#include "config/config.h"
#include "database/naming.h"
#include "sql/orm/orm.h"
#include "database/system_db.h"
#include "fixtures/http_client.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"
#include "model/game_database.h"

namespace {
namespace fs = std::filesystem;

uint16_t FreePort() {
  Poco::Net::ServerSocket s(Poco::Net::SocketAddress("127.0.0.1", 0));
  return s.address().port();
}

// The service opens, migrates and stamps every enabled registered game database before capture starts.
TEST(Startup, SeededGameDatabaseIsOpenedAndStamped) {
  fixtures::TempDir dir;
  std::string sys_path = dir.Join("data/system.db");
  {
    auto sys = database::openSQLiteDB(sys_path);
    ASSERT_TRUE(sys);
    ASSERT_TRUE(database::MigrateSystemDB(**sys));
    model::GameDatabase rec;
    rec.Name = "Seeded";
    rec.DBName = "Seeded";
    rec.Status = 1;
    ASSERT_TRUE(sql::orm::Insert(**sys, rec));
    (*sys)->Close();
  }
  uint16_t port = FreePort();
  fixtures::Process p(fixtures::ServiceBinary(), dir.str(), {{"DB_PATH", sys_path}, {"SERVER_PORT", std::to_string(port)}},
                      {"VELK_LOG_PATH", "VELK_DATA_DIR", "VELK_DESKTOP", "DB_DRIVER"});
  ASSERT_TRUE(p.WaitFor("version: 1.0.0-dbv2", 15000)) << p.Output();
  std::string out = p.Output();
  EXPECT_NE(out.find("connected local SQLite system database: " + sys_path), std::string::npos) << out;
  EXPECT_NE(out.find("[schema] stamped exclusive game database db=Seeded"), std::string::npos) << out;
  EXPECT_NE(out.find("[Migration] 完成 - 共更新 0 个任务的创建时间"), std::string::npos) << out;
  EXPECT_NE(out.find("[CleanupService] 启动定时清理服务"), std::string::npos) << out;
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = sys_path;
  config::SetAppConfig(cfg);
  EXPECT_TRUE(fs::exists(database::sqliteGameDBPath("Seeded")));
  config::SetAppConfig(nullptr);

  // The web server answers on the configured port with the UI and the API.
  testhttp::Reply index;
  for (int i = 0; i < 100; ++i) {
    try {
      index = testhttp::Fetch(port, "GET", "/");
      break;
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("id=\"app\""), std::string::npos) << index.body;
  auto logs = testhttp::Fetch(port, "GET", "/v1/logs");
  EXPECT_EQ(logs.status, 401) << logs.body;
}

}  // namespace
