#pragma once
// A migrated game database on each backend, with the log of the test and payload builders.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sql/orm/orm.h"
#include "fixtures/db_backends.h"
#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"
#include "model/game_records.h"

namespace parsetest {

// The payload as the game sends it: plain text, or the text as a zlib stream.
inline std::string Payload(std::string_view text, bool compressed) {
  if (!compressed) return std::string(text);
  auto z = fixtures::Zlib(text);
  return std::string(z.begin(), z.end());
}

class GameDBTest : public testdb::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = MigrateTables();
    ASSERT_TRUE(st) << st.error().message();
    log_.Clear();
  }
  // The tables the parsers under test write.
  virtual common::Status MigrateTables() = 0;

  template <class R>
  std::vector<R> All(const std::string& order = "`id`") {
    auto rows = sql::orm::Find<R>(*db_, sql::orm::Query().Order(order));
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<R>{};
  }
  template <class R>
  int64_t Count() {
    auto n = sql::orm::Count<R>(*db_);
    EXPECT_TRUE(n) << n.error().message();
    return n ? *n : -1;
  }
  // Makes the next inserts of one key value fail inside the database, as a full disk or a lock would.
  void FailInsertsWhere(const std::string& table, const std::string& condition) {
    std::string sql =
        IsMySQL() ? "CREATE TRIGGER `refuse_" + table + "` BEFORE INSERT ON `" + table + "` FOR EACH ROW BEGIN IF " +
                        condition + " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END"
                  : "CREATE TRIGGER `refuse_" + table + "` BEFORE INSERT ON `" + table + "` FOR EACH ROW WHEN " +
                        condition + " BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
    auto st = db_->Exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  // Holds the database's writer on a job until the returned promise is set.
  std::promise<void> HoldWriter() {
    auto running = std::make_shared<std::promise<void>>();
    std::promise<void> go;
    auto started = running->get_future();
    db_->HandOff({.run =
                      [running, gate = go.get_future().share()](sql::Executor&) {
                        running->set_value();
                        gate.wait();
                        return common::Ok();
                      },
                  .done = nullptr});
    started.wait();
    return go;
  }
  // The rows of the table another connection sees: those committed.
  int64_t SeenElsewhere(const std::string& table) {
    auto other = Reopen();
    EXPECT_TRUE(other);
    if (!other) return -1;
    auto seen = other->Raw("SELECT COUNT(*) FROM `" + table + "`");
    EXPECT_TRUE(seen) << seen.error().message();
    return seen ? seen->rows[0][0].AsInt() : -1;
  }
  // Lines of the log that start with the prefix.
  std::vector<std::string> LinesStarting(std::string_view prefix) const {
    std::vector<std::string> out;
    for (auto& l : log_.Lines()) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  fixtures::LogCapture log_;
};

#define PARSE_BACKENDS(Suite)                                                                                     \
  INSTANTIATE_TEST_SUITE_P(Backends, Suite, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), \
                           testdb::BackendName)

}  // namespace parsetest
