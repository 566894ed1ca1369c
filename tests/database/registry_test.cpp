#include "database/registry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "common/strings.h"
#include "database/game_db.h"
#include "database/naming.h"
#include "database/system_db.h"
#include "fixtures/log.h"
#include "fixtures/log_capture.h"
#include "fixtures/system_db_env.h"
#include "fixtures/temp_dir.h"
#include "model/task_records.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;
using model::GameDatabase;
using testdb::Backend;

class RegistryTest : public testdb::SystemDBTest {
 protected:
  void SetUp() override {
    fixtures::InitTestLog();
    SystemDBTest::SetUp();
  }
  GameDatabase Create(const std::string& name, uint64_t owner = 0, const std::string& display = "",
                      const std::string& server = "", const std::string& season = "",
                      const std::string& alliance = "") {
    auto rec = database::CreateGameDatabase(name, display, server, "", alliance, season, owner);
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? *rec : GameDatabase{};
  }
  int64_t RecordCount() { return *orm::Count<GameDatabase>(*sys_); }
  GameDatabase Load(uint64_t id) { return *database::GetGameDatabaseRecordByID(id); }
};

TEST_P(RegistryTest, OwnedCreationTakesTheFirstFreeSuffix) {
  auto a = Create(U("Alpha"), 1);
  auto b = Create(U("Alpha"), 1);
  auto c = Create(U("Alpha"), 2);
  EXPECT_EQ(a.Name, U("Alpha"));
  EXPECT_EQ(b.Name, U("Alpha") + "_2");
  EXPECT_EQ(c.Name, U("Alpha") + "_3");
  EXPECT_EQ(c.DisplayName, U("Alpha"));
  EXPECT_EQ(c.OwnerID, 2u);
  EXPECT_EQ(c.Status, 1);
  EXPECT_TRUE(fixtures::LogHas("[CreateGameDatabase] created logical=" + U("Alpha") + "_3"));
}

TEST_P(RegistryTest, UnownedCreationReusesByNameThenDisplayName) {
  auto first = Create(U("Beta"), 0, U("Beta Display"));
  auto again = Create(U("Beta"), 0, "", "S1", "S2", "Red Sun");
  EXPECT_EQ(again.ID, first.ID);
  EXPECT_EQ(again.Server, "S1");
  EXPECT_EQ(again.Season, "S2");
  EXPECT_EQ(again.AllianceName, "Red Sun");
  auto by_display = Create(U("Other"), 0, U("Beta Display"));
  EXPECT_EQ(by_display.ID, first.ID);
  EXPECT_EQ(by_display.Name, U("Beta"));
  EXPECT_EQ(RecordCount(), 1);
  // Stored values are not replaced by the fill.
  Create(U("Beta"), 0, "", "S9");
  EXPECT_EQ(Load(first.ID).Server, "S1");
}

TEST_P(RegistryTest, NameBuiltFromPartsOrRefused) {
  auto rec = Create("", 0, "", U("S1"), "2", "A");
  EXPECT_EQ(rec.Name, U("S1") + "#2#A");
  auto none = database::CreateGameDatabase(" ", "", "", "", "", " ", 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "数据库名称不能为空，请至少填写名称、区服、赛季或同盟之一");
}

TEST_P(RegistryTest, PhysicalNamesFollowTheDriver) {
  auto rec = Create(U("三国同盟"));
  if (IsMySQL()) {
    EXPECT_EQ(rec.DBName, database::safeMySQLDBName(U("三国同盟")));
    auto db = database::GetGameDB(rec.Name);
    ASSERT_TRUE(db) << db.error().message();
  } else {
    EXPECT_EQ(rec.DBName, U("三国同盟"));
    EXPECT_TRUE(fs::exists(database::sqliteGameDBPath(rec.DBName)));
  }
}

