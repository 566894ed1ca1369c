// Selects read the same records through sqlite3 itself as through SOCI, whatever type a cell holds.
#include "sql/orm/select_rows.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>

#include "fixtures/db_backends.h"
#include "sql/orm/orm.h"

namespace {
using sql::DateTime;
using sql::Value;
namespace orm = sql::orm;
using namespace std::chrono_literals;

// Strict on purpose: a cell that is no list of texts makes the setter throw, and so the select fail.
struct ListCodec {
  static std::optional<std::string> Encode(const std::optional<std::vector<std::string>>& v) {
    if (!v) return std::nullopt;
    return nlohmann::json(*v).dump();
  }
  static void Decode(const std::string& text, std::optional<std::vector<std::string>>& v) {
    v.reset();
    if (!text.empty()) v = nlohmann::json::parse(text).get<std::vector<std::string>>();
  }
  static void ToJSON(const std::optional<std::vector<std::string>>& v, nlohmann::ordered_json& out) {
    out = v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
  }
  static bool Empty(const std::optional<std::vector<std::string>>& v) { return !v; }
};

// One member of every column type.
struct Cells {
  int64_t ID = 0;
  int64_t I = 0;
  uint64_t U = 0;
  bool B = false;
  double R = 0;
  std::string T;
  DateTime DT{};
  std::optional<DateTime> ODT;
  std::optional<std::vector<std::string>> J;

  bool operator==(const Cells&) const = default;

