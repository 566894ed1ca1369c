#include "sql/orm/orm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/json.h"
#include "common/timeutil.h"
#include "fixtures/db_backends.h"
#include "fixtures/temp_dir.h"
#include "sql/orm/chunked.h"
#include "sql/orm/json.h"
#include "sql/orm/select.h"

namespace {
using nlohmann::ordered_json;
using sql::DateTime;
using sql::Value;
namespace orm = sql::orm;
using namespace std::chrono_literals;

struct TagsCodec {
  static std::optional<std::string> Encode(const std::optional<std::vector<std::string>>& v) {
    if (!v) return std::nullopt;
    return ordered_json(*v).dump();
  }
  static void Decode(const std::string& text, std::optional<std::vector<std::string>>& v) {
    v.reset();
    if (!text.empty()) v = ordered_json::parse(text).get<std::vector<std::string>>();
  }
  static void ToJSON(const std::optional<std::vector<std::string>>& v, ordered_json& out) {
    out = v ? ordered_json(*v) : ordered_json(nullptr);
  }
  static bool Empty(const std::optional<std::vector<std::string>>& v) { return !v; }
};

struct Gadget {
  uint64_t ID = 0;
  std::string Name;
  std::string Secret;
  std::string Kind;
  int64_t Level = 0;
  bool Active = false;
  double Ratio = 0;
  std::string Note;
  std::string Group;
  std::optional<DateTime> SeenAt;
  DateTime CreatedAt{};
  DateTime UpdatedAt{};
  std::optional<std::vector<std::string>> Tags;

  static const orm::Table& Descriptor() {
    static const orm::Table t("gadgets",
                              {
                                  orm::Field(&Gadget::ID, "id").PrimaryKey(),
                                  orm::Field(&Gadget::Name, "name").Size(50).NotNull(),
                                  orm::Field(&Gadget::Secret, "secret").NoJSON(),
                                  orm::Field(&Gadget::Kind, "kind").Size(20).Default("plain"),
                                  orm::Field(&Gadget::Level, "level").Default(1),
                                  orm::Field(&Gadget::Active, "active"),
                                  orm::Field(&Gadget::Ratio, "ratio"),
                                  orm::Field(&Gadget::Note, "note").JSON("remark"),
                                  orm::Field(&Gadget::Group, "group"),
                                  orm::Field(&Gadget::SeenAt, "seen_at"),
                                  orm::Field(&Gadget::CreatedAt, "created_at"),
                                  orm::Field(&Gadget::UpdatedAt, "updated_at"),
                                  orm::JSONField<TagsCodec>(&Gadget::Tags, "tags"),
                              },
                              {
                                  orm::MakeUniqueIndex("idx_gadgets_name", {"name"}),
                                  orm::MakeIndex("idx_gadgets_note", {"note"}),
                                  orm::MakeIndex("idx_gadget_kind_level", {"kind", "level"}),
                              });
    return t;
  }
};

// An older form of the same table, before most columns existed.
struct GadgetV1 {
  uint64_t ID = 0;
  std::string Name;
  static const orm::Table& Descriptor() {
    static const orm::Table t("gadgets", {orm::Field(&GadgetV1::ID, "id").PrimaryKey(),
                                          orm::Field(&GadgetV1::Name, "name").Size(50).NotNull()});
    return t;
  }
};

// A record keyed by text, written by upsert.
struct Setting {
  std::string Key;
  std::string Value;
  int64_t UpdatedAt = 0;
  static const orm::Table& Descriptor() {
    static const orm::Table t(
        "settings", {orm::Field(&Setting::Key, "key").Size(64).PrimaryKey(), orm::Field(&Setting::Value, "value"),
                     orm::Field(&Setting::UpdatedAt, "updated_at")});
    return t;
  }
};

class OrmTest : public testdb::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(orm::Migrate<Gadget>(*db_));
  }

  Gadget Make(const std::string& name) {
    Gadget g;
    g.Name = name;
    return g;
  }

  // Columns and indexes as the engine reports them, for comparing schemas.
  std::string SchemaSnapshot() {
    std::string sql = IsMySQL()
                          ? "SELECT CONCAT(TABLE_NAME, ':', COLUMN_NAME, ':', COLUMN_TYPE, ':', IS_NULLABLE, ':', "
                            "IFNULL(COLUMN_DEFAULT, '-')) FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                            "DATABASE() UNION ALL SELECT CONCAT(TABLE_NAME, ':', INDEX_NAME, ':', COLUMN_NAME, ':', "
                            "NON_UNIQUE) FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() ORDER BY 1"
                          : "SELECT type || ':' || name || ':' || IFNULL(sql, '') FROM sqlite_master ORDER BY 1";
    auto rows = db_->Raw(sql);
    EXPECT_TRUE(rows) << rows.error().message();
    std::string out;
    for (const auto& r : rows->rows) out += r[0].AsText() + "\n";
    return out;
  }
};

