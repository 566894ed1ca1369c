#include <gtest/gtest.h>

#include <chrono>

#include "http/handle/accounts_fixture.h"
#include "service/user.h"

namespace {

using namespace http::middleware;
namespace orm = sql::orm;
using testdb::Backend;

// The administrators' user list and their changes to accounts.
class AdminUsersTest : public accountstest::AccountsTest {};

TEST_P(AdminUsersTest, NextReusableUserIDTakesTheSmallestFreeID) {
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

TEST_P(AdminUsersTest, ListShowsPagesAndRecycleInformation) {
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

TEST_P(AdminUsersTest, AdministrativeChangesAndTheirRefusals) {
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

TEST_P(AdminUsersTest, MultipartFormsAreReadToo) {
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

TEST_P(AdminUsersTest, DeletedIDIsReusedWithNothingOfTheOldAccount) {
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

INSTANTIATE_TEST_SUITE_P(Backends, AdminUsersTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
