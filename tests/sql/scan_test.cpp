#include "sql/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/db_backends.h"

namespace {

class ScanTextTest : public testdb::BackendTest {};

// Cells as text give what Raw's cells give through AsText, NULL told apart from empty text, over more rows than one
// block of a fetch; a statement of another width or one that fails is an error.
TEST_P(ScanTextTest, GivesRawsCellsAsText) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (id bigint, name text, score double)"));
  constexpr int kRows = 9000;
  ASSERT_TRUE(db_->Transaction([&](sql::Executor& tx) -> common::Status {
    for (int i = 1; i <= kRows; ++i) {
      const sql::Value name = i % 7 == 0   ? sql::Value()
                              : i % 5 == 0 ? sql::Value("")
                                           : sql::Value("名" + std::to_string(i));
      if (auto st = tx.Exec("INSERT INTO t VALUES (?, ?, ?)", {i, name, i / 4.0}); !st) return common::Fail(st.error());
    }
    return common::Ok();
  }));
  const std::string query = "SELECT id, name, score FROM t WHERE id > ? ORDER BY id";
  auto raw = db_->Raw(query, {10});
  ASSERT_TRUE(raw);
  std::vector<std::vector<std::string>> want, got;
  for (const auto& row : raw->rows) {
    auto& w = want.emplace_back();
    for (const auto& v : row) w.push_back(v.IsNull() ? "NULL" : "'" + v.AsText() + "'");
  }
  ASSERT_TRUE(sql::ScanText(*db_, query, {10}, 3, [&](std::span<const sql::TextCell> row) {
    auto& g = got.emplace_back();
    for (const auto& c : row) g.push_back(c.null ? "NULL" : "'" + std::string(c.text) + "'");
  }));
  EXPECT_EQ(got.size(), static_cast<size_t>(kRows - 10));
  EXPECT_EQ(got, want);

  int calls = 0;
  auto none = [&](std::span<const sql::TextCell>) { ++calls; };
  EXPECT_TRUE(sql::ScanText(*db_, "SELECT id, name, score FROM t WHERE id < 0", {}, 3, none));
  EXPECT_FALSE(sql::ScanText(*db_, "SELECT nothing FROM missing", {}, 1, none));
  EXPECT_FALSE(sql::ScanText(*db_, "SELECT id FROM t", {}, 3, none));
  EXPECT_EQ(calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Backends, ScanTextTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
