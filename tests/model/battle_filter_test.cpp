#include "model/battle_filter.h"

#include <gtest/gtest.h>

#include <set>

#include "database/system_db.h"
#include "fixtures/temp_dir.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;

TEST(BattlefieldFilterTest, BuildsOneGroupedCondition) {
  struct Case {
    std::string wid, name;
    std::string where;
    std::vector<sql::Value> args;
  };
  const Case cases[] = {
      {"   ", "", "", {}},
      {"", "", "", {}},
      {"123,456", "", "(wid IN (?, ?, ?))", {"123,456", "123456", "1230456"}},
      {"", " N ", "(wid_name = ?)", {" N "}},
      {"5", "N", "(wid IN (?) OR wid_name = ?)", {"5", "N"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.wid + "' '" + c.name + "'");
    orm::Query q;
    model::applyBattlefieldFilter(q, c.wid, c.name);
    EXPECT_EQ(q.where(), c.where);
    EXPECT_EQ(q.args(), c.args);
  }
  orm::Query q;
  q.Eq("npc", 0);
  model::applyBattlefieldFilter(q, "1,2", "N");
  EXPECT_EQ(q.where(), "(`npc` = ?) AND (wid IN (?, ?, ?) OR wid_name = ?)");
}

// On a real file: a position is found in every text form it was stored in, and the place name widens the match.
TEST(BattlefieldFilterTest, FindsAPositionInEveryStoredForm) {
  fixtures::TempDir dir;
  auto db = database::openSQLiteDB(dir.File("game.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE(orm::Migrate<model::BattleReport>(**db));
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"123,456", "A"}, {"123456", "B"}, {"1230456", "C"}, {"12,3456", "D"}, {"99,9", "N"}};
  int64_t id = 0;
  for (const auto& [wid, name] : rows) {
    model::BattleReport br;
    br.BattleId = ++id;
    br.Wid = wid;
    br.WidName = name;
    ASSERT_TRUE(orm::Insert(**db, br));
  }
  auto found = [&](const std::string& wid, const std::string& name) {
    orm::Query q;
    model::applyBattlefieldFilter(q, wid, name);
    std::set<std::string> out;
    // Held in a local: a range-for over *Find(...) would walk the rows of a result already destroyed.
    auto reports = orm::Find<model::BattleReport>(**db, q);
    EXPECT_TRUE(reports) << reports.error().message();
    if (!reports) return out;
    for (const auto& br : *reports) out.insert(br.WidName);
    return out;
  };
  EXPECT_EQ(found("1230456", ""), (std::set<std::string>{"A", "B", "C"}));
  EXPECT_EQ(found("(123, 456)", "N"), (std::set<std::string>{"A", "B", "C", "N"}));
  EXPECT_EQ(found(" ", "").size(), rows.size());
}

}  // namespace
