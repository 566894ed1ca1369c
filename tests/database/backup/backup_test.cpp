#include "database/backup/backup.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>

#include "common/strings.h"
#include "config/config.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/game_data.h"
#include "fixtures/log.h"
#include "fixtures/system_db_env.h"
#include "model/game_database.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;
using database::BackupDecodeResult;
using database::BackupType;
using database::GameBackupTable;
using database::GameBackupValue;
using database::GameDatabaseBackup;

GameBackupValue V(BackupType t, std::string v = "") { return GameBackupValue{t, std::move(v)}; }

const GameBackupTable* FindTable(const GameDatabaseBackup& doc, const std::string& name) {
  for (const auto& t : doc.Tables)
    if (t.Name == name) return &t;
  return nullptr;
}

// The row of a table whose first column holds this text.
const std::vector<GameBackupValue>* FindRow(const GameBackupTable& t, const std::string& first) {
  for (const auto& r : t.Rows)
    if (!r.empty() && r[0].Value == first) return &r;
  return nullptr;
}

int64_t TimeMicros(const std::string& text) {
  auto t = orm::ParseDateTimeText(text);
  EXPECT_TRUE(t) << text;
  return t ? std::chrono::duration_cast<std::chrono::microseconds>(t->time_since_epoch()).count() : 0;
}

// Every table as sorted rows of comparable text. Integers compare alike whatever their signedness, times as
// instants (in whole milliseconds when an engine that keeps milliseconds is involved).
std::map<std::string, std::vector<std::string>> Snapshot(const GameDatabaseBackup& doc, bool ms_times = false) {
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& t : doc.Tables) {
    auto& rows = out[t.Name];
    for (const auto& r : t.Rows) {
      std::string line;
      for (size_t i = 0; i < r.size(); ++i) {
        // Opening a database on MySQL re-stamps it, so the stamp's time is not the document's.
        if (t.Name == "schema_meta" && i < t.Columns.size() && t.Columns[i] == "updated_at") continue;
        line += (i < t.Columns.size() ? t.Columns[i] : "?") + "=";
        switch (r[i].Type) {
          case BackupType::kInt:
          case BackupType::kUint:
            line += "n:" + r[i].Value;
            break;
          case BackupType::kTime: {
            int64_t us = TimeMicros(r[i].Value);
            line += "t:" + std::to_string(ms_times ? us / 1000 : us);
            break;
          }
          default:
            line += std::string(database::BackupTypeName(r[i].Type)) + ":" + r[i].Value;
        }
        line += "|";
      }
      rows.push_back(line);
    }
    std::sort(rows.begin(), rows.end());
  }
  return out;
}

void ExpectSameTables(const GameDatabaseBackup& want, const GameDatabaseBackup& got, bool ms_times) {
  auto a = Snapshot(want, ms_times), b = Snapshot(got, ms_times);
  std::set<std::string> names;
  for (auto& [k, v] : a) names.insert(k);
  for (auto& [k, v] : b) names.insert(k);
  for (const auto& n : names) {
    SCOPED_TRACE("table " + n);
    ASSERT_TRUE(a.contains(n) && b.contains(n));
    EXPECT_EQ(a[n], b[n]);
  }
  for (const auto& t : want.Tables) {
    const GameBackupTable* other = FindTable(got, t.Name);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(other->Columns, t.Columns) << t.Name;
  }
}

// ---- export and import on a real registry ----