TEST_P(OrmTest, MigrationCreatesColumnsAndNamedIndexesAndIsIdempotent) {
  for (const char* idx : {"idx_gadgets_name", "idx_gadgets_note", "idx_gadget_kind_level"}) {
    auto has = orm::HasIndex(*db_, "gadgets", idx);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << idx;
  }
  for (const auto& c : Gadget::Descriptor().columns()) {
    auto has = orm::HasColumn(*db_, "gadgets", c.name);
    ASSERT_TRUE(has);
    EXPECT_TRUE(*has) << c.name;
  }
  std::string before = SchemaSnapshot();
  ASSERT_TRUE(orm::Migrate<Gadget>(*db_));
  EXPECT_EQ(SchemaSnapshot(), before);

  auto missing = orm::HasTable(*db_, "no_such_table");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
}

TEST_P(OrmTest, MigrationAddsMissingColumnsToAnOlderTableAndKeepsRows) {
  ASSERT_TRUE(orm::DropTable(*db_, "gadgets"));
  ASSERT_TRUE(orm::Migrate<GadgetV1>(*db_));
  GadgetV1 old{0, "kept"};
  ASSERT_TRUE(orm::Insert(*db_, old));

  ASSERT_TRUE(orm::Migrate<Gadget>(*db_));
  auto all = orm::Find<Gadget>(*db_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].Name, "kept");
  EXPECT_EQ((*all)[0].Kind, "plain");  // the column default fills old rows
  EXPECT_EQ((*all)[0].Level, 1);
  auto has = orm::HasIndex(*db_, "gadgets", "idx_gadget_kind_level");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

