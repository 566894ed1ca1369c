#pragma once
// Accounts and game databases written straight into the system database, behind the real router.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/sso_env.h"
#include "http/middleware/session.h"
#include "model/game_database.h"
#include "model/system_records.h"
#include "sql/orm/orm.h"

namespace accountstest {

// Accounts written straight into the system database, each with a session of its own.
class AccountsTest : public testsso::SignOnTest {
 protected:
  std::string AddUser(uint64_t id, const std::string& role, int64_t status = 1) {
    model::User u;
    u.ID = id;
    u.Username = "user" + std::to_string(id);
    u.Password = "x";
    u.Nickname = "nick" + std::to_string(id);
    u.Role = role;
    u.Status = status;
    auto st = sql::orm::Insert(*sys_, u);
    EXPECT_TRUE(st) << st.error().message();
    const std::string sid = http::middleware::generateSessionID();
    http::middleware::SetSession(sid, {{http::middleware::kSessionUserID, id},
                                       {http::middleware::kSessionUsername, u.Username},
                                       {http::middleware::kSessionRole, role}});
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
    auto st = sql::orm::Insert(*sys_, g);
    EXPECT_TRUE(st) << st.error().message();
    if (status != 1) {
      // The column default turns an inserted 0 into 1.
      EXPECT_TRUE(sql::orm::Update<model::GameDatabase>(*sys_, sql::orm::Query().Eq("id", g.ID), {{"status", status}}));
    }
    return g.ID;
  }
  void TearDown() override {
    for (const auto& s : sessions_) http::middleware::DeleteSession(s);
    testsso::SignOnTest::TearDown();
  }
  std::vector<std::string> sessions_;
};

}  // namespace accountstest
