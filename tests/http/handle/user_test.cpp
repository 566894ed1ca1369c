#include "http/handle/user.h"

#include <gtest/gtest.h>

#include "http/handle/accounts_fixture.h"

namespace {

using namespace http::middleware;
namespace orm = sql::orm;
using testdb::Backend;

// The signed-in user's own account.
class UserRoutesTest : public accountstest::AccountsTest {};

TEST_P(UserRoutesTest, SelectAndClearTheGameDatabase) {
  const std::string sid = AddUser(1, "user");
  const uint64_t enabled = AddGameDB("enabled", 1);
  const uint64_t hidden = AddGameDB("hidden", 2);
  struct Case {
    std::string form;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"", 400, "数据库ID不能为空"},
      {"database_id=", 400, "数据库ID不能为空"},
      {"database_id=-1", 400, "数据库ID错误"},
      {"database_id=9999", 400, "数据库不存在"},
      {"database_id=" + std::to_string(hidden), 400, "数据库不可用"},
      {"database_id=" + std::to_string(enabled), 200, "数据库选择成功"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.form);
    auto r = Call("POST", "/v1/user/selectDatabase", sid, tc.form);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(Body(r)["message"], tc.message);
  }
  EXPECT_EQ(orm::First<model::User>(*sys_, orm::Query().Eq("id", 1))->DatabaseID, enabled);
  auto session = GetSessionData(sid);
  ASSERT_TRUE(session);
  EXPECT_EQ(SessionUint(*session, kSessionDatabaseID), enabled);
  EXPECT_EQ(std::get<bool>(session->at(kSessionDatabaseBound)), true);

  auto info = Body(Call("GET", "/v1/user/info", sid))["data"];
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(Call("GET", "/v1/user/info", sid).body)["data"];
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "username", "nickname", "role", "status", "last_login_at",
                                            "last_login_ip", "created_at", "database_id"}));
  EXPECT_TRUE(info["last_login_at"].is_null());
  EXPECT_EQ(info["database_id"], enabled);

  auto cleared = Call("POST", "/v1/user/clearDatabase", sid);
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(Body(cleared)["message"], "已解除数据库绑定");
  EXPECT_EQ(Body(cleared)["data"], nlohmann::json({{"database_id", 0}}));
  auto user = orm::First<model::User>(*sys_, orm::Query().Eq("id", 1));
  EXPECT_EQ(user->DatabaseID, 0u);
  session = GetSessionData(sid);
  EXPECT_EQ(std::get<bool>(session->at(kSessionDatabaseCleared)), true);
  // Clearing again writes nothing.
  ASSERT_EQ(Call("POST", "/v1/user/clearDatabase", sid).status, 200);
  EXPECT_EQ(orm::First<model::User>(*sys_, orm::Query().Eq("id", 1))->UpdatedAt, user->UpdatedAt);
}

INSTANTIATE_TEST_SUITE_P(Backends, UserRoutesTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
