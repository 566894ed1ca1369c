#pragma once
// The API fixture with one game database of the backend under test, and a signed-in user bound to it.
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
    bound_ = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec->ID}});
  }
  // The data of a successful envelope.
  nlohmann::ordered_json Data(const std::string& target) {
    auto r = Call("GET", target, bound_);
    EXPECT_EQ(r.status, 200) << target << ": " << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["message"], "ok") << target;
    return env["data"];
  }

  sql::DBPtr game_;
  std::string bound_;
};

}  // namespace apitest