// Creating a database over a record of that name repairs the physical name it stores: an empty one is filled, and on
// MySQL the logical name where it is not safe ASCII becomes its safe form.
TEST_P(RegistryTest, CreationOverAStoredRecordRepairsItsPhysicalName) {
  struct Case {
    std::string name, stored, log;
  };
  const std::vector<Case> cases = {
      {U("空名"), "", "[CreateGameDatabase] filled empty physical name: logical=" + U("空名")},
      {U("龙门"), U("龙门"),
       IsMySQL() ? "[CreateGameDatabase] 已将物理库名规范为安全 ASCII: logical=" + U("龙门") : ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    GameDatabase rec;
    rec.Name = tc.name;
    rec.DBName = tc.stored;
    rec.Status = 1;
    ASSERT_TRUE(orm::Insert(*sys_, rec));
    fixtures::LogCapture log;
    auto again = Create(tc.name);
    const std::string want = IsMySQL() ? database::safeMySQLDBName(tc.name) : tc.name;
    EXPECT_EQ(again.ID, rec.ID);
    EXPECT_EQ(again.DBName, want);
    EXPECT_EQ(Load(rec.ID).DBName, want);
    if (!tc.log.empty()) {
      EXPECT_EQ(log.Count(tc.log), 1u);
    }
  }
}

TEST_P(RegistryTest, MetaUpsertWritesOnlyDifferences) {
  auto rec = Create(U("Gamma"), 0, "G", "S1", "S2", "A");
  ASSERT_TRUE(orm::Update<GameDatabase>(*sys_, orm::Query().Eq("id", rec.ID), {{"updated_at", 5}}));
  ASSERT_TRUE(database::UpsertGameDatabaseMeta(rec.ID, "G", " S1 ", "", "A", "S2 "));
  EXPECT_EQ(Load(rec.ID).UpdatedAt, 5);
  ASSERT_TRUE(database::UpsertGameDatabaseMeta(rec.ID, "", "S3", "", "B", ""));
  auto after = Load(rec.ID);
  EXPECT_EQ(after.Server, "S3");
  EXPECT_EQ(after.AllianceName, "B");
  EXPECT_GT(after.UpdatedAt, 5);
  EXPECT_EQ(database::UpsertGameDatabaseMeta(0, "x", "", "", "", "").error().message(), "invalid database");
}

TEST_P(RegistryTest, ClaimReleaseAndUpdateRights) {
  auto rec = Create(U("Delta"));
  EXPECT_EQ(database::ClaimDatabase(rec.ID, 7, false).error().message(), "只有管理员可以认领数据库");
  ASSERT_TRUE(database::ClaimDatabase(rec.ID, 7, true));
  EXPECT_EQ(Load(rec.ID).OwnerID, 7u);
  EXPECT_EQ(database::ClaimDatabase(rec.ID, 8, true).error().message(), "该数据库已被其他用户认领(owner_id=7)");
  EXPECT_EQ(database::ReleaseDatabase(rec.ID, 8, false).error().message(), "无权限释放此数据库");

  // The owner may rename but not rebind; a refused part writes nothing of the call.
  auto st = database::UpdateGameDatabase(rec.ID, "New", "", "", "", "", "10.0.0.1", 0, false, true, false, 7, false);
  EXPECT_EQ(st.error().message(), "只有管理员可以修改绑定IP");
  EXPECT_EQ(Load(rec.ID).DisplayName, U("Delta"));
  st = database::UpdateGameDatabase(rec.ID, "New", "", "", "", "", "", 3, false, false, true, 7, false);
  EXPECT_EQ(st.error().message(), "只有管理员可以修改优先级");
  EXPECT_EQ(
      database::UpdateGameDatabase(rec.ID, "x", "", "", "", "", "", 0, false, false, false, 9, false).error().message(),
      "无权限更新此数据库");
  ASSERT_TRUE(database::UpdateGameDatabase(rec.ID, "New", "", "", "", " S4 ", "10.0.0.5:8001, 10.0.0.6", 4, true, true,
                                           true, 1, true));
  auto after = Load(rec.ID);
  EXPECT_EQ(after.DisplayName, "New");
  EXPECT_EQ(after.Season, "S4");
  EXPECT_EQ(after.BindIP, "10.0.0.5,10.0.0.6");
  EXPECT_EQ(after.Priority, 4);
  ASSERT_TRUE(database::ReleaseDatabase(rec.ID, 7, false));
  EXPECT_EQ(Load(rec.ID).OwnerID, 0u);
  auto missing = database::ClaimDatabase(999999, 1, true);
  EXPECT_TRUE(orm::IsNotFound(missing.error()));
}

// The capture makes its databases with no owner: a plain user may not change, release or delete one, an
// administrator may, and a refusal leaves the record and its database as they were.
TEST_P(RegistryTest, UnclaimedDatabaseIsChangedOnlyByAnAdministrator) {
  auto rec = Create(U("Zeta"));
  ASSERT_EQ(rec.OwnerID, 0u);
  ASSERT_TRUE(database::GetGameDB(rec.Name));
  struct Action {
    const char* name;
    std::function<common::Status(uint64_t user, bool admin)> run;
    const char* refusal;
  };
  const std::vector<Action> actions = {
      {"update",
       [&](uint64_t user, bool admin) {
         return database::UpdateGameDatabase(rec.ID, "Renamed", "", "", "", "", "", 0, false, false, false, user,
                                             admin);
       },
       "无权限更新此数据库"},
      {"release", [&](uint64_t user, bool admin) { return database::ReleaseDatabase(rec.ID, user, admin); },
       "无权限释放此数据库"},
      {"delete", [&](uint64_t user, bool admin) { return database::DeleteGameDatabase(rec.ID, user, admin); },
       "no permission to delete this database"},
  };
  for (const auto& a : actions) {
    SCOPED_TRACE(a.name);
    auto st = a.run(5, false);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), a.refusal);
    auto kept = database::GetGameDatabaseRecordByID(rec.ID);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->DisplayName, rec.DisplayName);
    EXPECT_EQ(kept->OwnerID, 0u);
    EXPECT_TRUE(database::GetGameDB(rec.Name));
  }
  ASSERT_TRUE(actions[0].run(1, true));
  EXPECT_EQ(Load(rec.ID).DisplayName, "Renamed");
  ASSERT_TRUE(actions[2].run(1, true));
  EXPECT_TRUE(orm::IsNotFound(database::GetGameDatabaseRecordByID(rec.ID).error()));
}