TEST_P(OrmTest, ConcurrentMigrationsOfOneDatabaseAllSucceed) {
  ASSERT_TRUE(orm::DropTable(*db_, "gadgets"));
  std::vector<sql::DBPtr> handles;
  handles.reserve(4);
  for (int i = 0; i < 4; ++i) handles.push_back(Reopen());
  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  ts.reserve(handles.size());
  std::vector<std::string> errors(handles.size());
  for (size_t i = 0; i < handles.size(); ++i) {
    ts.emplace_back([&, i] {
      auto st = orm::Migrate<Gadget>(*handles[i]);
      if (!st) {
        ++failures;
        errors[i] = st.error().message();
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures.load(), 0) << errors[0] << errors[1] << errors[2] << errors[3];
  auto has = orm::HasIndex(*db_, "gadgets", "idx_gadget_kind_level");
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

TEST_P(OrmTest, InsertFillsKeyTimesAndDefaultsAndRoundTripsEveryType) {
  Gadget g = Make("alpha");
  g.Secret = "s3cret";
  g.Active = true;
  g.Ratio = 2.5;
  g.Note = "引号 ' \" \\ ; -- )";
  g.Group = "未分组";
  g.SeenAt = DateTime(std::chrono::seconds(1700000000)) + 123ms;
  g.Tags = std::vector<std::string>{"a", "b"};
  auto before = std::chrono::system_clock::now() - 1s;
  ASSERT_TRUE(orm::Insert(*db_, g));
  EXPECT_GT(g.ID, 0u);
  EXPECT_EQ(g.Kind, "plain");
  EXPECT_EQ(g.Level, 1);
  EXPECT_GE(g.CreatedAt, before);
  EXPECT_EQ(g.CreatedAt, g.UpdatedAt);

  auto got = orm::First<Gadget>(*db_, orm::Query().Eq("id", g.ID));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Name, "alpha");
  EXPECT_EQ(got->Secret, "s3cret");
  EXPECT_EQ(got->Kind, "plain");
  EXPECT_EQ(got->Level, 1);
  EXPECT_TRUE(got->Active);
  EXPECT_DOUBLE_EQ(got->Ratio, 2.5);
  EXPECT_EQ(got->Note, g.Note);
  EXPECT_EQ(got->Group, "未分组");
  ASSERT_TRUE(got->SeenAt.has_value());
  EXPECT_EQ(*got->SeenAt, *g.SeenAt);
  // MySQL keeps milliseconds.
  EXPECT_LT(std::chrono::abs(got->CreatedAt - g.CreatedAt), 1ms);
  ASSERT_TRUE(got->Tags.has_value());
  EXPECT_EQ(*got->Tags, (std::vector<std::string>{"a", "b"}));

  Gadget bare = Make("bare");
  bare.Kind = "special";
  bare.Level = 7;
  Gadget big = Make("big");
  big.Level = -9007199254740993;  // beyond 32 and 53 bits
  ASSERT_TRUE(orm::Insert(*db_, big));
  auto big_back = orm::First<Gadget>(*db_, orm::Query().Eq("name", "big"));
  ASSERT_TRUE(big_back);
  EXPECT_EQ(big_back->Level, -9007199254740993);
  ASSERT_TRUE(orm::Insert(*db_, bare));
  auto b = orm::First<Gadget>(*db_, orm::Query().Eq("name", "bare"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->Kind, "special");  // a set member beats the default
  EXPECT_EQ(b->Level, 7);
  EXPECT_FALSE(b->SeenAt.has_value());
  EXPECT_FALSE(b->Tags.has_value());
  auto null_tags = db_->Raw("SELECT COUNT(*) FROM `gadgets` WHERE `tags` IS NULL AND `seen_at` IS NULL");
  ASSERT_TRUE(null_tags);
  EXPECT_EQ(null_tags->rows[0][0].AsInt(), 2);
}

TEST_P(OrmTest, InsertManyChunksAssignsIdsAndRollsBackAsOne) {
  std::vector<Gadget> many;
  many.reserve(2500);
  for (int i = 0; i < 2500; ++i) many.push_back(Make("g" + std::to_string(i)));
  ASSERT_TRUE(orm::InsertMany(*db_, many));
  auto n = orm::Count<Gadget>(*db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2500);
  for (size_t i = 1; i < many.size(); ++i) ASSERT_EQ(many[i].ID, many[i - 1].ID + 1);
  auto last = orm::First<Gadget>(*db_, orm::Query().Eq("id", many.back().ID));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Name, "g2499");

  // A duplicate deep in the batch fails the whole batch.
  std::vector<Gadget> bad;
  bad.reserve(1501);
  for (int i = 0; i < 1500; ++i) bad.push_back(Make("new" + std::to_string(i)));
  bad.push_back(Make("g7"));
  EXPECT_FALSE(orm::InsertMany(*db_, bad));
  n = orm::Count<Gadget>(*db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2500);
}

TEST_P(OrmTest, UniqueIndexRefusesDuplicateAndUpsertUpdatesInPlace) {
  Gadget a = Make("dup");
  a.Level = 3;
  ASSERT_TRUE(orm::Insert(*db_, a));
  Gadget again = Make("dup");
  EXPECT_FALSE(orm::Insert(*db_, again));

  Gadget up = Make("dup");
  up.Level = 9;
  up.Note = "updated";
  ASSERT_TRUE(orm::Upsert(*db_, up, {"name"}));
  auto rows = orm::Find<Gadget>(*db_, orm::Query().Eq("name", "dup"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].ID, a.ID);
  EXPECT_EQ((*rows)[0].Level, 9);
  EXPECT_EQ((*rows)[0].Note, "updated");
  EXPECT_LT(std::chrono::abs((*rows)[0].CreatedAt - a.CreatedAt), 1ms);  // creation time kept

  // Only the named columns change.
  Gadget partial = Make("dup");
  partial.Level = 11;
  partial.Note = "ignored";
  ASSERT_TRUE(orm::Upsert(*db_, partial, {"name"}, {"level"}));
  auto p = orm::First<Gadget>(*db_, orm::Query().Eq("name", "dup"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Level, 11);
  EXPECT_EQ(p->Note, "updated");

  ASSERT_TRUE(orm::Migrate<Setting>(*db_));
  std::vector<Setting> batch;
  batch.reserve(301);
  for (int i = 0; i < 300; ++i) batch.push_back({"k" + std::to_string(i), "v1", 0});
  ASSERT_TRUE(orm::UpsertMany(*db_, batch, {"key"}));
  for (auto& s : batch) s.Value = "v2";
  batch.push_back({"extra", "v2", 0});
  ASSERT_TRUE(orm::UpsertMany(*db_, batch, {"key"}));
  auto total = orm::Count<Setting>(*db_);
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 301);
  auto v1 = orm::Count<Setting>(*db_, orm::Query().Eq("value", "v1"));
  ASSERT_TRUE(v1);
  EXPECT_EQ(*v1, 0);
}

// One insert shape run again and again keeps its statement prepared: a failed run, a dropped and re-created
// table and different values must all come through as if each insert were prepared afresh.
TEST_P(OrmTest, RepeatedInsertsSurviveAFailureAndATableMadeAgain) {
  auto names = [&] {
    std::vector<std::string> out;
    auto all = orm::Find<Gadget>(*db_, orm::Query().Order("`id`"));
    EXPECT_TRUE(all) << all.error().message();
    if (all) {
      for (const auto& g : *all) out.push_back(g.Name + "/" + std::to_string(g.Level) + "/" + g.Note);
    }
    return out;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    Gadget a = Make("a");
    a.Level = 5;
    a.Note = "first";
    ASSERT_TRUE(orm::Insert(*db_, a));
    Gadget dup = Make("a");
    EXPECT_FALSE(orm::Insert(*db_, dup));
    Gadget b = Make("b");
    ASSERT_TRUE(orm::Insert(*db_, b)) << "an insert after a failed one";
    EXPECT_GT(b.ID, a.ID);
    EXPECT_EQ(names(), (std::vector<std::string>{"a/5/first", "b/1/"}));
    ASSERT_TRUE(orm::DropTable(*db_, "gadgets"));
    ASSERT_TRUE(orm::Migrate<Gadget>(*db_));
  }
}

// Rows written together in one multi-row statement read back exactly as they were: texts the statement's quoting
// must survive, reals to the last bit, integers beyond 53 bits, NULLs beside values.
TEST_P(OrmTest, ManyRowsWrittenTogetherReadBackExactly) {
  struct Case {
    std::string name, note;
    double ratio;
    int64_t level;
    bool tagged;
  };
  const std::vector<Case> cases = {
      {"quotes", "it's \"quoted\" '' \\' \\\\", 0.1, 1, true},
      {"backslash-end", "ends with a backslash \\", 1.0 / 3, -1, false},
      {"escapes", "\\n \\0 \\Z %_ \r\n\t\x1a", 1e300, INT64_MAX, true},
      {"utf-8", "守方 ①② 😀 e\xcc\x81", -2.5e-300, INT64_MIN, false},
      {"statement-like", "'); DROP TABLE `gadgets`; -- ?", 123456789.123456789, -9007199254740993, true},
      {"long", std::string(70000, 'x') + "'", 5e-324, 0, false},
      {"empty", "", 0, 9007199254740993, true},
  };
  std::vector<Gadget> rows;
  for (const auto& c : cases) {
    Gadget g = Make(c.name);
    g.Secret = c.note;
    g.Note = c.note.size() <= 150 ? c.note : "";  // an indexed column, bounded on MySQL
    g.Ratio = c.ratio;
    g.Level = c.level;
    if (c.tagged) g.Tags = std::vector<std::string>{c.note, "'"};
    rows.push_back(g);
  }
  auto st = orm::InsertMany(*db_, rows);
  ASSERT_TRUE(st) << st.error().message();
  auto back = orm::Find<Gadget>(*db_, orm::Query().Order("`id`"));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    const Gadget& g = (*back)[i];
    EXPECT_EQ(g.Name, cases[i].name);
    EXPECT_EQ(g.Secret, cases[i].note);
    EXPECT_EQ(g.Note, cases[i].note.size() <= 150 ? cases[i].note : "");
    EXPECT_EQ(g.Ratio, cases[i].ratio);
    EXPECT_EQ(g.Level, cases[i].level == 0 ? 1 : cases[i].level);  // 0 takes the column's default
    EXPECT_EQ(g.Tags.has_value(), cases[i].tagged);
    if (g.Tags && cases[i].tagged) {
      EXPECT_EQ(*g.Tags, (std::vector<std::string>{cases[i].note, "'"}));
    }
    EXPECT_FALSE(g.SeenAt.has_value());
  }
}

// A server whose sql_mode takes backslashes as plain characters: text written into a statement is still quoted
// for it, so a quote in the text never ends the literal.
TEST_P(OrmTest, TextWrittenTogetherStaysWholeWithoutBackslashEscapes) {
  if (!IsMySQL()) GTEST_SKIP() << "a MySQL sql_mode";
  sql::OpenOptions opts;
  opts.session_init = {"SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_BACKSLASH_ESCAPES')"};
  opts.on_init_error = [](std::string_view, const common::Error& err) { ADD_FAILURE() << err.message(); };
  auto plain = sql::DB::OpenMySQL(testdb::MySQLRoot(schema_), opts);
  ASSERT_TRUE(plain) << plain.error().message();
  const std::vector<std::string> notes = {"it's", "\\'", "ends with \\", "'); DROP TABLE `gadgets`; -- ?",
                                          "\\'), ('x"};
  std::vector<Gadget> rows;
  for (size_t i = 0; i < notes.size(); ++i) {
    Gadget g = Make("n" + std::to_string(i));
    g.Note = notes[i];
    rows.push_back(g);
  }
  auto st = orm::InsertMany(**plain, rows);
  ASSERT_TRUE(st) << st.error().message();
  auto back = orm::Find<Gadget>(*db_, orm::Query().Order("`id`"));
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), notes.size());
  for (size_t i = 0; i < notes.size(); ++i) EXPECT_EQ((*back)[i].Note, notes[i]);
  (*plain)->Close();
}

