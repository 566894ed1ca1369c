#include <gtest/gtest.h>

#include "database/game_db.h"
#include "sql/orm/orm.h"
#include "database/system_db.h"
#include "model/game_records.h"
#include "fixtures/db_backends.h"
#include "fixtures/log.h"

namespace {
namespace orm = sql::orm;

enum class Outcome { kAccept, kForeign, kIncompatible };

class StampTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixtures::InitTestLog();
    auto db = sql::DB::OpenSQLite(dir_.File("game" + std::to_string(files_++) + ".db"));
    ASSERT_TRUE(db);
    db_ = *db;
  }
  void Meta(const std::string& key, const std::string& value) {
    ASSERT_TRUE(db_->Exec("CREATE TABLE IF NOT EXISTS schema_meta (`key` varchar(64) PRIMARY KEY, value varchar(255), "
                          "updated_at integer)"));
    ASSERT_TRUE(db_->Exec("INSERT INTO schema_meta (`key`, value, updated_at) VALUES (?, ?, 0)", {key, value}));
  }
  fixtures::TempDir dir_;
  sql::DBPtr db_;
  int files_ = 0;
};

TEST_F(StampTest, DecisionTable) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> meta;
    bool data_table;
    Outcome want;
    const char* detail;
  } cases[] = {
      {"ours", {{"schema_version", "velk-db-v2"}, {"product_id", " orlentavismuran "}, {"owner_tool", "velk-helper "}},
       true, Outcome::kAccept, ""},
      {"other product", {{"product_id", "someone"}}, false, Outcome::kForeign,
       "db=g product=someone (this tool only accepts product=orlentavismuran)"},
      {"other tool", {{"owner_tool", "x"}}, true, Outcome::kForeign,
       "db=g owner_tool=x (this tool only accepts owner_tool=velk-helper)"},
      {"old generation",
       {{"schema_version", "velk-db-v1"}, {"product_id", "orlentavismuran"}, {"owner_tool", "velk-helper"}}, true,
       Outcome::kIncompatible, "db=g have=velk-db-v1 want=velk-db-v2"},
      {"partial stamp over data", {{"schema_version", "velk-db-v2"}}, true, Outcome::kForeign,
       "db=g incomplete ownership stamp on existing data"},
      {"empty values, no data", {{"schema_version", ""}, {"product_id", ""}}, false, Outcome::kAccept, ""},
      {"fresh", {}, false, Outcome::kAccept, ""},
      {"legacy data, no stamp", {}, true, Outcome::kIncompatible, "db=g missing exclusive schema_meta"},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& [k, v] : c.meta) Meta(k, v);
    if (c.data_table) {
      ASSERT_TRUE(db_->Exec("CREATE TABLE task (id integer)"));
    }
    auto st = database::EnsureGameSchemaVersion(db_.get(), "g");
    switch (c.want) {
      case Outcome::kAccept:
        EXPECT_TRUE(st) << c.what << ": " << st.error().message();
        break;
      case Outcome::kForeign:
        ASSERT_FALSE(st) << c.what;
        EXPECT_TRUE(database::IsForeignDatabaseErr(st.error())) << c.what;
        EXPECT_TRUE(database::IsIncompatibleSchemaErr(st.error())) << c.what;
        EXPECT_EQ(st.error().message().rfind("database is not owned by this tool: ", 0), 0u) << c.what;
        break;
      case Outcome::kIncompatible:
        ASSERT_FALSE(st) << c.what;
        EXPECT_FALSE(database::IsForeignDatabaseErr(st.error())) << c.what;
        EXPECT_TRUE(database::IsIncompatibleSchemaErr(st.error())) << c.what;
        EXPECT_EQ(st.error().message().rfind("incompatible game database schema version: ", 0), 0u) << c.what;
        break;
    }
    if (!st) {
      EXPECT_NE(st.error().message().find(c.detail), std::string::npos) << st.error().message();
    }
    db_->Close();
  }
}

