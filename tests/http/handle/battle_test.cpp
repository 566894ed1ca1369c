#include <gtest/gtest.h>

#include <map>

#include "database/game_db.h"
#include "database/registry.h"
#include "http/handle/api_fixture.h"
#include "model/game_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class MigrateWidTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("battle"), "", "", "", "", "", 1);
    ASSERT_TRUE(rec) << rec.error().message();
    auto db = database::GetGameDB(rec->Name);
    ASSERT_TRUE(db) << db.error().message();
    game_ = *db;
    bound_admin_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec->ID}});
  }
  void Report(const std::string& wid, const std::string& name) {
    model::BattleReport br;
    br.BattleId = ++battle_id_;
    br.Wid = wid;
    br.WidName = name;
    ASSERT_TRUE(orm::Insert(*game_, br));
  }
  // Stored position texts by battle id.
  std::map<int64_t, std::string> Wids() {
    std::map<int64_t, std::string> out;
    auto rows = orm::Find<model::BattleReport>(*game_);
    EXPECT_TRUE(rows) << rows.error().message();
    if (!rows) return out;
    for (const auto& r : *rows) out[r.BattleId] = r.Wid;
    return out;
  }
  ordered_json Migrate() {
    auto r = Call("POST", "/v1/battle/migrate-wid", bound_admin_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Envelope(r);
  }

  sql::DBPtr game_;
  std::string bound_admin_;
  int64_t battle_id_ = 0;
};

TEST_P(MigrateWidTest, RewritesEachDistinctTextOnceIntoTheCommaForm) {
  Report("123,45", "Town");  // 1: the comma row of Town's place
  Report("12345", "Town");   // 2: follows Town's comma row
  Report("12345", "Town");   // 3: same text, one statement
  Report("12345", "Other");  // 4: same text, rewritten with 2 and 3
  Report("54321", "Field");  // 5: no comma row: middle split
  Report("1230456", "");     // 6: last four digits
  Report("1000045", "");     // 7: last four digits before the middle splits
  Report("50000", "");       // 8: nothing fits
  Report("1234", "");        // 9: four digits
  auto reply = Migrate();
  EXPECT_EQ(reply["message"], "ok");
  EXPECT_EQ(reply["data"], (ordered_json{{"migrated", 4}}));
  const std::map<int64_t, std::string> want = {{1, "123,45"}, {2, "123,45"}, {3, "123,45"},
                                               {4, "123,45"}, {5, "54,321"}, {6, "123,456"},
                                               {7, "100,45"}, {8, "50000"},  {9, "1234"}};
  EXPECT_EQ(Wids(), want);

  // A second run finds only what the first could not place.
  EXPECT_EQ(Migrate()["data"], (ordered_json{{"migrated", 0}}));
  EXPECT_EQ(Wids(), want);
}

TEST_P(MigrateWidTest, NothingToMigrateAndTheAccessChecks) {
  Report("1,2", "A");
  EXPECT_EQ(Migrate()["data"], (ordered_json{{"migrated", 0}}));
  EXPECT_EQ(Call("POST", "/v1/battle/migrate-wid", user_).status, 403);
  auto cleared = Login(1, "admin", {{http::middleware::kSessionDatabaseCleared, true}});
  auto r = Call("POST", "/v1/battle/migrate-wid", cleared);
  EXPECT_EQ(r.status, 400) << r.body;
}

TEST_P(MigrateWidTest, AFailingFirstQueryIsReported) {
  // A MySQL game database is migrated again when the request binds it, which brings the table back.
  if (IsMySQL()) GTEST_SKIP() << "a dropped table does not stay dropped on MySQL";
  ASSERT_TRUE(game_->Exec("DROP TABLE battle_report"));
  auto r = Call("POST", "/v1/battle/migrate-wid", bound_admin_);
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(Envelope(r)["message"].get<std::string>().starts_with("查询失败: ")) << r.body;
}

INSTANTIATE_TEST_SUITE_P(Backends, MigrateWidTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
