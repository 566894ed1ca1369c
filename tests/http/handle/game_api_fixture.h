#pragma once
// The API fixture with one real game database bound into an administrator's and a user's session.
#include <string>

#include "database/game_db.h"
#include "database/registry.h"
#include "http/handle/api_fixture.h"

namespace apitest {

class GameApiTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("game"), "", "", "", "", "", 2);
    ASSERT_TRUE(rec) << rec.error().message();
    auto db = database::GetGameDB(rec->Name);
    ASSERT_TRUE(db) << db.error().message();
    game_ = *db;
    admin_db_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec->ID}});
    user_db_ = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec->ID}});
    bound_ = user_db_;
  }
  // The envelope of a GET as the bound user, expecting the status.
  nlohmann::ordered_json Get(const std::string& target, int status = 200) {
    auto r = Call("GET", target, user_db_);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    return Envelope(r);
  }
  nlohmann::ordered_json Delete(const std::string& target, int status = 200) {
    auto r = Call("DELETE", target, admin_db_);
    EXPECT_EQ(r.status, status) << target << ": " << r.body;
    return Envelope(r);
  }
  // The data of a successful envelope.
  nlohmann::ordered_json Data(const std::string& target) {
    auto env = Get(target);
    EXPECT_EQ(env["message"], "ok") << target;
    return env["data"];
  }

  sql::DBPtr game_;
  std::string admin_db_, user_db_;
  std::string bound_;  // the user's session
};

}  // namespace apitest