// Handles opened one after another, each closed before the next, reuse the memory of the sessions freed before:
// each insert runs on a statement of its own handle's session, never on one kept for a session already freed.
TEST(OrmStatements, HandlesOpenedAfterOthersClosedInsertThroughTheirOwnStatements) {
  fixtures::TempDir dir;
  for (int i = 0; i < 16; ++i) {
    SCOPED_TRACE(i);
    auto db = sql::DB::OpenSQLite(dir.File("h" + std::to_string(i) + ".db"));
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE(orm::Migrate<Gadget>(**db));
    Gadget g;
    g.Name = "n" + std::to_string(i);
    ASSERT_TRUE(orm::Insert(**db, g));
    auto all = orm::Find<Gadget>(**db);
    ASSERT_TRUE(all) << all.error().message();
    ASSERT_EQ(all->size(), 1u);
    EXPECT_EQ((*all)[0].Name, g.Name);
    (*db)->Close();
  }
}

// Two descriptors of one table with other columns insert in turn: each insert names its own columns, and the
// columns the older one lacks take their defaults.
TEST_P(OrmTest, DescriptorsOfOneTableWithOtherColumnsInsertTheirOwnColumns) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    const std::string n = std::to_string(round);
    GadgetV1 old{0, "old" + n};
    ASSERT_TRUE(orm::Insert(*db_, old));
    Gadget g = Make("new" + n);
    g.Kind = "rare";
    g.Level = 7;
    ASSERT_TRUE(orm::Insert(*db_, g));
    EXPECT_GT(g.ID, old.ID);
  }
  auto all = orm::Find<Gadget>(*db_, orm::Query().Order("`id`"));
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> got;
  for (const auto& g : *all) got.push_back(g.Name + "/" + g.Kind + "/" + std::to_string(g.Level));
  EXPECT_EQ(got, (std::vector<std::string>{"old0/plain/1", "new0/rare/7", "old1/plain/1", "new1/rare/7"}));
}

