// A game database file replaced on disk under the running service: its reads answer with the failure instead of
// an empty list, its writes are refused with the same cause, and the file put back in its place serves again.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/system_db.h"
#include "fixtures/http_client.h"
#include "fixtures/service_process.h"

namespace {
namespace fs = std::filesystem;
using json = nlohmann::json;

std::string OnlyGameFile(const std::string& game_dir) {
  std::vector<std::string> found;
  for (const auto& e : fs::directory_iterator(game_dir)) {
    if (e.path().extension() == ".db") found.push_back(e.path().string());
  }
  EXPECT_EQ(found.size(), 1u);
  return found.empty() ? "" : found.front();
}

std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReplacedDatabase, ReadsAnswerTheFailureUntilTheFileIsBack) {
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
  } cases[] = {
      {"another SQLite file",
       [](const std::string& path) {
         auto other = database::openSQLiteDB(path);
         ASSERT_TRUE(other) << other.error().message();
         ASSERT_TRUE((*other)->Exec("CREATE TABLE unrelated (x integer)"));
         (*other)->Close();
       }},
      {"garbage",
       [](const std::string& path) {
         std::ofstream(path, std::ios::binary) << std::string(8192, 'x');
       }},
  };
  testhttp::EnsureRuntimeLog();
  testsso::StandIn standin;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    fixtures::Service svc(dir, standin);
    ASSERT_TRUE(svc.Ready()) << svc.proc().Output();
    const std::string sid = svc.SignIn();
    ASSERT_FALSE(sid.empty()) << svc.proc().Output();
    const testhttp::Headers signed_in = {{"X-Session-ID", sid}};
    const json record = svc.CreateAndSelect(signed_in, "alpha");
    ASSERT_FALSE(record.is_null()) << svc.proc().Output();
    const uint64_t id = record["id"].get<uint64_t>();
    const std::string path = OnlyGameFile(dir.Join("data/game"));
    {
      auto game = database::openSQLiteDB(path);
      ASSERT_TRUE(game) << game.error().message();
      for (const char* t : {"one", "two"}) {
        auto st = (*game)->Exec("INSERT INTO task (name, status, pos, target, user_list) VALUES (?, 0, 1, '[]', '[]')",
                                {std::string(t)});
        ASSERT_TRUE(st) << st.error().message();
      }
      (*game)->Close();
    }
    auto listed = testhttp::Fetch(svc.port(), "GET", "/v1/getTaskList", signed_in);
    ASSERT_EQ(listed.status, 200) << listed.body;
    ASSERT_EQ(json::parse(listed.body)["data"].size(), 2u);

    const std::string aside = dir.Join("aside.db"), fresh = dir.Join("fresh.db");
    c.make(fresh);
    const std::string placed = Bytes(fresh);
    fs::rename(path, aside);
    fs::rename(fresh, path);

    const std::string why = "数据库连接失败(ID=" + std::to_string(id) +
                            ", name=alpha): database file was deleted or replaced while open: " + path;
    for (int i = 0; i < 2; ++i) {
      auto r = testhttp::Fetch(svc.port(), "GET", "/v1/getTaskList", signed_in);
      EXPECT_EQ(r.status, 400) << i << ": " << r.body;
      EXPECT_EQ(json::parse(r.body).value("message", ""), why) << r.body;
    }
    auto write = testhttp::Fetch(svc.port(), "POST", "/v1/deleteTask/1", signed_in);
    EXPECT_EQ(write.status, 400) << write.body;
    EXPECT_EQ(json::parse(write.body).value("message", ""), why) << write.body;
    auto shared = testhttp::Fetch(svc.port(), "GET", "/v1/share/taskList?db_id=" + std::to_string(id));
    EXPECT_EQ(shared.status, 500) << shared.body;

    EXPECT_EQ(Bytes(path), placed) << "nothing written into the file that took its name";
    // The service's own file back under its name: everything stored before is there, nothing written meanwhile.
    fs::rename(aside, path);
    auto back = testhttp::Fetch(svc.port(), "GET", "/v1/getTaskList", signed_in);
    EXPECT_EQ(back.status, 200) << back.body;
    EXPECT_EQ(json::parse(back.body)["data"].size(), 2u) << back.body;
  }
}

// The file moved away under the running service and back: the requests meanwhile are refused, no new file is
// made at its name, and every write acknowledged before is in the file once it is back.
TEST(ReplacedDatabase, AFileMovedAwayAndBackKeepsEveryAcknowledgedWrite) {
  testhttp::EnsureRuntimeLog();
  testsso::StandIn standin;
  fixtures::TempDir dir;
  fixtures::Service svc(dir, standin);
  ASSERT_TRUE(svc.Ready()) << svc.proc().Output();
  const std::string sid = svc.SignIn();
  ASSERT_FALSE(sid.empty()) << svc.proc().Output();
  const testhttp::Headers signed_in = {{"X-Session-ID", sid}};
  ASSERT_FALSE(svc.CreateAndSelect(signed_in, "alpha").is_null()) << svc.proc().Output();
  const std::string path = OnlyGameFile(dir.Join("data/game"));
  {
    auto game = database::openSQLiteDB(path);
    ASSERT_TRUE(game) << game.error().message();
    ASSERT_TRUE((*game)->Exec("INSERT INTO team_user (id, name) VALUES (1, 'a')"));
    (*game)->Close();
  }
  const std::string form = "application/x-www-form-urlencoded";
  auto adjust = [&] {
    return testhttp::Fetch(svc.port(), "POST", "/v1/points/adjust", signed_in, "player_id=1&delta=10", form);
  };
  constexpr int kWrites = 6;
  for (int i = 0; i < kWrites; ++i) {
    auto r = adjust();
    ASSERT_EQ(r.status, 200) << r.body;
  }

  const std::string aside = dir.Join("aside.db");
  fs::rename(path, aside);
  for (int i = 0; i < 3; ++i) {
    auto read = testhttp::Fetch(svc.port(), "GET", "/v1/points/ledger", signed_in);
    EXPECT_EQ(read.status, 400) << i << ": " << read.body;
    EXPECT_NE(read.body.find("deleted or replaced while open"), std::string::npos) << read.body;
    auto write = adjust();
    EXPECT_EQ(write.status, 400) << i << ": " << write.body;
    EXPECT_FALSE(fs::exists(path)) << "no new database at the name while the service holds the old one";
  }
  fs::rename(aside, path);

  auto back = testhttp::Fetch(svc.port(), "GET", "/v1/points/ledger", signed_in);
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(json::parse(back.body)["data"]["total"], kWrites) << back.body;
  auto game = database::openSQLiteDB(path);
  ASSERT_TRUE(game) << game.error().message();
  auto rows = (*game)->Raw("SELECT COUNT(*) FROM points_ledger");
  ASSERT_TRUE(rows) << rows.error().message();
  EXPECT_EQ(rows->rows[0][0].AsInt(), kWrites);
  (*game)->Close();
}

}  // namespace
