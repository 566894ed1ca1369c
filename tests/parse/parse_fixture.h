#pragma once
// A game database of the backend under test with the captured-data tables, the capture switches
// reset around each test, and helpers for payloads, console output and refusing triggers.
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "database/battle_position_index.h"
#include "fixtures/db_backends.h"
#include "fixtures/frame_builder.h"
#include "global/global.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace parsetest {

// The payload as a type-3 frame carries it: the text through zlib's compress().
inline std::string Compressed(std::string_view text) {
  auto b = fixtures::Zlib(text);
  return std::string(b.begin(), b.end());
}

inline void ResetExVar() {
  global::ExVar.SetReport({});
  global::ExVar.NeedGetBattleData = false;
}

// Standard output while it lives, split into lines.
class ConsoleCapture {
 public:
  ConsoleCapture() { ::testing::internal::CaptureStdout(); }
  ~ConsoleCapture() {
    if (!done_) ::testing::internal::GetCapturedStdout();
  }
  std::vector<std::string> Lines() {
    if (!done_) {
      text_ = ::testing::internal::GetCapturedStdout();
      done_ = true;
    }
    std::vector<std::string> out;
    std::istringstream in(text_);
    for (std::string l; std::getline(in, l);) {
      if (!IsLoggerLine(l)) out.push_back(l);
    }
    return out;
  }
  bool Has(const std::string& line) {
    for (const auto& l : Lines()) {
      if (l == line) return true;
    }
    return false;
  }

 private:
  // The standard logger may write to stdout too; its lines start with "YYYY/MM/DD hh:mm:ss ".
  static bool IsLoggerLine(const std::string& l) {
    static const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
    return std::regex_search(l, kPrefix);
  }

  bool done_ = false;
  std::string text_;
};

class ParseTest : public testdb::BackendTest {
 protected:
  void SetUp() override {
    testdb::BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = sql::orm::MigrateAll<model::TeamUser, model::Report, model::BattleReport, model::MemberHistory,
                                   model::LandRecord, model::WuSnapshot>(*db_);
    ASSERT_TRUE(st) << st.error().message();
    auto indexed = database::EnsureBattlePositionIndex(*db_);
    ASSERT_TRUE(indexed) << indexed.error().message();
    ResetExVar();
  }
  void TearDown() override {
    ResetExVar();
    testdb::BackendTest::TearDown();
  }

  // A trigger that refuses the event (INSERT, UPDATE or DELETE) on the table when the condition on
  // NEW or OLD holds.
  void Refuse(const std::string& name, const std::string& event, const std::string& table, const std::string& cond) {
    std::string sql;
    if (IsMySQL()) {
      sql = "CREATE TRIGGER " + name + " BEFORE " + event + " ON `" + table + "` FOR EACH ROW BEGIN IF " + cond +
            " THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test'; END IF; END";
    } else {
      sql = "CREATE TRIGGER " + name + " BEFORE " + event + " ON `" + table + "` WHEN " + cond +
            " BEGIN SELECT RAISE(ABORT, 'refused by test'); END";
    }
    auto st = db_->Exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }

  template <class R>
  std::vector<R> All(const std::string& order = "") {
    sql::orm::Query q;
    if (!order.empty()) q.Order(order);
    auto rows = sql::orm::Find<R>(*db_, q);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? *rows : std::vector<R>{};
  }
};

}  // namespace parsetest