class BackupTest : public testdb::SystemDBTest {
 protected:
  void SetUp() override {
    fixtures::InitTestLog();
    SystemDBTest::SetUp();
  }
  model::GameDatabase Create(const std::string& name, uint64_t owner, const std::string& display = "") {
    auto rec = database::CreateGameDatabase(U(name), display.empty() ? "" : U(display), "S1", "州", "盟", "X5", owner);
    EXPECT_TRUE(rec) << rec.error().message();
    return rec ? *rec : model::GameDatabase{};
  }
  sql::DBPtr Open(const model::GameDatabase& rec) {
    auto db = database::GetGameDB(rec.Name);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }
  int64_t RecordCount() { return *orm::Count<model::GameDatabase>(*sys_); }
  // What exists of game databases outside the registry: files on SQLite, schemas of this test on MySQL.
  std::set<std::string> Leftovers() {
    std::set<std::string> out;
    if (IsMySQL()) {
      auto rows = sys_->Raw("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
      EXPECT_TRUE(rows);
      const std::string prefix = "g_" + common::ToLower(token_);
      for (const auto& r : rows->rows) {
        if (common::HasPrefix(r[0].AsText(), prefix)) out.insert(r[0].AsText());
      }
      return out;
    }
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_.path() / "game", ec)) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_P(BackupTest, ExportImportKeepsEveryTableAndValue) {
  auto src = Create("Alpha", 7, "Alpha Display");
  auto db = Open(src);
  ASSERT_TRUE(db);
  fixtures::FillGameDatabase(db);
  if (HasFatalFailure()) return;
  if (!IsMySQL()) {
    // Values whose stored type differs from the column's: a blob, a real, an empty text and a NULL.
    ASSERT_TRUE(db->Exec(
        "INSERT INTO `team_user` (`id`, `name`, `group`, `power`, `contribute_total`) VALUES (77, X'00FF10', NULL, "
        "2.5, '')"));
  }

  auto doc = database::ExportGameDatabase(src.ID, 7, false);
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(doc->Product, "velk-helper-game-database");
  EXPECT_EQ(doc->Version, 1);
  EXPECT_TRUE(std::regex_match(doc->ExportedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\+08:00)")))
      << doc->ExportedAt;
  EXPECT_EQ(doc->Metadata.Name, U("Alpha"));
  EXPECT_EQ(doc->Metadata.DisplayName, U("Alpha Display"));
  EXPECT_EQ(doc->Metadata.Server, "S1");
  EXPECT_EQ(doc->Metadata.Season, "X5");
  EXPECT_EQ(doc->Metadata.State, "州");
  EXPECT_EQ(doc->Metadata.AllianceName, "盟");
  for (const char* t : {"schema_meta", "team_user", "task", "reports", "battle_report", "member_history", "land_record",
                        "daily_report", "chat_message", "manifesto", "personal_leaderboard", "points_ledger",
                        "wu_snapshot", "union_leaderboard", "player_team_data"}) {
    EXPECT_NE(FindTable(*doc, t), nullptr) << t;
  }
  for (const auto& t : doc->Tables) EXPECT_FALSE(common::HasPrefix(t.Name, "sqlite_")) << t.Name;
  EXPECT_EQ(FindTable(*doc, "battle_report")->Rows.size(), 25u);
  EXPECT_EQ(FindTable(*doc, "chat_message")->Rows.size(), 3u);

  // Typed values as the engine holds them.
  const GameBackupTable* members = FindTable(*doc, "team_user");
  const GameBackupTable* history = FindTable(*doc, "member_history");
  const auto* big = FindRow(*members, "9007199254740993");
  ASSERT_NE(big, nullptr);
  auto col = [](const GameBackupTable& t, const std::string& name) {
    return static_cast<size_t>(std::find(t.Columns.begin(), t.Columns.end(), name) - t.Columns.begin());
  };
  EXPECT_EQ((*big)[col(*members, "contribute_total")], V(BackupType::kInt, "9223372036854775807"));
  EXPECT_EQ((*big)[col(*members, "contribute_week")], V(BackupType::kInt, "-9223372036854775808"));
  const auto* joined = FindRow(*history, "1");
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ((*joined)[col(*history, "created_at")], V(BackupType::kTime, "2023-11-15T06:13:20.123+08:00"));
  EXPECT_EQ((*joined)[col(*history, "id")].Type, IsMySQL() ? BackupType::kUint : BackupType::kInt);
  const auto* empty_task = FindRow(*FindTable(*doc, "task"), "2");
  ASSERT_NE(empty_task, nullptr);
  EXPECT_EQ((*empty_task)[col(*FindTable(*doc, "task"), "user_list")], V(BackupType::kNull));
  if (!IsMySQL()) {
    const auto* zoo = FindRow(*members, "77");
    ASSERT_NE(zoo, nullptr);
    EXPECT_EQ((*zoo)[col(*members, "name")], V(BackupType::kBytes, "AP8Q"));
    EXPECT_EQ((*zoo)[col(*members, "group")], V(BackupType::kNull));
    EXPECT_EQ((*zoo)[col(*members, "power")], V(BackupType::kFloat, "2.5"));
    EXPECT_EQ((*zoo)[col(*members, "contribute_total")], V(BackupType::kString, ""));
  }

  // Through the file form, then into a new database.
  auto decoded = database::DecodeGameDatabaseBackup(database::GameDatabaseBackupJSON(*doc));
  ASSERT_EQ(decoded.outcome, BackupDecodeResult::Outcome::kOk) << decoded.error;
  const int64_t before = RecordCount();
  auto imported = database::ImportGameDatabase(&decoded.doc, 9);
  ASSERT_TRUE(imported) << imported.error().message();
  EXPECT_EQ(RecordCount(), before + 1);
  const std::string name = (*imported)["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex(U("Alpha Display") + "-导入-\\d{8}-\\d{6}"))) << name;
  EXPECT_EQ((*imported)["display_name"], name);
  EXPECT_EQ((*imported)["owner_id"], 9);
  EXPECT_EQ((*imported)["server"], "S1");
  EXPECT_EQ((*imported)["season"], "X5");
  EXPECT_EQ((*imported)["alliance_name"], "盟");
  EXPECT_EQ((*imported)["schema_version"], "velk-db-v2");

  const uint64_t new_id = (*imported)["id"];
  auto again = database::ExportGameDatabase(new_id, 9, false);
  ASSERT_TRUE(again) << again.error().message();
  ExpectSameTables(*doc, *again, false);

  // The record layer reads back the same local times, and a blob stays a blob.
  auto new_db = database::GetGameDB(name);
  ASSERT_TRUE(new_db);
  auto rows = orm::Find<model::MemberHistory>(**new_db, orm::Query().Eq("id", 1));
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(rows->front().CreatedAt.time_since_epoch()).count(),
            1700000000123000LL);
  if (!IsMySQL()) {
    auto kind = (*new_db)->Raw("SELECT typeof(`name`), typeof(`power`) FROM `team_user` WHERE `id` = 77");
    ASSERT_TRUE(kind && kind->size() == 1);
    EXPECT_EQ(kind->rows[0][0].AsText(), "blob");
    EXPECT_EQ(kind->rows[0][1].AsText(), "real");
    // Indexes the import builds after the rows are all there again, and still find the rows.
    auto indexes = [](sql::Executor& d) {
      std::vector<std::string> out;
      auto rows = d.Raw("SELECT tbl_name, name, sql FROM sqlite_master WHERE type = 'index' ORDER BY name");
      EXPECT_TRUE(rows);
      for (const auto& r : rows->rows) out.push_back(r[0].AsText() + " " + r[1].AsText() + " " + r[2].AsText());
      return out;
    };
    EXPECT_EQ(indexes(**new_db), indexes(*db));
    EXPECT_GT(indexes(**new_db).size(), 10u);
    auto check = (*new_db)->Raw("PRAGMA integrity_check");
    ASSERT_TRUE(check && check->size() == 1);
    EXPECT_EQ(check->rows[0][0].AsText(), "ok");
  }
}

TEST_P(BackupTest, EmptyTableExportsItsColumnsAndNoRows) {
  auto src = Create("Empty", 3);
  auto doc = database::ExportGameDatabase(src.ID, 3, false);
  ASSERT_TRUE(doc) << doc.error().message();
  const GameBackupTable* t = FindTable(*doc, "battle_report");
  ASSERT_NE(t, nullptr);
  EXPECT_TRUE(t->Rows.empty());
  EXPECT_GT(t->Columns.size(), 40u);
  EXPECT_EQ(t->Columns.front(), "id");
  auto parsed = nlohmann::ordered_json::parse(database::GameDatabaseBackupJSON(*doc));
  for (const auto& table : parsed["tables"]) {
    if (table["name"] == "battle_report") {
      EXPECT_EQ(table["rows"], nlohmann::ordered_json::array());
    }
  }
  // The stamp rows the creation wrote are part of the document.
  EXPECT_FALSE(FindTable(*doc, "schema_meta")->Rows.empty());
}

TEST_P(BackupTest, WhoMayExport) {
  auto owned = Create("Owned", 7);
  auto unowned = Create("Unowned", 0);
  auto disabled = Create("Disabled", 7);
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", disabled.ID), {{"status", 0}}));
  database::ResetGameDBPool();
  struct Case {
    uint64_t id;
    uint64_t user;
    bool admin;
    std::string error;
  };
  const std::vector<Case> cases = {
      {owned.ID, 7, false, ""},
      {owned.ID, 8, false, "无权限导出此数据库"},
      {owned.ID, 8, true, ""},
      {unowned.ID, 0, false, "无权限导出此数据库"},
      {unowned.ID, 0, true, ""},
      {disabled.ID, 7, true, "数据库已禁用"},
      {disabled.ID + 1000, 1, true, "record not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + " as " + std::to_string(c.user) + (c.admin ? " admin" : ""));
    auto doc = database::ExportGameDatabase(c.id, c.user, c.admin);
    if (c.error.empty()) {
      EXPECT_TRUE(doc) << doc.error().message();
    } else {
      ASSERT_FALSE(doc);
      EXPECT_EQ(doc.error().message(), c.error);
    }
  }
}

GameBackupTable Members(std::vector<std::vector<GameBackupValue>> rows,
                        std::vector<std::string> columns = {"id", "name"}) {
  GameBackupTable t;
  t.Name = "team_user";
  t.Columns = std::move(columns);
  t.Rows = std::move(rows);
  return t;
}

// The display name carries the test's token, so what an import leaves on MySQL is found by its prefix.
GameDatabaseBackup DocWith(std::vector<GameBackupTable> tables, const std::string& display) {
  GameDatabaseBackup doc;
  doc.Product = database::kBackupProduct;
  doc.Version = 1;
  doc.Metadata.DisplayName = "  " + display + "  ";
  doc.Tables = std::move(tables);
  return doc;
}

TEST_P(BackupTest, ImportReplacesNamedTablesAndKeepsTheRest) {
  GameBackupTable stamp;
  stamp.Name = "schema_meta";
  stamp.Columns = {"key", "value", "updated_at"};
  stamp.Rows = {
      {V(BackupType::kString, "schema_version"), V(BackupType::kString, "velk-db-v2"), V(BackupType::kInt, "5")}};
  auto doc = DocWith({Members({{V(BackupType::kInt, "1"), V(BackupType::kString, "甲")},
                               {V(BackupType::kUint, "2"), V(BackupType::kBool, "true")}}),
                      stamp},
                     U("Restored"));
  doc.Metadata.Name = "ignored when a display name is given";
  const size_t leftovers = Leftovers().size();
  auto rec = database::ImportGameDatabase(&doc, 4);
  ASSERT_TRUE(rec) << rec.error().message();
  EXPECT_GT(Leftovers().size(), leftovers);  // the check the refusals rely on sees a new database
  EXPECT_TRUE(std::regex_match(std::string((*rec)["name"]), std::regex(U("Restored") + "-导入-\\d{8}-\\d{6}")));
  auto db = database::GetGameDB((*rec)["name"].get<std::string>());
  ASSERT_TRUE(db);
  auto members = orm::Find<model::TeamUser>(**db, orm::Query().Order("`id`"));
  ASSERT_TRUE(members);
  ASSERT_EQ(members->size(), 2u);
  EXPECT_EQ((*members)[1].Name, "1");  // a boolean taken as 1
  auto meta = (*db)->Raw("SELECT `key`, `value`, `updated_at` FROM `schema_meta`");
  ASSERT_TRUE(meta);
  ASSERT_EQ(meta->size(), 1u);  // the document's stamp replaced the creation's
  EXPECT_EQ(meta->rows[0][2].AsInt(), 5);
  // A table the document does not name keeps what the creation gave it (empty here).
  EXPECT_EQ(*orm::Count<model::Task>(**db), 0);

  // Without display name the name, without either the default.
  auto by_name = DocWith({Members({})}, "");
  by_name.Metadata = {" " + U("Named") + " ", " ", "", "", "", ""};
  auto named = database::ImportGameDatabase(&by_name, 4);
  ASSERT_TRUE(named);
  EXPECT_TRUE(common::HasPrefix((*named)["name"].get<std::string>(), U("Named") + "-导入-"));
  by_name.Metadata = {};
  auto unnamed = database::ImportGameDatabase(&by_name, 4);
  ASSERT_TRUE(unnamed);
  EXPECT_TRUE(common::HasPrefix((*unnamed)["name"].get<std::string>(), "数据库-导入-"));
  // A column named twice: its last value is the one written.
  auto twice =
      DocWith({Members({{V(BackupType::kInt, "1"), V(BackupType::kString, "first"), V(BackupType::kString, "last")}},
                       {"id", "name", "name"})},
              U("Twice"));
  auto twice_rec = database::ImportGameDatabase(&twice, 4);
  ASSERT_TRUE(twice_rec) << twice_rec.error().message();
  auto twice_db = database::GetGameDB((*twice_rec)["name"].get<std::string>());
  ASSERT_TRUE(twice_db);
  EXPECT_EQ(orm::First<model::TeamUser>(**twice_db)->Name, "last");
  // The same name within one second gets the registry's suffix.
  auto twin = database::ImportGameDatabase(&by_name, 4);
  ASSERT_TRUE(twin);
  EXPECT_NE((*twin)["name"], (*unnamed)["name"]);
}

TEST_P(BackupTest, EveryRefusalLeavesNothingBehind) {
  auto good_row = std::vector<GameBackupValue>{V(BackupType::kInt, "1"), V(BackupType::kString, "甲")};
  GameBackupTable bad_task;
  bad_task.Name = "task";
  bad_task.Columns = {"id", "no_such_column"};
  GameBackupTable sqlite_table;
  sqlite_table.Name = "sqlite_sequence";
  GameBackupTable missing_table;
  missing_table.Name = "no_such_table";
  struct Case {
    std::string name;
    std::optional<GameDatabaseBackup> doc;
    uint64_t user = 5;
    std::string error;  // exact, or the prefix when ending in "…"
  };
  auto doc_with = [&](std::function<void(GameDatabaseBackup&)> change) {
    GameDatabaseBackup d = DocWith({Members({good_row})}, U("Restored"));
    change(d);
    return d;
  };
  const std::string not_backup = "不是有效的Tarsil助手数据库备份，或备份版本不受支持";
  std::vector<Case> cases = {
      {"no document", std::nullopt, 5, not_backup},
      {"product in other letter case", doc_with([](auto& d) { d.Product = "Velk-Helper-Game-Database"; }), 5,
       not_backup},
      {"version 2", doc_with([](auto& d) { d.Version = 2; }), 5, not_backup},
      {"no tables", doc_with([](auto& d) { d.Tables.clear(); }), 5, "备份中没有可导入的数据表"},
      {"user 0", doc_with([](auto&) {}), 0, "无法确定导入用户"},
      {"sqlite table", doc_with([&](auto& d) { d.Tables.push_back(sqlite_table); }), 5,
       R"(备份包含当前版本不支持的数据表 "sqlite_sequence")"},
      {"missing table", doc_with([&](auto& d) { d.Tables.insert(d.Tables.begin(), missing_table); }), 5,
       R"(备份包含当前版本不支持的数据表 "no_such_table")"},
      {"unknown column", doc_with([](auto& d) { d.Tables[0].Columns[1] = "nick"; }), 5,
       R"(表 team_user 包含当前版本不支持的字段 "nick")"},
      {"value too many", doc_with([&](auto& d) {
         d.Tables[0].Rows.push_back({V(BackupType::kInt, "2"), V(BackupType::kString, "乙"), V(BackupType::kNull)});
       }),
       5, "表 team_user 第 2 行字段数量不匹配"},
      {"int without value", doc_with([](auto& d) { d.Tables[0].Rows[0][0] = V(BackupType::kInt); }), 5,
       R"(表 team_user 第 1 行字段 id: "" 不是有效的整数)"},
      {"broken base64", doc_with([](auto& d) { d.Tables[0].Rows[0][1] = V(BackupType::kBytes, "AP8"); }), 5,
       "表 team_user 第 1 行字段 name: 无效的二进制字段: illegal base64 data at input byte 0"},
      {"unknown type", doc_with([](auto& d) { d.Tables[0].Rows[0][1] = V(BackupType::kOther, "blob"); }), 5,
       R"(表 team_user 第 1 行字段 name: 不支持的字段类型 "blob")"},
      {"bad bool", doc_with([](auto& d) { d.Tables[0].Rows[0][1] = V(BackupType::kBool, "yes"); }), 5,
       R"(表 team_user 第 1 行字段 name: "yes" 不是有效的布尔值)"},
      {"duplicate key", doc_with([&](auto& d) { d.Tables[0].Rows.push_back(good_row); }), 5,
       "写入表 team_user 第 2 行失败: …"},
      {"failure in a later table", doc_with([&](auto& d) { d.Tables.push_back(bad_task); }), 5,
       R"(表 task 包含当前版本不支持的字段 "no_such_column")"},
  };
  // Rows written before the refused row are rolled back with it.
  {
    GameDatabaseBackup d = DocWith({Members({})}, U("Restored"));
    for (int i = 1; i <= 1500; ++i) {
      d.Tables[0].Rows.push_back({V(BackupType::kInt, std::to_string(i)), V(BackupType::kString, "x")});
    }
    d.Tables[0].Rows.push_back({V(BackupType::kInt, "1500"), V(BackupType::kString, "again")});
    cases.push_back({"duplicate after many rows", d, 5, "写入表 team_user 第 1501 行失败: …"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t records = RecordCount();
    const auto leftovers = Leftovers();
    auto got = database::ImportGameDatabase(c.doc ? &*c.doc : nullptr, c.user);
    ASSERT_FALSE(got);
    if (common::HasSuffix(c.error, "…")) {
      const std::string prefix = c.error.substr(0, c.error.size() - std::string("…").size());
      EXPECT_TRUE(common::HasPrefix(got.error().message(), prefix)) << got.error().message();
    } else {
      EXPECT_EQ(got.error().message(), c.error);
    }
    EXPECT_EQ(RecordCount(), records);
    EXPECT_EQ(Leftovers(), leftovers);
  }

  // The registry itself unavailable.
  auto doc = DocWith({Members({good_row})}, U("Restored"));
  database::SetSystemDB(nullptr);
  auto got = database::ImportGameDatabase(&doc, 5);
  database::SetSystemDB(sys_);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "创建导入数据库失败: 系统数据库不可用");
  EXPECT_EQ(RecordCount(), 0);
  EXPECT_TRUE(Leftovers().empty());
}

INSTANTIATE_TEST_SUITE_P(Backends, BackupTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

// ---- across engines: SQLite to MariaDB and back ----

class BackupAcrossEngines : public ::testing::Test {
 protected:
  struct Env {
    std::shared_ptr<config::Config> cfg;
    sql::DBPtr sys;
    std::string schema;
  };

  void SetUp() override {
    fixtures::InitTestLog();
    std::string why;
    if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
    sqlite_.cfg = std::make_shared<config::Config>();
    sqlite_.cfg->Database.Driver = "sqlite";
    sqlite_.cfg->Database.Path = dir_.File("system.db");
    auto s = database::openSQLiteDB(sqlite_.cfg->Database.Path);
    ASSERT_TRUE(s) << s.error().message();
    sqlite_.sys = *s;
    mysql_.schema = testdb::UniqueSchemaName("across");
    ASSERT_TRUE(testdb::CreateSchema(mysql_.schema));
    mysql_.cfg = std::make_shared<config::Config>();
    mysql_.cfg->Database = testdb::MySQLRootConfig(mysql_.schema);
    auto m = database::openMySQLDB(mysql_.cfg->Database, mysql_.schema);
    ASSERT_TRUE(m) << m.error().message();
    mysql_.sys = *m;
    for (Env* e : {&sqlite_, &mysql_}) ASSERT_TRUE(database::MigrateSystemDB(*e->sys));
  }
  void TearDown() override {
    database::ResetGameDBPool();
    if (mysql_.sys) {
      if (auto recs = orm::Find<model::GameDatabase>(*mysql_.sys)) {
        for (const auto& r : *recs) testdb::DropSchema(r.DBName);
      }
      mysql_.sys->Close();
    }
    if (sqlite_.sys) sqlite_.sys->Close();
    if (!mysql_.schema.empty()) testdb::DropSchema(mysql_.schema);
    database::SetSystemDB(nullptr);
    config::SetAppConfig(nullptr);
  }
  void Use(Env& e) {
    database::ResetGameDBPool();
    config::SetAppConfig(e.cfg);
    database::SetSystemDB(e.sys);
  }

  fixtures::TempDir dir_;
  Env sqlite_, mysql_;
};

TEST_F(BackupAcrossEngines, SQLiteToMariaDBAndBackKeepValuesAndLocalTimes) {
  Use(sqlite_);
  auto src = database::CreateGameDatabase("across-src", "", "S1", "", "盟", "X5", 1);
  ASSERT_TRUE(src) << src.error().message();
  auto db = database::GetGameDB(src->Name);
  ASSERT_TRUE(db);
  fixtures::FillGameDatabase(*db);
  if (HasFatalFailure()) return;
  auto from_sqlite = database::ExportGameDatabase(src->ID, 1, false);
  ASSERT_TRUE(from_sqlite) << from_sqlite.error().message();

  Use(mysql_);
  auto on_mysql = database::ImportGameDatabase(&*from_sqlite, 1);
  ASSERT_TRUE(on_mysql) << on_mysql.error().message();
  auto from_mysql = database::ExportGameDatabase((*on_mysql)["id"].get<uint64_t>(), 1, false);
  ASSERT_TRUE(from_mysql) << from_mysql.error().message();
  // MariaDB keeps milliseconds of a date-time.
  ExpectSameTables(*from_sqlite, *from_mysql, true);
  auto mdb = database::GetGameDB((*on_mysql)["name"].get<std::string>());
  ASSERT_TRUE(mdb);
  auto stored = (*mdb)->Raw("SELECT CAST(`created_at` AS CHAR) FROM `member_history` WHERE `id` = 1");
  ASSERT_TRUE(stored && stored->size() == 1);
  EXPECT_EQ(stored->rows[0][0].AsText(), "2023-11-15 06:13:20.123");

  Use(sqlite_);
  auto back = database::ImportGameDatabase(&*from_mysql, 1);
  ASSERT_TRUE(back) << back.error().message();
  auto from_back = database::ExportGameDatabase((*back)["id"].get<uint64_t>(), 1, false);
  ASSERT_TRUE(from_back) << from_back.error().message();
  ExpectSameTables(*from_mysql, *from_back, false);
  auto sdb = database::GetGameDB((*back)["name"].get<std::string>());
  ASSERT_TRUE(sdb);
  auto rows = orm::Find<model::MemberHistory>(**sdb, orm::Query().Eq("id", 1));
  ASSERT_TRUE(rows && rows->size() == 1);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(rows->front().CreatedAt.time_since_epoch()).count(),
            1700000000123000LL);
}

}  // namespace