TEST_P(OrmTest, SaveUpdateAndDeleteByCondition) {
  Gadget g = Make("one");
  ASSERT_TRUE(orm::Insert(*db_, g));
  auto created = g.UpdatedAt;
  std::this_thread::sleep_for(5ms);
  g.Level = 42;
  ASSERT_TRUE(orm::Save(*db_, g));
  EXPECT_GT(g.UpdatedAt, created);
  auto got = orm::First<Gadget>(*db_, orm::Query().Eq("id", g.ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Level, 42);
  // Saving unchanged values is not "missing" (MySQL reports no changed rows).
  ASSERT_TRUE(orm::Save(*db_, *got));

  Gadget ghost = Make("ghost");
  ghost.ID = 999999;
  auto missing = orm::Save(*db_, ghost);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(orm::IsNotFound(missing.error()));

  auto changed = orm::Update<Gadget>(*db_, orm::Query().Eq("name", "one"), {{"level", 5}, {"group", "g1"}});
  ASSERT_TRUE(changed) << changed.error().message();
  EXPECT_EQ(*changed, 1);
  got = orm::First<Gadget>(*db_, orm::Query().Eq("id", g.ID));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Level, 5);
  EXPECT_EQ(got->Group, "g1");
  EXPECT_GE(got->UpdatedAt, g.UpdatedAt - 1ms);

  EXPECT_FALSE(orm::Update<Gadget>(*db_, orm::Query(), {{"level", 1}}));
  EXPECT_FALSE(orm::Delete<Gadget>(*db_, orm::Query()));
  EXPECT_FALSE(orm::Update<Gadget>(*db_, orm::Query().Eq("id", 1), {{"no_such", 1}}));

  Gadget two = Make("two");
  ASSERT_TRUE(orm::Insert(*db_, two));
  auto none = orm::Delete<Gadget>(*db_, orm::Query().In("id", {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  auto del = orm::Delete<Gadget>(*db_, orm::Query().In("id", {g.ID, two.ID, 123456}));
  ASSERT_TRUE(del);
  EXPECT_EQ(*del, 2);
}

// A chunked delete counts what one delete would, whatever the windows: at their edges, across gaps in the
// keys, with a condition that skips rows, and with rows added between windows.
TEST_P(OrmTest, ChunkedDeleteCountsEveryWindow) {
  struct Case {
    std::string name;
    int rows;  // levels 1..rows
    int64_t window;
    std::string where;  // on `level`
    int gap_every;      // every n-th row deleted beforehand (0: none)
    int added;          // matching rows added, one after each window
    int64_t deleted;
    int windows;  // windows with another after them
  };
  const std::vector<Case> cases = {
      {"Empty", 0, 3, "1=1", 0, 0, 0, 0},
      {"OneRow", 1, 3, "1=1", 0, 0, 1, 0},
      {"ExactlyOneWindow", 5, 5, "1=1", 0, 0, 5, 1},
      {"OneOverAWindow", 6, 5, "1=1", 0, 0, 6, 1},
      {"WindowOfOne", 4, 1, "1=1", 0, 0, 4, 4},
      {"OddLevels", 10, 3, "`level` % 2 = 1", 0, 0, 5, 3},
      {"NoneMatch", 10, 4, "`level` > 100", 0, 0, 0, 2},
      {"GapsInTheKeys", 12, 2, "`level` > 3", 3, 0, 6, 4},
      {"RowsAddedMeanwhile", 4, 2, "1=1", 0, 3, 7, 3},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(db_->Exec("DELETE FROM `gadgets`"));
    std::vector<Gadget> rows;
    for (int i = 1; i <= tc.rows; ++i) {
      rows.push_back(Make(tc.name + std::to_string(i)));
      rows.back().Level = i;
    }
    ASSERT_TRUE(orm::InsertMany(*db_, rows));
    int64_t survivors = 0;
    for (const auto& g : rows) {
      if (tc.gap_every && g.Level % tc.gap_every == 0) {
        ASSERT_TRUE(orm::Delete<Gadget>(*db_, orm::Query().Eq("id", g.ID)));
      }
    }
    int windows = 0, added = 0;
    orm::ChunkedDelete how{.window = tc.window, .between = [&](std::chrono::nanoseconds) {
                             ++windows;
                             if (added == tc.added) return;
                             Gadget g = Make(tc.name + "-added" + std::to_string(++added));
                             ASSERT_TRUE(orm::Insert(*db_, g));
                           }};
    auto n = orm::DeleteChunked<Gadget>(*db_, orm::Query().Where(tc.where), how);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, tc.deleted);
    EXPECT_EQ(windows, tc.windows);
    EXPECT_EQ(added, tc.added);
    auto left = orm::Count<Gadget>(*db_, orm::Query().Where(tc.where));
    ASSERT_TRUE(left);
    EXPECT_EQ(*left, 0);
    survivors = *orm::Count<Gadget>(*db_);
    EXPECT_EQ(survivors, tc.rows + tc.added - tc.deleted - (tc.gap_every ? tc.rows / tc.gap_every : 0));
  }
  // Refused, as a plain delete is, without a condition; and without a window.
  EXPECT_FALSE(orm::DeleteChunked<Gadget>(*db_, orm::Query()));
  EXPECT_FALSE(orm::DeleteChunked<Gadget>(*db_, orm::Query().Where("1=1"), {.window = 0}));
  EXPECT_FALSE(orm::DeleteChunked<Setting>(*db_, orm::Query().Where("1=1")));
}

TEST_P(OrmTest, FindPagesAndFirstReportsRecordNotFound) {
  std::vector<Gadget> gs;
  for (int i = 0; i < 30; ++i) {
    gs.push_back(Make("p" + std::to_string(i)));
    gs.back().Level = i;
  }
  ASSERT_TRUE(orm::InsertMany(*db_, gs));
  auto page =
      orm::Find<Gadget>(*db_, orm::Query().Where("`level` >= ?", {10}).Order("`level` DESC").Limit(5).Offset(5));
  ASSERT_TRUE(page);
  ASSERT_EQ(page->size(), 5u);
  EXPECT_EQ((*page)[0].Level, 24);
  auto tail = orm::Find<Gadget>(*db_, orm::Query().Order("`level`").Offset(28));
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 2u);

  auto nf = orm::First<Gadget>(*db_, orm::Query().Eq("name", "nobody"));
  ASSERT_FALSE(nf);
  EXPECT_TRUE(orm::IsNotFound(nf.error()));
  EXPECT_EQ(nf.error().message(), "record not found");

  // Outside values never reshape the statement.
  auto evil = orm::Find<Gadget>(*db_, orm::Query().Eq("name", "x' OR '1'='1"));
  ASSERT_TRUE(evil);
  EXPECT_TRUE(evil->empty());
}

// A column left out is not named in the statement: the rows read even where the table no longer has it.
TEST_P(OrmTest, FindLeavesOutOmittedColumns) {
  Gadget g = Make("wide");
  g.Note = std::string(150, 'n');
  g.Tags = std::vector<std::string>{"a", "b"};
  g.Level = 7;
  ASSERT_TRUE(orm::Insert(*db_, g));

  auto read = orm::FindWithout<Gadget>(*db_, orm::Query().Eq("name", "wide"), {"note", "tags"});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  const Gadget* slim = &read->front();
  EXPECT_EQ(slim->ID, g.ID);
  EXPECT_EQ(slim->Level, 7);
  EXPECT_EQ(slim->Note, "");
  EXPECT_FALSE(slim->Tags.has_value());

  ASSERT_TRUE(db_->Exec("ALTER TABLE `gadgets` DROP COLUMN `tags`"));
  EXPECT_FALSE(orm::Find<Gadget>(*db_));
  auto without = orm::FindWithout<Gadget>(*db_, {}, {"tags"});
  ASSERT_TRUE(without) << without.error().message();
  ASSERT_EQ(without->size(), 1u);
  EXPECT_EQ((*without)[0].Note, g.Note);

  auto unknown = orm::FindWithout<Gadget>(*db_, {}, {"no_such"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("no_such"), std::string::npos);
}

TEST_P(OrmTest, JSONUsesKeysHidesColumnsAndWritesTimes) {
  Gadget g = Make("json");
  g.Secret = "hidden";
  g.Note = "n";
  g.CreatedAt = DateTime(std::chrono::seconds(1700000000)) + 500ms;
  ordered_json j = orm::ToJSON(g);
  EXPECT_FALSE(j.contains("secret"));
  EXPECT_EQ(j["remark"], "n");
  EXPECT_FALSE(j.contains("note"));
  EXPECT_TRUE(j["seen_at"].is_null());
  EXPECT_TRUE(j["tags"].is_null());
  EXPECT_EQ(j["created_at"], "2023-11-15T06:13:20.5+08:00");
  EXPECT_EQ(j["active"], false);
  EXPECT_EQ(j.begin().key(), "id");
  g.Tags = std::vector<std::string>{"x"};
  EXPECT_EQ(orm::ToJSON(g)["tags"], ordered_json::array({"x"}));
  auto list = orm::ToJSON(std::vector<Gadget>{g, g});
  ASSERT_TRUE(list.is_array());
  EXPECT_EQ(list.size(), 2u);
}

// Two columns under one JSON key: the later one's value takes the earlier one's place.
struct Twin {
  int64_t ID = 0;
  std::string First;
  std::string Second;
  int64_t Tail = 0;

  static const orm::Table& Descriptor() {
    static const orm::Table t("twins", {
                                           orm::Field(&Twin::ID, "id").PrimaryKey(),
                                           orm::Field(&Twin::First, "first").JSON("name"),
                                           orm::Field(&Twin::Second, "second").JSON("name"),
                                           orm::Field(&Twin::Tail, "tail"),
                                       });
    return t;
  }
};

TEST(RecordJSON, TextWriterWritesTheBytesOfTheValueWriter) {
  const auto at = DateTime(std::chrono::seconds(1700000000));
  std::vector<std::pair<const char*, std::function<void(Gadget&)>>> cases = {
      {"plain", [](Gadget&) {}},
      {"largest id", [](Gadget& g) { g.ID = UINT64_MAX; }},
      {"negative level, fraction", [](Gadget& g) { g.Level = INT64_MIN; g.Ratio = -0.1; }},
      {"large and odd floats", [](Gadget& g) { g.Ratio = 1e300; }},
      {"not a number", [](Gadget& g) { g.Ratio = std::nan(""); }},
      {"html and line separators", [](Gadget& g) { g.Note = "<a href=\"x\">&\u2028\u2029\n\t\x01</a>"; }},
      {"invalid utf-8", [](Gadget& g) { g.Name = "ab\xff\xc3"; g.Group = "\xe2\x80"; }},
      {"empty texts", [](Gadget& g) { g.Name.clear(); g.Kind.clear(); g.Note.clear(); }},
      {"times set", [at](Gadget& g) { g.SeenAt = at + 123456us; g.CreatedAt = at; g.UpdatedAt = at + 1ns; }},
      {"time before the epoch", [](Gadget& g) { g.CreatedAt = DateTime(std::chrono::seconds(-86401)); }},
      {"tags", [](Gadget& g) { g.Tags = std::vector<std::string>{"x", "<y>", ""}; }},
      {"empty tags", [](Gadget& g) { g.Tags = std::vector<std::string>{}; }},
      {"active", [](Gadget& g) { g.Active = true; }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    Gadget g;
    g.ID = 7;
    g.Name = "名字";
    g.Secret = "hidden";
    g.Kind = "plain";
    g.Level = 3;
    g.Ratio = 0.5;
    g.Note = "note";
    g.Group = "组1";
    change(g);
    std::string text = "[";  // appended after what is there
    orm::AppendRecordJSON(Gadget::Descriptor(), &g, text);
    EXPECT_EQ(text, "[" + common::EncodeJSON(orm::ToJSON(g)));
  }
  const Twin twin{1, "first", "second", 9};
  EXPECT_EQ(common::EncodeJSON(orm::ToJSON(twin)), R"({"id":1,"name":"second","tail":9})");
  std::string text;
  orm::AppendRecordJSON(Twin::Descriptor(), &twin, text);
  EXPECT_EQ(text, R"({"id":1,"name":"second","tail":9})");
}

TEST_P(OrmTest, TransactionCommitsOrRollsBack) {
  auto st = db_->Transaction([&](sql::Executor& tx) -> common::Status {
    Gadget a = Make("tx1");
    if (auto r = orm::Insert(tx, a); !r) return r;
    return common::Fail("changed my mind");
  });
  EXPECT_FALSE(st);
  auto n = orm::Count<Gadget>(*db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);

  st = db_->Transaction([&](sql::Executor& tx) -> common::Status {
    Gadget a = Make("tx2");
    Gadget b = Make("tx3");
    if (auto r = orm::Insert(tx, a); !r) return r;
    return orm::Insert(tx, b);
  });
  ASSERT_TRUE(st) << st.error().message();
  n = orm::Count<Gadget>(*db_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
}

// A refused write names the fault in the driver's words, without the statement or the values bound to it: those
// may be megabytes of a user's data, and the text ends up in replies and the log.
TEST_P(OrmTest, FailuresLeaveOutTheStatementAndItsValues) {
  const std::string big(1 << 20, 'v');
  Gadget first = Make("dup");
  first.Group = big;
  ASSERT_TRUE(orm::Insert(*db_, first));
  struct Case {
    std::string name;
    std::function<common::Status()> run;
  };
  const auto insert_again = [&](sql::Executor& ex) {
    Gadget again = Make("dup");
    again.Group = big;
    return orm::Insert(ex, again);
  };
  const std::vector<Case> cases = {
      {"record", [&] { return insert_again(*db_); }},
      {"record in a transaction", [&] { return db_->Transaction(insert_again); }},
      {"statement",
       [&]() -> common::Status {
         auto n = db_->Exec("INSERT INTO `gadgets` (`name`, `group`) VALUES (?, ?)", {"dup", big});
         return n ? common::Ok() : common::Fail(n.error());
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const common::Status st = tc.run();
    ASSERT_FALSE(st);
    const std::string& m = st.error().message();
    EXPECT_LT(m.size(), 1024u) << m.substr(0, 300);
    EXPECT_EQ(m.find("vvvvvvvv"), std::string::npos) << m.substr(0, 300);
    EXPECT_EQ(m.find("INSERT"), std::string::npos) << m.substr(0, 300);
    if (IsMySQL()) {
      EXPECT_TRUE(m.starts_with("Error 1062: ")) << m;
    } else {
      EXPECT_NE(m.find("UNIQUE constraint failed"), std::string::npos) << m;
    }
  }
}

TEST_P(OrmTest, RawBindsParametersAndKeepsTypes) {
  auto ins = db_->Exec("INSERT INTO `gadgets` (`name`, `level`, `ratio`, `note`) VALUES (?, ?, ?, ?)",
                       {"raw", int64_t{9007199254740993}, 0.25, nullptr});
  ASSERT_TRUE(ins) << ins.error().message();
  EXPECT_EQ(*ins, 1);
  auto rows = db_->Raw("SELECT `name`, `level`, `ratio`, `note`, ? AS q FROM `gadgets` WHERE `name` = ?",
                       {"it's ? a :colon", "raw"});
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->columns[1], "level");
  const auto& r = rows->rows[0];
  EXPECT_EQ(r[0], Value("raw"));
  EXPECT_EQ(r[1].AsInt(), 9007199254740993);
  EXPECT_DOUBLE_EQ(r[2].AsDouble(), 0.25);
  EXPECT_TRUE(r[3].IsNull());
  EXPECT_EQ(r[4].AsText(), "it's ? a :colon");
  EXPECT_FALSE(db_->Exec("INSERT INTO `nowhere` VALUES (1)"));
}

TEST_P(OrmTest, ClosedHandleRefusesWorkAndClosingUnderLoadIsSafe) {
  auto other = Reopen();
  ASSERT_TRUE(other);
  std::atomic<int> ok{0}, failed{0};
  std::vector<std::thread> workers;
  workers.reserve(4);
  // Each worker writes until the handle refuses it.
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0;; ++i) {
        Gadget g;
        g.Name = "w" + std::to_string(w) + "_" + std::to_string(i);
        if (!orm::Insert(*other, g)) {
          ++failed;
          return;
        }
        ++ok;
      }
    });
  }
  for (int i = 0; i < 500 && ok < 8; ++i) std::this_thread::sleep_for(10ms);
  other->Close();
  for (auto& t : workers) t.join();
  EXPECT_GE(ok.load(), 8);
  EXPECT_EQ(failed.load(), 4);
  EXPECT_TRUE(other->IsClosed());
  auto after = other->Raw("SELECT 1");
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "database is closed");
  EXPECT_FALSE(sql::pingGormDB(other));
  EXPECT_TRUE(sql::pingGormDB(db_));
}