TEST_P(RegistryTest, DeleteClosesPoolRemovesDatabaseThenRecord) {
  auto rec = Create(U("Epsilon"), 3);
  auto db = database::GetGameDB(rec.Name);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(database::DeleteGameDatabase(rec.ID, 4, false).error().message(), "no permission to delete this database");
  ASSERT_TRUE(database::DeleteGameDatabase(rec.ID, 3, false));
  EXPECT_TRUE(orm::IsNotFound(database::GetGameDatabaseRecordByID(rec.ID).error()));
  // The holder of the old handle gets errors, never a crash.
  EXPECT_FALSE((*db)->Raw("SELECT 1"));
  if (!IsMySQL()) {
    std::string path = database::sqliteGameDBPath(rec.DBName);
    for (auto p : {path, path + "-wal", path + "-shm"}) EXPECT_FALSE(fs::exists(p)) << p;
  } else {
    auto rows = sys_->Raw("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {rec.DBName});
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->empty());
  }
  EXPECT_TRUE(database::GetGameDB(rec.Name).error().message().find("record not found") != std::string::npos);
}

TEST_P(RegistryTest, ListsPagesSeasonsAndPeers) {
  std::vector<GameDatabase> recs;
  for (int i = 0; i < 25; ++i) recs.push_back(Create(U("L") + std::to_string(i), 0, "", "", ""));
  auto hidden = Create(U("Hidden"));
  ASSERT_TRUE(orm::Update<GameDatabase>(*sys_, orm::Query().Eq("id", hidden.ID), {{"status", 0}}));

  auto first = database::ListGameDatabases(0, 0, 1, false);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 25);
  ASSERT_EQ(first->list.size(), 20u);
  EXPECT_EQ(first->list[0]["id"], recs.back().ID);
  EXPECT_EQ(first->list[0]["schema_version"], "velk-db-v2");
  auto third = database::ListGameDatabases(3, 10, 1, true);
  EXPECT_EQ(third->list.size(), 5u);
  EXPECT_TRUE(database::GetGameDatabaseByID(hidden.ID));

  auto peer_a = Create(U("PA"), 0, "", "X1", "S1");
  auto peer_b = Create(U("PB"), 0, "", "X1", " S1 ");
  auto peer_c = Create(U("PC"), 0, "", "X1", "S2");
  ASSERT_TRUE(database::UpdateGameDatabase(peer_b.ID, "", "", "", "", "", "", 5, false, false, true, 1, true));
  auto peers = database::ListPeerAllianceDatabases(peer_a.ID);
  ASSERT_TRUE(peers);
  ASSERT_EQ(peers->size(), 2u);
  EXPECT_EQ((*peers)[0].ID, peer_b.ID);
  EXPECT_EQ((*peers)[1].ID, peer_a.ID);
  EXPECT_EQ(database::ListPeerAllianceDatabases(recs[0].ID)->size(), 1u);

  auto seasons = database::ListSeasons(1, false);
  ASSERT_TRUE(seasons);
  EXPECT_EQ(*seasons, (std::vector<std::string>{"", "S1", "S2"}));
  (void)peer_c;
}