  static const orm::Table& Descriptor() {
    static const orm::Table t("cells", {
                                           orm::Field(&Cells::ID, "id").PrimaryKey(),
                                           orm::Field(&Cells::I, "i"),
                                           orm::Field(&Cells::U, "u"),
                                           orm::Field(&Cells::B, "b"),
                                           orm::Field(&Cells::R, "r"),
                                           orm::Field(&Cells::T, "t"),
                                           orm::Field(&Cells::DT, "dt"),
                                           orm::Field(&Cells::ODT, "odt"),
                                           orm::JSONField<ListCodec>(&Cells::J, "j"),
                                       });
    return t;
  }
};

void PrintTo(const Cells& c, std::ostream* os) {
  auto micros = [](DateTime t) { return orm::detail::ToMicros(t); };
  *os << "{i=" << c.I << " u=" << c.U << " b=" << c.B << " r=" << c.R << " t=\"" << c.T << "\" dt=" << micros(c.DT)
      << " odt=" << (c.ODT ? std::to_string(micros(*c.ODT)) : "none")
      << " j=" << (c.J ? nlohmann::json(*c.J).dump() : "none") << "}";
}

DateTime At(int64_t unix_seconds, std::chrono::microseconds frac = 0us) {
  return DateTime(std::chrono::seconds(unix_seconds)) + frac;
}

// Reads the record of one id by each path: the public select, SOCI's rows and sqlite3's rows.
struct Reads {
  common::Result<Cells> public_path;
  common::Result<Cells> soci;
  common::Result<Cells> sqlite;  // only on SQLite
};

using RowReader = common::Status (*)(soci::session&, const std::string&, const std::vector<Value>&,
                                     const std::vector<const orm::Column*>&, const std::function<void*()>&);

common::Result<Cells> ReadBy(sql::Executor& ex, RowReader reader, int64_t id) {
  std::vector<const orm::Column*> columns;
  std::string names;
  for (const auto& c : Cells::Descriptor().columns()) {
    columns.push_back(&c);
    names += (names.empty() ? "" : ", ") + sql::QuoteIdent(c.name);
  }
  const std::string sql =
      "SELECT " + names + " FROM " + sql::QuoteIdent("cells") + " WHERE " + sql::QuoteIdent("id") + " = ?";
  std::vector<Cells> got;
  auto st = ex.WithSession([&](soci::session& s) {
    return reader(s, sql, {Value(id)}, columns, [&got]() -> void* { return &got.emplace_back(); });
  });
  if (!st) return common::Fail(st.error());
  if (got.size() != 1) return common::Fail("expected one row, got " + std::to_string(got.size()));
  return got[0];
}

Reads ReadAll(sql::Executor& ex, int64_t id) {
  Reads r{orm::First<Cells>(ex, orm::Query().Eq("id", id)), ReadBy(ex, orm::detail::SociSelectRows, id),
          common::Fail("not read")};
  if (ex.IsSQLite()) r.sqlite = ReadBy(ex, orm::detail::SQLiteSelectRows, id);
  return r;
}

class SelectRowsTest : public testdb::BackendTest {};

// Cells of the type their column declares, NULLs among them: the same records on both engines and both paths.
TEST_P(SelectRowsTest, TypedCellsAndNullsReadAlikeOnEveryPath) {
  ASSERT_TRUE(orm::Migrate<Cells>(*db_));
  auto made = [](void (*fill)(Cells&)) {
    Cells c;
    fill(c);
    return c;
  };
  std::vector<std::pair<std::string, Cells>> cases = {
      {"all null", Cells{}},
      {"plain values", made([](Cells& c) {
         c.I = -5;
         c.U = 7;
         c.B = true;
         c.R = 2.5;
         c.T = "引号 ' \" \\";
         c.DT = At(1700000000, 250ms);
         c.ODT = At(1700003600);
         c.J = std::vector<std::string>{"a", "b"};
       })},
      {"extremes", made([](Cells& c) {
         c.I = std::numeric_limits<int64_t>::min();
         c.U = uint64_t{1} << 62;
         c.R = -1e300;
         c.J = std::vector<std::string>{};
       })},
      {"beyond 53 bits", made([](Cells& c) {
         c.I = -9007199254740993;
         c.R = 0.1;
       })},
  };
  int64_t id = 0;
  for (auto& [name, want] : cases) {
    want.ID = ++id;
    if (name == "all null") {
      ASSERT_TRUE(db_->Exec("INSERT INTO " + sql::QuoteIdent("cells") + " (" + sql::QuoteIdent("id") + ") VALUES (?)",
                            {Value(want.ID)}));
    } else {
      Cells rec = want;
      ASSERT_TRUE(orm::Insert(*db_, rec)) << name;
    }
  }
  for (const auto& [name, want] : cases) {
    SCOPED_TRACE(name);
    Reads r = ReadAll(*db_, want.ID);
    ASSERT_TRUE(r.public_path) << r.public_path.error().message();
    EXPECT_EQ(*r.public_path, want);
    ASSERT_TRUE(r.soci) << r.soci.error().message();
    EXPECT_EQ(*r.soci, want);
    if (!IsMySQL()) {
      ASSERT_TRUE(r.sqlite) << r.sqlite.error().message();
      EXPECT_EQ(*r.sqlite, want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, SelectRowsTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

struct CellCase {
  const char* name;
  const char* column;
  const char* literal;   // SQL of the stored cell
  void (*want)(Cells&);  // the record as SOCI gives it, from an all-NULL row; null: the select fails
};

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// SQLite keeps whatever type a cell was given. SOCI reads a cell into a slot of its column's type with sqlite3's
// own conversions (sqlite3_column_int64, _double, _text): leading digits count, text without them is 0, reals
// saturate, numbers print as sqlite3 prints them. A date-time slot is text, so Unix seconds read as no time.
const CellCase kCellCases[] = {
    {"int holds text digits", "i", "'12'", [](Cells& c) { c.I = 12; }},
    {"int holds text of a real", "i", "'12.5'", [](Cells& c) { c.I = 12; }},
    {"int holds words", "i", "'abc'", [](Cells& c) { c.I = 0; }},
    {"int holds digits then words", "i", "'12abc'", [](Cells& c) { c.I = 12; }},
    {"int holds padded digits", "i", "' 12 '", [](Cells& c) { c.I = 12; }},
    {"int holds empty text", "i", "''", [](Cells& c) { c.I = 0; }},
    {"int holds an exponent as text", "i", "'1e3'", [](Cells& c) { c.I = 1; }},
    {"int holds hex text", "i", "'0x10'", [](Cells& c) { c.I = 0; }},
    {"int holds text past 64 bits", "i", "'9223372036854775808'", [](Cells& c) { c.I = kMax; }},
    {"int holds a real", "i", "12.9", [](Cells& c) { c.I = 12; }},
    {"int holds a negative real", "i", "-12.5", [](Cells& c) { c.I = -12; }},
    {"int holds a real past 64 bits", "i", "1e20", [](Cells& c) { c.I = kMax; }},
    {"int holds a blob", "i", "X'3132'", [](Cells& c) { c.I = 12; }},
    {"uint holds -1", "u", "-1", [](Cells& c) { c.U = std::numeric_limits<uint64_t>::max(); }},
    {"uint holds text past 63 bits", "u", "'18446744073709551615'", [](Cells& c) { c.U = uint64_t(kMax); }},
    {"bool holds 2", "b", "2", [](Cells& c) { c.B = true; }},
    {"bool holds text 1", "b", "'1'", [](Cells& c) { c.B = true; }},
    {"bool holds text true", "b", "'true'", [](Cells& c) { c.B = false; }},
    {"bool holds a half", "b", "0.5", [](Cells& c) { c.B = false; }},
    {"real holds an int", "r", "12", [](Cells& c) { c.R = 12; }},
    {"real holds text of a real", "r", "'12.5'", [](Cells& c) { c.R = 12.5; }},
    {"real holds a real then words", "r", "'12.5abc'", [](Cells& c) { c.R = 12.5; }},
    {"real holds words", "r", "'abc'", [](Cells& c) { c.R = 0; }},
    {"real holds hex text", "r", "'0x10'", [](Cells& c) { c.R = 0; }},
    {"real holds an exponent as text", "r", "'1e3'", [](Cells& c) { c.R = 1000; }},
    {"real holds int64 max", "r", "9223372036854775807", [](Cells& c) { c.R = 9223372036854775807.0; }},
    {"text holds an int", "t", "12", [](Cells& c) { c.T = "12"; }},
    {"text holds a real", "t", "12.5", [](Cells& c) { c.T = "12.5"; }},
    {"text holds a whole real", "t", "3.0", [](Cells& c) { c.T = "3.0"; }},
    {"text holds a real of 17 digits", "t", "0.30000000000000004", [](Cells& c) { c.T = "0.3"; }},
    {"text holds a large real", "t", "1e20", [](Cells& c) { c.T = "1.0e+20"; }},
    {"text holds a blob", "t", "X'6869'", [](Cells& c) { c.T = "hi"; }},
    {"text holds a NUL", "t", "'a' || char(0) || 'b'", [](Cells& c) { c.T = std::string("a\0b", 3); }},
    {"date-time holds text with an offset", "dt", "'2023-11-14 22:13:20+00:00'",
     [](Cells& c) { c.DT = At(1700000000); }},
    {"date-time holds text in UTC", "dt", "'2023-11-14T22:13:20.5Z'", [](Cells& c) { c.DT = At(1700000000, 500ms); }},
    {"date-time holds local text", "dt", "'2023-11-15 06:13:20'", [](Cells& c) { c.DT = At(1700000000); }},
    {"date-time holds Unix seconds", "dt", "1700000000", [](Cells& c) { c.DT = DateTime{}; }},
    {"date-time holds words", "dt", "'soon'", [](Cells& c) { c.DT = DateTime{}; }},
    {"optional date-time holds text", "odt", "'2023-11-15 06:13:20.25+08:00'",
     [](Cells& c) { c.ODT = At(1700000000, 250ms); }},
    {"optional date-time holds Unix seconds", "odt", "1700000000", [](Cells& c) { c.ODT.reset(); }},
    {"optional date-time holds a real", "odt", "1700000000.5", [](Cells& c) { c.ODT.reset(); }},
    {"JSON holds a list", "j", "'[\"x\",\"y\"]'",
     [](Cells& c) {
       c.J = std::vector<std::string>{"x", "y"};
     }},
    {"JSON holds empty text", "j", "''", [](Cells& c) { c.J.reset(); }},
    {"JSON holds words", "j", "'abc'", nullptr},
    {"JSON holds an int", "j", "5", nullptr},
};

TEST(SelectRowsSQLite, CellsOfAnotherTypeReadAsSOCIReadsThem) {
  fixtures::TempDir dir;
  auto db = sql::DB::OpenSQLite(dir.File("cells.db"));
  ASSERT_TRUE(db) << db.error().message();
  sql::Executor& ex = **db;
  // Columns without a declared type keep each cell as written.
  ASSERT_TRUE(ex.Exec("CREATE TABLE cells (id INTEGER PRIMARY KEY, i, u, b, r, t, dt, odt, j)"));
  int64_t id = 0;
  for (const auto& c : kCellCases) {
    ASSERT_TRUE(
        ex.Exec("INSERT INTO cells (id, " + std::string(c.column) + ") VALUES (?, " + c.literal + ")", {Value(++id)}))
        << c.name;
  }
  id = 0;
  for (const auto& c : kCellCases) {
    SCOPED_TRACE(c.name);
    Reads r = ReadAll(ex, ++id);
    if (!c.want) {
      EXPECT_FALSE(r.soci);
      EXPECT_FALSE(r.sqlite);
      EXPECT_FALSE(r.public_path);
      continue;
    }
    Cells want;
    want.ID = id;
    c.want(want);
    ASSERT_TRUE(r.soci) << r.soci.error().message();
    EXPECT_EQ(*r.soci, want);
    ASSERT_TRUE(r.sqlite) << r.sqlite.error().message();
    EXPECT_EQ(*r.sqlite, want);
    ASSERT_TRUE(r.public_path) << r.public_path.error().message();
    EXPECT_EQ(*r.public_path, want);
  }
}

// A select the engine refuses fails on both paths, and the native one with the engine's words.
TEST(SelectRowsSQLite, AMissingColumnFailsOnBothPaths) {
  fixtures::TempDir dir;
  auto db = sql::DB::OpenSQLite(dir.File("cells.db"));
  ASSERT_TRUE(db) << db.error().message();
  sql::Executor& ex = **db;
  ASSERT_TRUE(ex.Exec("CREATE TABLE cells (id INTEGER PRIMARY KEY, i, u, b, r, t, dt, odt)"));
  ASSERT_TRUE(ex.Exec("INSERT INTO cells (id) VALUES (1)"));
  Reads r = ReadAll(ex, 1);
  EXPECT_FALSE(r.soci);
  ASSERT_FALSE(r.sqlite);
  EXPECT_NE(r.sqlite.error().message().find("no such column"), std::string::npos) << r.sqlite.error().message();
  EXPECT_FALSE(r.public_path);
}

// Selects are kept prepared on their session between uses. One that stops part way (a cell its setter refuses)
// still ends its read, so that another connection can write the file at once, and the next read by the same text
// starts afresh with its own values.
TEST(SelectRowsSQLite, AReadThatStopsPartWayLeavesTheFileFreeToWrite) {
  fixtures::TempDir dir;
  const std::string path = dir.File("cells.db");
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
  std::unique_ptr<sqlite3, int (*)(sqlite3*)> closer(other, sqlite3_close);
  // A reader then holds the lock a writer must wait for (no WAL), and the writer does not wait.
  ASSERT_EQ(sqlite3_exec(other, "PRAGMA journal_mode = DELETE", nullptr, nullptr, nullptr), SQLITE_OK);
  sql::OpenOptions one;
  one.max_sessions = 1;
  auto db = sql::DB::OpenSQLite(path, one);
  ASSERT_TRUE(db) << db.error().message();
  sql::Executor& ex = **db;
  ASSERT_TRUE(ex.Exec("CREATE TABLE cells (id INTEGER PRIMARY KEY, i, u, b, r, t, dt, odt, j)"));
  ASSERT_TRUE(ex.Exec("INSERT INTO cells (id, j) VALUES (1, '[\"a\"]'), (2, 'abc'), (3, '[\"c\"]')"));
  const auto ids_over = [&](int64_t above) -> common::Result<std::vector<int64_t>> {
    auto rows = orm::Find<Cells>(ex, orm::Query().Where("`id` > ?", {Value(above)}).Order("`id`"));
    if (!rows) return common::Fail(rows.error());
    std::vector<int64_t> ids;
    for (const auto& c : *rows) ids.push_back(c.ID);
    return ids;
  };
  ASSERT_FALSE(ids_over(0)) << "the second row's list is no list";
  char* err = nullptr;
  const int rc = sqlite3_exec(other, "INSERT INTO cells (id) VALUES (9)", nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << (err ? err : "") << ": the stopped read still holds the file";
  sqlite3_free(err);
  auto later = ids_over(2);
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(*later, (std::vector<int64_t>{3, 9}));
}

}  // namespace