INSTANTIATE_TEST_SUITE_P(Backends, OrmTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

TEST(OrmNames, DefaultTableNamesFollowSnakeCaseAndEnglishPlurals) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"SSOIdentity", "sso_identities"},
               {"SSODeviceState", "sso_device_states"},
               {"Report", "reports"},
               {"Box", "boxes"},
               {"Day", "days"},
               {"Match", "matches"}};
  for (const auto& c : cases) EXPECT_EQ(orm::DefaultTableName(c.in), c.want) << c.in;
  EXPECT_EQ(orm::SnakeCase("LastLoginIP"), "last_login_ip");
  EXPECT_EQ(orm::SnakeCase("IDTokenEncrypted"), "id_token_encrypted");
  EXPECT_EQ(orm::SnakeCase("DatabaseID"), "database_id");
}

TEST(OrmDateTime, StoredTextRoundTripsOnBothDialects) {
  DateTime t = DateTime(std::chrono::seconds(1700000000)) + 250000us;
  EXPECT_EQ(orm::DateTimeText(sql::Dialect::kSQLite, t), "2023-11-15 06:13:20.25+08:00");
  EXPECT_EQ(orm::DateTimeText(sql::Dialect::kMySQL, t), "2023-11-15 06:13:20.25");
  for (auto d : {sql::Dialect::kSQLite, sql::Dialect::kMySQL}) {
    auto back = orm::ParseDateTimeText(orm::DateTimeText(d, t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
  auto utc = orm::ParseDateTimeText("2023-11-14T22:13:20Z");
  ASSERT_TRUE(utc);
  EXPECT_EQ(*utc, DateTime(std::chrono::seconds(1700000000)));
  EXPECT_FALSE(orm::ParseDateTimeText("yesterday"));
}

}  // namespace