TEST_P(RegistryTest, BindAddressLookupByPriority) {
  auto low = Create(U("Low"));
  auto high = Create(U("High"));
  ASSERT_TRUE(database::UpdateGameDatabase(low.ID, "", "", "", "", "", "10.0.0.5", 1, false, true, true, 1, true));
  ASSERT_TRUE(
      database::UpdateGameDatabase(high.ID, "", "", "", "", "", "10.0.0.9, 10.0.0.5", 5, false, true, true, 1, true));
  auto bound = database::GetGameDBByBindIP("10.0.0.5");
  ASSERT_TRUE(bound) << bound.error().message();
  EXPECT_EQ(bound->name, high.Name);
  EXPECT_EQ(database::GetGameDBByBindIP("10.0.0.5:8001").error().message(), "未找到绑定IP 10.0.0.5:8001 的区服");
  if (!IsMySQL()) {
    // The winner failing to open is the answer; the other record is not tried.
    database::ResetGameDBPool();
    fs::path game_dir = fs::path(database::sqliteGameDBPath("x")).parent_path();
    fs::rename(game_dir, game_dir.string() + ".moved");
    fixtures::WriteFile(game_dir.string(), "not a folder");
    EXPECT_FALSE(database::GetGameDBByBindIP("10.0.0.5"));
  }
}

TEST_P(RegistryTest, PoolReusesConnectionsAndRefusesDisabled) {
  auto rec = Create(U("Zeta"));
  auto a = database::GetGameDB(rec.Name);
  auto b = database::GetGameDB(rec.Name);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), b->get());
  ASSERT_TRUE(orm::Update<GameDatabase>(*sys_, orm::Query().Eq("id", rec.ID), {{"status", 0}}));
  // Disabled from outside the service while pooled: refused at once, and its pooled connection is closed.
  auto refused = database::GetGameDB(rec.Name);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "数据库已禁用");
  EXPECT_FALSE((*a)->Raw("SELECT 1"));
  EXPECT_EQ(database::GetGameDB(rec.Name).error().message(), "数据库已禁用");
  // Enabled again, it opens afresh.
  ASSERT_TRUE(orm::Update<GameDatabase>(*sys_, orm::Query().Eq("id", rec.ID), {{"status", 1}}));
  auto again = database::GetGameDB(rec.Name);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->Raw("SELECT 1"));
  // A record removed from outside the service is refused as a record never made.
  ASSERT_TRUE(orm::Delete<GameDatabase>(*sys_, orm::Query().Eq("id", rec.ID)));
  auto gone = database::GetGameDB(rec.Name);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(orm::IsNotFound(gone.error())) << gone.error().message();
  EXPECT_FALSE((*again)->Raw("SELECT 1"));
  if (IsMySQL()) testdb::DropSchema(rec.DBName);
}

