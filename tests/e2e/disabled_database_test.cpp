// A game database disabled in the system database while the service runs: every request that would use it is
// refused from the next one on, signed in or through a share link, and it serves again once enabled.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "database/system_db.h"
#include "fixtures/http_client.h"
#include "fixtures/service_process.h"

namespace {
using json = nlohmann::json;

// An operator's edit of the registry row, from outside the service.
void SetStatus(const std::string& sys_path, uint64_t id, int64_t status) {
  auto sys = database::openSQLiteDB(sys_path);
  ASSERT_TRUE(sys) << sys.error().message();
  auto st = (*sys)->Exec("UPDATE game_databases SET status = ? WHERE id = ?", {status, static_cast<int64_t>(id)});
  (*sys)->Close();
  ASSERT_TRUE(st) << st.error().message();
}

TEST(DisabledDatabase, RefusedOnTheNextRequestOfEverySession) {
  testhttp::EnsureRuntimeLog();
  testsso::StandIn standin;
  fixtures::TempDir dir;
  fixtures::Service svc(dir, standin);
  ASSERT_TRUE(svc.Ready()) << svc.proc().Output();
  const std::string sid = svc.SignIn();
  ASSERT_FALSE(sid.empty()) << svc.proc().Output();
  const testhttp::Headers signed_in = {{"X-Session-ID", sid}};

  const json record = svc.CreateAndSelect(signed_in, "alpha");
  ASSERT_FALSE(record.is_null()) << svc.proc().Output();
  const uint64_t id = record["id"].get<uint64_t>();
  const std::string name = record["name"].get<std::string>();

  struct Case {
    std::string method;
    std::string target;
    bool signed_in;
    int refused_status;
    std::string refused_message;
  };
  const std::string bound_refusal = "数据库连接失败(ID=" + std::to_string(id) + ", name=" + name + "): 数据库已禁用";
  const std::vector<Case> cases = {
      {"GET", "/v1/getTaskList", true, 400, bound_refusal},
      {"POST", "/v1/createTask", true, 400, bound_refusal},
      {"POST", "/v1/deleteTask/1", true, 400, bound_refusal},
      {"GET", "/v1/points/export", true, 400, bound_refusal},
      {"GET", "/v1/share/taskList?db_id=" + std::to_string(id), false, 500, "数据库连接失败"},
  };
  auto send = [&](const Case& tc) {
    return testhttp::Fetch(svc.port(), tc.method, tc.target, tc.signed_in ? signed_in : testhttp::Headers{});
  };

  // Served while enabled, so the pool holds its connection.
  for (const std::string& target : {std::string("/v1/getTaskList"), "/v1/share/taskList?db_id=" + std::to_string(id)}) {
    auto r = testhttp::Fetch(svc.port(), "GET", target, signed_in);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
  }

  const std::string sys_path = dir.Join("data/system.db");
  SetStatus(sys_path, id, 0);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = send(tc);
    EXPECT_EQ(r.status, tc.refused_status) << r.body;
    EXPECT_EQ(json::parse(r.body).value("message", ""), tc.refused_message);
  }

  SetStatus(sys_path, id, 1);
  auto again = testhttp::Fetch(svc.port(), "GET", "/v1/getTaskList", signed_in);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(json::parse(again.body)["data"].size(), 0u) << "the refused writes left nothing";
}

}  // namespace