TEST_F(StampTest, MigrationStampsOnceAndRecreatesEmptyPersonalBoard) {
  auto before = database::GetGameSchemaStatus(db_.get());
  EXPECT_FALSE(before.Compatible);
  EXPECT_EQ(before.Message, "缺少 schema_meta（旧库/其他工具库，本工具不可用）");

  service::RuntimeBuffer().Clear();
  ASSERT_TRUE(database::runAutoMigrate(db_.get(), "g1"));
  EXPECT_TRUE(fixtures::LogHas("[schema] stamped exclusive game database db=g1 product=orlentavismuran "
                               "owner=velk-helper version=velk-db-v2"));
  for (const char* t : {"schema_meta", "team_user", "task", "reports", "battle_report", "member_history",
                        "land_record", "daily_report", "union_leaderboard", "personal_leaderboard",
                        "player_territory_rank", "player_team_data", "chat_message", "manifesto", "points_ledger",
                        "wu_snapshot"}) {
    EXPECT_TRUE(*orm::HasTable(*db_, t)) << t;
  }
  auto rows = db_->Raw("SELECT `key` FROM schema_meta ORDER BY `key`");
  ASSERT_EQ(rows->size(), 4u);

  service::RuntimeBuffer().Clear();
  ASSERT_TRUE(database::runAutoMigrate(db_.get(), "g1"));
  EXPECT_FALSE(fixtures::LogHas("[schema] stamped"));
  EXPECT_TRUE(fixtures::LogHas("[personal-lb] 旧表已清空并删除，将自动重建"));

  auto status = database::GetGameSchemaStatus(db_.get());
  EXPECT_TRUE(status.Compatible);
  EXPECT_EQ(status.Message, "本工具专用库");
  EXPECT_EQ(database::SchemaStatusJSON(status).dump(),
            R"({"compatible":true,"current_version":"velk-db-v2","db_version":"velk-db-v2","app_version":"velk-db-v2",)"
            R"("product_id":"orlentavismuran","owner_tool":"velk-helper","exclusive":true,"message":"本工具专用库"})");
}

TEST_F(StampTest, OlderDatabaseGetsThePlaceKeyAndKeepsItsBattles) {
  ASSERT_TRUE(database::runAutoMigrate(db_.get(), "g"));
  ASSERT_TRUE(*orm::HasIndex(*db_, "battle_report", "idx_battle_report_wid_name"));
  ASSERT_TRUE(db_->Exec("DROP INDEX idx_battle_report_wid_name"));  // as stored before the key existed
  ASSERT_TRUE(
      db_->Exec("INSERT INTO battle_report (battle_id, wid, wid_name) VALUES (1, '12,34', 'a'), (2, '9', 'a')"));
  ASSERT_TRUE(database::runAutoMigrate(db_.get(), "g"));
  EXPECT_TRUE(*orm::HasIndex(*db_, "battle_report", "idx_battle_report_wid_name"));
  EXPECT_EQ(*orm::Count<model::BattleReport>(*db_), 2);
  auto check = db_->Raw("PRAGMA integrity_check");
  ASSERT_TRUE(check && check->size() == 1);
  EXPECT_EQ(check->rows[0][0].AsText(), "ok");
}

TEST_F(StampTest, PersonalBoardWithRowsKeptUnlessOldIndex) {
  ASSERT_TRUE(database::runAutoMigrate(db_.get(), "g"));
  ASSERT_TRUE(db_->Exec("INSERT INTO personal_leaderboard (user_id, name) VALUES (1, 'a')"));
  database::DropAndRecreatePersonalTable(db_.get());
  EXPECT_EQ(*orm::Count<model::PersonalLeaderboard>(*db_), 1);
  ASSERT_TRUE(db_->Exec("CREATE INDEX idx_personal_event_obj ON personal_leaderboard (name)"));
  database::DropAndRecreatePersonalTable(db_.get());
  EXPECT_FALSE(*orm::HasTable(*db_, "personal_leaderboard"));
}

TEST_F(StampTest, ForeignStampRefusesBeforeAnyTable) {
  Meta("product_id", "other");
  auto st = database::runAutoMigrate(db_.get(), "g");
  ASSERT_FALSE(st);
  EXPECT_FALSE(*orm::HasTable(*db_, "team_user"));
  auto status = database::GetGameSchemaStatus(db_.get());
  EXPECT_EQ(status.Message, "非本工具数据库 product=other");
  EXPECT_EQ(database::EnsureGameSchemaVersion(nullptr, "x").error().message(), "nil game db");
}

}  // namespace