TEST_P(RegistryTest, EmptyPhysicalNameIsFilledOnOpen) {
  if (IsMySQL()) GTEST_SKIP() << "the SQLite file rule";
  GameDatabase rec;
  rec.Name = U("Eta");
  rec.Status = 1;
  ASSERT_TRUE(orm::Insert(*sys_, rec));
  auto db = database::GetGameDB(rec.Name);
  ASSERT_TRUE(db) << db.error().message();
  EXPECT_EQ(Load(rec.ID).DBName, rec.Name);
  EXPECT_TRUE(fs::exists(database::sqliteGameDBPath(rec.Name)));
}

TEST_P(RegistryTest, MySQLSchemaRepairs) {
  if (!IsMySQL()) GTEST_SKIP() << "MySQL schema naming";
  // A non-ASCII physical name with no schema: the safe name is created and stored.
  GameDatabase rec;
  rec.Name = U("龙门");
  rec.DBName = rec.Name;
  rec.Status = 1;
  ASSERT_TRUE(orm::Insert(*sys_, rec));
  ASSERT_TRUE(database::GetGameDB(rec.Name));
  EXPECT_EQ(Load(rec.ID).DBName, database::safeMySQLDBName(rec.Name));

  // The schema exists only in another letter case.
  std::string real = "Rezo_" + token_ + "Case";
  ASSERT_TRUE(testdb::CreateSchema(real));
  GameDatabase other;
  other.Name = U("Case");
  other.DBName = common::ToLower(real);
  other.Status = 1;
  ASSERT_TRUE(orm::Insert(*sys_, other));
  auto db = database::GetGameDB(other.Name);
  ASSERT_TRUE(db) << db.error().message();
  // MariaDB on Linux keeps names case-sensitive; the stored name must point at the existing schema.
  auto stored = Load(other.ID).DBName;
  EXPECT_TRUE(stored == real || stored == common::ToLower(real)) << stored;
  testdb::DropSchema(real);
}

TEST_P(RegistryTest, KilledConnectionIsNoticedAndReopened) {
  if (!IsMySQL()) GTEST_SKIP() << "a server connection to kill";
  auto rec = Create(U("Theta"));
  auto db = database::GetGameDB(rec.Name);
  ASSERT_TRUE(db) << db.error().message();
  auto ids = (*db)->Raw("SELECT CONNECTION_ID()");
  ASSERT_TRUE(ids && !ids->empty());
  ASSERT_TRUE(sys_->Exec("KILL " + std::to_string(ids->rows[0][0].AsInt())));
  auto again = database::GetGameDB(rec.Name);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE((*again)->Raw("SELECT 1"));
}

// Disabling and enabling a database in the registry: its pooled connection is dropped at the next use while
// disabled, and the next use after that opens it afresh.
void ToggleStatus(const sql::DBPtr& sys, const GameDatabase& rec) {
  ASSERT_TRUE(sys->Exec("UPDATE game_databases SET status = 0 WHERE id = ?", {static_cast<int64_t>(rec.ID)}));
  EXPECT_FALSE(database::GetGameDB(rec.Name));
  ASSERT_TRUE(sys->Exec("UPDATE game_databases SET status = 1 WHERE id = ?", {static_cast<int64_t>(rec.ID)}));
}

