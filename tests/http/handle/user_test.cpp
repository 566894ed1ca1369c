#include "http/handle/user.h"

#include <gtest/gtest.h>

#include <chrono>

#include "sql/orm/orm.h"
#include "fixtures/sso_env.h"
#include "http/middleware/session.h"
#include "model/game_database.h"
#include "model/system_records.h"
#include "service/user.h"

namespace {

using namespace http::middleware;
namespace orm = sql::orm;
using testdb::Backend;
using testsso::SignOnTest;

// Accounts written straight into the system database, each with a session of its own.
class UserAdminTest : public SignOnTest {
 protected:
  std::string AddUser(uint64_t id, const std::string& role, int64_t status = 1) {
    model::User u;
    u.ID = id;
    u.Username = "user" + std::to_string(id);
    u.Password = "x";
    u.Nickname = "nick" + std::to_string(id);
    u.Role = role;
    u.Status = status;
    auto st = orm::Insert(*sys_, u);
    EXPECT_TRUE(st) << st.error().message();
    const std::string sid = generateSessionID();
    SetSession(sid, {{kSessionUserID, id}, {kSessionUsername, u.Username}, {kSessionRole, role}});
    sessions_.push_back(sid);
    return sid;
  }
  uint64_t AddGameDB(const std::string& name, int64_t status, uint64_t owner = 0) {
    model::GameDatabase g;
    g.Name = U(name);
    g.DisplayName = name;
    g.DBName = U(name);
    g.Status = status;
    g.OwnerID = owner;
    auto st = orm::Insert(*sys_, g);
    EXPECT_TRUE(st) << st.error().message();
    if (status != 1) {
      // The column default turns an inserted 0 into 1.
      EXPECT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", g.ID), {{"status", status}}));
    }
    return g.ID;
  }
  void TearDown() override {
    for (const auto& s : sessions_) DeleteSession(s);
    SignOnTest::TearDown();
  }
  std::vector<std::string> sessions_;
};

TEST_P(UserAdminTest, NextReusableUserIDTakesTheSmallestFreeID) {
  struct Case {
    std::vector<uint64_t> ids;
    uint64_t want;
  };
  const std::vector<Case> cases = {{{1, 2, 3, 5}, 4}, {{1, 2, 3}, 4}, {{}, 1}, {{2, 3}, 1}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(testing::PrintToString(tc.ids));
    ASSERT_TRUE(sys_->Exec("DELETE FROM `users` WHERE `id` > 0"));
    for (uint64_t id : tc.ids) AddUser(id, "user");
    auto got = service::NextReusableUserID();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST_P(UserAdminTest, ListShowsPagesAndRecycleInformation) {
  const std::string admin = AddUser(1, "admin");
  AddUser(2, "user");
  AddUser(5, "user");
  auto r = Call("GET", "/v1/admin/users", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Body(r)["data"];
  EXPECT_EQ(data["total"], 3);
  EXPECT_EQ(data["page"], 1);
  EXPECT_EQ(data["pageSize"], 20);
  EXPECT_EQ(data["list"].size(), 3u);
  EXPECT_FALSE(data["list"][0].contains("password"));
  EXPECT_EQ(data["recycle"], nlohmann::json({{"next_id", 3},
                                             {"max_id", 5},
                                             {"total", 3},
                                             {"gap_count", 2},
                                             {"description", service::kRecycleDescription}}));

  struct Case {
    std::string query;
    int status;
    std::vector<uint64_t> ids;
  };
  const std::vector<Case> cases = {
      {"?page=0&page_size=2", 200, {1, 2}},
      {"?page=-4&page_size=2", 200, {1, 2}},
      {"?page=2&page_size=2", 200, {5}},
      {"?page_size=0", 200, {}},
      {"?page_size=-1&page=3", 200, {1, 2, 5}},
      {"?page=", 400, {}},
      {"?page_size=abc", 400, {}},
      {"?page=1.5", 400, {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto got = Call("GET", "/v1/admin/users" + tc.query, admin);
    ASSERT_EQ(got.status, tc.status) << got.body;
    if (tc.status != 200) {
      EXPECT_EQ(Body(got)["message"], "参数错误");
      continue;
    }
    std::vector<uint64_t> ids;
    const nlohmann::json body = Body(got);
    for (const auto& u : body["data"]["list"]) ids.push_back(u["id"].get<uint64_t>());
    EXPECT_EQ(ids, tc.ids);
    EXPECT_EQ(Body(got)["data"]["total"], 3);
  }

  AddUser(3, "user");
  auto full = Body(Call("GET", "/v1/admin/users", admin))["data"]["recycle"];
  EXPECT_EQ(full["next_id"], 4);
  EXPECT_EQ(full["gap_count"], 1);
}

TEST_P(UserAdminTest, AdministrativeChangesAndTheirRefusals) {
  const std::string admin = AddUser(1, "admin");
  const std::string member = AddUser(2, "user");
  AddUser(3, "user");
  const std::string demoted = AddUser(4, "admin");
  // An administrator demoted after the access check still passed is refused by the service itself.
  ASSERT_TRUE(orm::Update<model::User>(*sys_, orm::Query().Eq("id", 4), {{"role", "user"}}));

  struct Case {
    std::string name, method, path, form, sid;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"own status", "POST", "/v1/admin/users/status", "user_id=1&status=0", admin, 400, "不能修改自己的状态"},
      {"missing target status", "POST", "/v1/admin/users/status", "user_id=99&status=0", admin, 400, "目标用户不存在"},
      {"status not a number", "POST", "/v1/admin/users/status", "user_id=2&status=x", admin, 400, "参数错误"},
      {"status missing", "POST", "/v1/admin/users/status", "user_id=2", admin, 400, "参数错误"},
      {"signed user id", "POST", "/v1/admin/users/status", "user_id=-2&status=1", admin, 400, "参数错误"},
      {"status by a user", "POST", "/v1/admin/users/status", "user_id=3&status=0", member, 403, "需要管理员权限"},
      {"status changed", "POST", "/v1/admin/users/status", "user_id=3&status=-7", admin, 200, "状态更新成功"},
      {"own role", "POST", "/v1/admin/users/role", "user_id=1&role=user", admin, 400, "不能修改自己的角色"},
      {"capital role", "POST", "/v1/admin/users/role", "user_id=2&role=Admin", admin, 400, "无效的角色值"},
      {"missing target role", "POST", "/v1/admin/users/role", "user_id=99&role=user", admin, 400, "目标用户不存在"},
      {"role id not a number", "POST", "/v1/admin/users/role", "user_id=x&role=user", admin, 400, "用户ID错误"},
      {"role empty", "POST", "/v1/admin/users/role", "user_id=2&role=", admin, 400, "参数错误"},
      {"demoted admin", "POST", "/v1/admin/users/role", "user_id=2&role=admin", demoted, 403, "需要管理员权限"},
      {"role changed", "POST", "/v1/admin/users/role", "user_id=2&role=admin", admin, 200, "角色更新成功"},
      {"delete self", "DELETE", "/v1/admin/users/1", "", admin, 400, "不能删除自己"},
      {"delete bad id", "DELETE", "/v1/admin/users/x1", "", admin, 400, "用户ID错误"},
      {"delete unknown", "DELETE", "/v1/admin/users/77", "", admin, 200, "删除成功"},
      {"form only from the body", "POST", "/v1/admin/users/status?user_id=3&status=1", "", admin, 400, "参数错误"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Call(tc.method, tc.path, tc.sid, tc.form);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(Body(r)["message"], tc.message);
  }
  auto refused = service::UpdateUserRole(4, 3, "admin");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "无权限操作");
  EXPECT_EQ(service::DeleteUser(0, 3).error().message(), "无权限操作");
  auto u3 = orm::First<model::User>(*sys_, orm::Query().Eq("id", 3));
  ASSERT_TRUE(u3);
  EXPECT_EQ(u3->Status, -7);
  auto u2 = orm::First<model::User>(*sys_, orm::Query().Eq("id", 2));
  ASSERT_TRUE(u2);
  EXPECT_EQ(u2->Role, "admin");
  // The disabled account's session ends at its next request.
  auto sid3 = sessions_[2];
  EXPECT_EQ(Call("GET", "/v1/user/info", sid3).status, 403);
  EXPECT_FALSE(GetSessionData(sid3));
}

TEST_P(UserAdminTest, MultipartFormsAreReadToo) {
  const std::string admin = AddUser(1, "admin");
  AddUser(2, "user");
  const std::string body =
      "--XyZ\r\nContent-Disposition: form-data; name=\"user_id\"\r\n\r\n2\r\n"
      "--XyZ\r\nContent-Disposition: form-data; name=\"role\"\r\n\r\nadmin\r\n--XyZ--\r\n";
  auto r = testhttp::Fetch(port(), "POST", "/v1/admin/users/role", {{"X-Session-ID", admin}}, body,
                           "multipart/form-data; boundary=XyZ");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(orm::First<model::User>(*sys_, orm::Query().Eq("id", 2))->Role, "admin");
}

TEST_P(UserAdminTest, DeletedIDIsReusedWithNothingOfTheOldAccount) {
  const std::string admin = AddUser(1, "admin");
  AddUser(2, "user");
  AddUser(3, "user");
  const std::string old_sid = AddUser(4, "user");
  const std::string old_sid2 = generateSessionID();
  SetSession(old_sid2, {{kSessionUserID, uint64_t{4}}});
  sessions_.push_back(old_sid2);
  model::SSOIdentity link;
  link.UserID = 4;
  link.Issuer = standin_->Issuer();
  link.Subject = "old-person";
  ASSERT_TRUE(orm::Insert(*sys_, link));
  const uint64_t claimed = AddGameDB("claimed", 1, 4);
  const uint64_t other = AddGameDB("other", 1, 2);

  auto r = Call("DELETE", "/v1/admin/users/4", admin);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["message"], "删除成功");
  EXPECT_FALSE(GetSessionData(old_sid));
  EXPECT_FALSE(GetSessionData(old_sid2));
  EXPECT_TRUE(GetSessionData(admin));
  EXPECT_EQ(*orm::Count<model::SSOIdentity>(*sys_, orm::Query().Eq("user_id", 4)), 0);
  EXPECT_EQ(orm::First<model::GameDatabase>(*sys_, orm::Query().Eq("id", claimed))->OwnerID, 0u);
  EXPECT_EQ(orm::First<model::GameDatabase>(*sys_, orm::Query().Eq("id", other))->OwnerID, 2u);

  // The next sign-on receives id 4 and starts clean.
  testsso::Identity newcomer;
  newcomer.sub = "new-person";
  newcomer.username = newcomer.preferred_username = "newcomer";
  const std::string sid = SignIn(newcomer);
  ASSERT_FALSE(sid.empty());
  auto info = Call("GET", "/v1/user/info", sid);
  ASSERT_EQ(info.status, 200) << info.body;
  EXPECT_EQ(Body(info)["data"]["id"], 4);
  EXPECT_EQ(Body(info)["data"]["role"], "user");
  auto links = orm::Find<model::SSOIdentity>(*sys_, orm::Query().Eq("user_id", 4));
  ASSERT_TRUE(links);
  ASSERT_EQ(links->size(), 1u);
  EXPECT_EQ((*links)[0].Subject, "new-person");
}

TEST_P(UserAdminTest, SelectAndClearTheGameDatabase) {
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

INSTANTIATE_TEST_SUITE_P(Backends, UserAdminTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
