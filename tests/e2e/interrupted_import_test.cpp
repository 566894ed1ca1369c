// A backup import cut short by the death of the service leaves nothing behind once the service is back.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "database/system_db.h"
#include "fixtures/http_client.h"
#include "fixtures/service_process.h"

namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::Service;

// A backup whose one table is long enough that its import takes a while.
std::string LongBackup(int rows) {
  std::string doc = R"({"product":"velk-helper-game-database","version":1,"metadata":{"display_name":"Big"},)"
                    R"("tables":[{"name":"team_user","columns":["id","name"],"rows":[)";
  for (int i = 1; i <= rows; ++i) {
    if (i > 1) doc += ',';
    doc += R"([{"type":"int","value":")" + std::to_string(i) + R"("},{"type":"string","value":"member-)" +
           std::to_string(i) + R"("}])";
  }
  return doc + "]}]}";
}

std::vector<std::string> FilesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path().filename().string());
  }
  return out;
}

int64_t Records(const std::string& sys_path) {
  auto sys = database::openSQLiteDB(sys_path);
  if (!sys) return -1;
  auto rows = (*sys)->Raw("SELECT COUNT(*) FROM game_databases");
  (*sys)->Close();
  return rows && !rows->empty() ? rows->rows[0][0].AsInt() : -1;
}

TEST(InterruptedImport, KilledServiceLeavesNoRecordAndNoFile) {
  testhttp::EnsureRuntimeLog();
  testsso::StandIn standin;
  fixtures::TempDir dir;
  const fs::path game_dir = dir.path() / "data" / "game";
  const std::string sys_path = dir.Join("data/system.db");
  const std::string form = "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.json\"\r\n\r\n" +
                           LongBackup(1500000) + "\r\n--BoUnDaRy--\r\n";
  {
    Service svc(dir, standin);
    ASSERT_TRUE(svc.Ready()) << svc.proc().Output();
    const std::string sid = svc.SignIn();
    ASSERT_FALSE(sid.empty()) << svc.proc().Output();
    ASSERT_TRUE(FilesIn(game_dir).empty());
    std::thread upload([&] {
      try {
        testhttp::Fetch(svc.port(), "POST", "/v1/databases/import", {{"X-Session-ID", sid}}, form,
                        "multipart/form-data; boundary=BoUnDaRy");
      } catch (const std::exception&) {
        // The service dies under the request.
      }
    });
    // The new database's file appears once the import has begun writing; the service dies right then.
    bool begun = false;
    for (int i = 0; i < 30000 && !(begun = !FilesIn(game_dir).empty()); ++i) std::this_thread::sleep_for(1ms);
    svc.proc().Kill();
    upload.join();
    ASSERT_TRUE(begun) << svc.proc().Output();
    EXPECT_EQ(svc.proc().Output().find("数据库导入成功"), std::string::npos);
  }
  EXPECT_EQ(Records(sys_path), 1) << "the unfinished import keeps its hidden record until start-up";

  Service again(dir, standin);
  ASSERT_TRUE(again.Ready()) << again.proc().Output();
  EXPECT_NE(again.proc().Output().find("[RemoveUnfinishedImports] removed unfinished import"), std::string::npos)
      << again.proc().Output();
  EXPECT_EQ(Records(sys_path), 0);
  EXPECT_EQ(FilesIn(game_dir), std::vector<std::string>{});
  const std::string sid = again.SignIn();
  auto list = testhttp::Fetch(again.port(), "GET", "/v1/databases", {{"X-Session-ID", sid}});
  EXPECT_EQ(nlohmann::json::parse(list.body)["data"]["total"], 0) << list.body;
}

}  // namespace