// The server dropping every pooled session (a restart, a KILL) costs no request: the next uses get working
// sessions on the same handle. A file vanishing under its pooled handle is refused, never made anew beside the
// handle's log, until the database is opened afresh: then it starts empty under its name.
TEST_P(RegistryTest, DroppedConnectionsAreReplacedBeforeUseAndAVanishedFileIsRefused) {
  auto rec = Create(U("Iota"));
  auto db = database::GetGameDB(rec.Name);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Exec("INSERT INTO `team_user` (`id`, `name`) VALUES (1, 'a')"));
  const std::string path = database::sqliteGameDBPath(rec.DBName);
  if (IsMySQL()) {
    testdb::FillPool(*db, 4);
    EXPECT_EQ(testdb::KillConnectionsOf(rec.DBName), 4);
  } else {
    fs::remove(path);
  }
  for (int i = 0; i < 5; ++i) {
    auto again = database::GetGameDB(rec.Name);
    if (!IsMySQL()) {
      ASSERT_FALSE(again);
      EXPECT_TRUE(sql::IsFileLost(again.error())) << again.error().message();
      EXPECT_FALSE(fs::exists(path)) << "no new file beside the pooled handle's";
      continue;
    }
    ASSERT_TRUE(again) << again.error().message();
    auto n = (*again)->Raw("SELECT COUNT(*) FROM `team_user`");
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(n->rows[0][0].AsInt(), 1);
    EXPECT_EQ(again->get(), db->get()) << "the MySQL handle recovers in place";
  }
  if (IsMySQL()) return;
  ToggleStatus(sys_, rec);
  auto fresh = database::GetGameDB(rec.Name);
  ASSERT_TRUE(fresh) << fresh.error().message();
  auto n = (*fresh)->Raw("SELECT COUNT(*) FROM `team_user`");
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(n->rows[0][0].AsInt(), 0);
  EXPECT_TRUE(fs::exists(path));
}

// Opening a file that is not there makes it afresh, empty: the line says so, once, so the officer knows why the
// data is gone. A database made by the registry opens without it.
TEST_P(RegistryTest, MissingFileIsCreatedEmptyAndSaysSo) {
  if (IsMySQL()) GTEST_SKIP() << "the SQLite file";
  struct Case {
    std::string name;
    std::function<void(const GameDatabase&)> before;  // after the registry made the database
    bool logs;
  };
  auto remove_file = [](const GameDatabase& rec) { ASSERT_TRUE(fs::remove(database::sqliteGameDBPath(rec.DBName))); };
  const std::vector<Case> cases = {
      {"Made", [](const GameDatabase&) {}, false},
      {"DeletedWhilePooledThenStatusChanged",
       [&](const GameDatabase& rec) {
         ASSERT_TRUE(database::GetGameDB(rec.Name));
         remove_file(rec);
         ToggleStatus(sys_, rec);
       },
       true},
      {"DeletedWhileClosed",
       [&](const GameDatabase& rec) {
         ASSERT_TRUE(database::GetGameDB(rec.Name));
         database::ResetGameDBPool();
         remove_file(rec);
       },
       true},
      {"NeverMade", remove_file, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto rec = Create(U(tc.name));
    ASSERT_FALSE(rec.DBName.empty());
    tc.before(rec);
    fixtures::LogCapture log;
    for (int i = 0; i < 3; ++i) {
      auto db = database::GetGameDB(rec.Name);
      ASSERT_TRUE(db) << db.error().message();
      EXPECT_TRUE((*db)->Raw("SELECT COUNT(*) FROM `team_user`"));
    }
    const std::string path = database::sqliteGameDBPath(rec.DBName);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_EQ(log.Count("[GetGameDB] 数据库文件不存在，已新建空库 db=" + rec.DBName + " path=" + path),
              tc.logs ? 1u : 0u);
    EXPECT_EQ(log.Count("数据库文件不存在"), tc.logs ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, RegistryTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
