#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>

#include "fixtures/log_capture.h"
#include "parse/parse_fixture.h"
#include "parse/parsers.h"

namespace {
using nlohmann::json;
using parsetest::Compressed;
using parsetest::ConsoleCapture;
namespace orm = sql::orm;
using namespace std::chrono_literals;

constexpr int64_t kPos = 1230045;
constexpr int64_t kT0 = 1700000000;

json Report(int64_t id, int64_t wid, int64_t time, json extra = json::object()) {
  json r = {{"battle_id", id}, {"wid", wid},
            {"time", time},    {"attack_name", "攻" + std::to_string(id)},
            {"garrison", 0},   {"attack_base_heroid", 100 + id}};
  for (auto& [k, v] : extra.items()) r[k] = v;
  return r;
}

std::string Payload(const std::vector<json>& reports) {
  json arr = json::array();
  for (const auto& r : reports) arr.push_back(json::array({r, "tail"}));
  return arr.dump();
}

TEST(ParseReport, RefusalsBeforeParsing) {
  parsetest::ResetExVar();
  fixtures::LogCapture log;
  parse::parseReport(Payload({Report(1, kPos, kT0)}), nullptr);
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"收到同盟战报消息", "游戏库尚未连接，跳过战报入库（请先打开主簿完成区服绑定）"}));
}

class SiegeReportTest : public parsetest::ParseTest {
 protected:
  void Filter(int64_t pos, int64_t start, int64_t end) { global::ExVar.SetReport({true, pos, start, end}); }
  std::vector<int64_t> StoredIds() {
    std::vector<int64_t> ids;
    for (const auto& r : All<model::Report>("`battle_id`")) ids.push_back(r.BattleID);
    return ids;
  }
  std::vector<std::string> Run(const std::string& payload) {
    ConsoleCapture console;
    parse::parseReport(payload, db_);
    db_->Drain();
    return console.Lines();
  }
};

TEST_P(SiegeReportTest, SwitchOffOrEmptyPayloadStoresNothing) {
  {
    fixtures::LogCapture log;
    Run(Payload({Report(1, kPos, kT0)}));
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"收到同盟战报消息", "由于未开启获取战报,本次跳过解析"}));
  }
  Filter(0, 0, 0);
  fixtures::LogCapture log;
  Run("");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"收到同盟战报消息", "解析同盟战报消息失败"}));
  EXPECT_TRUE(StoredIds().empty());
}

TEST_P(SiegeReportTest, FilterByPositionAndInclusiveTimeWindow) {
  const std::vector<json> reports = {
      Report(1, kPos, kT0 - 1),   Report(2, kPos, kT0),       Report(3, kPos, kT0 + 50),
      Report(4, kPos, kT0 + 100), Report(5, kPos, kT0 + 101), Report(6, 999, kT0 + 50),
  };
  struct Case {
    int64_t pos, start, end;
    std::vector<int64_t> want;
  } cases[] = {
      {0, 0, 0, {1, 2, 3, 4, 5, 6}}, {kPos, 0, 0, {1, 2, 3, 4, 5}},   {kPos, kT0, kT0 + 100, {2, 3, 4}},
      {kPos, kT0, 0, {2, 3, 4, 5}},  {0, -5, kT0 + 50, {1, 2, 3, 6}}, {999, kT0 + 51, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.pos << " " << c.start << " " << c.end);
    ASSERT_TRUE(db_->Exec("DELETE FROM `reports` WHERE `battle_id` > 0"));
    Filter(c.pos, c.start, c.end);
    fixtures::LogCapture log;
    Run(Compressed(Payload(reports)));
    std::vector<std::string> want = {"收到同盟战报消息", "需要匹配的坐标 (NeededReportPos): " + std::to_string(c.pos),
                                     "解析同盟战报成功,共6条 符合条件的共" + std::to_string(c.want.size()) + "条"};
    if (!c.want.empty()) want.push_back("数据库共保存 " + std::to_string(c.want.size()) + " 条符合条件的战报");
    EXPECT_EQ(log.Lines(), want);
    EXPECT_EQ(StoredIds(), c.want);
  }
}

TEST_P(SiegeReportTest, StoresEveryColumnAndOverwritesAnEarlierCopy) {
  Filter(0, 0, 0);
  Run(Payload({Report(10, kPos, kT0, {{"attack_name", "旧"}, {"garrison", 1}, {"wid_name", "城"}})}));
  Run(Payload({Report(10, kPos, kT0 + 5, {{"attack_name", "新"}, {"all_exp", "e"}, {"defend_hp", 3.0}})}));
  auto rows = All<model::Report>();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Time, kT0 + 5);
  EXPECT_EQ(rows[0].AttackName, "新");
  EXPECT_EQ(rows[0].Garrison, 0) << "every column takes the newer copy";
  EXPECT_EQ(rows[0].WidName, "");
  EXPECT_EQ(rows[0].AllExp, "e");
  EXPECT_EQ(rows[0].DefendHp, 3);
  EXPECT_EQ(rows[0].AttackBaseHeroid, 110);
  EXPECT_EQ(rows[0].Wid, kPos);

  // the same report twice in one frame: the later copy stays
  fixtures::LogCapture log;
  Run(Payload({Report(11, kPos, kT0, {{"attack_name", "先"}}), Report(11, kPos, kT0, {{"attack_name", "后"}})}));
  EXPECT_TRUE(log.Has("数据库共保存 2 条符合条件的战报"));
  auto again = orm::First<model::Report>(*db_, orm::Query().Eq("battle_id", 11));
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->AttackName, "后");
}

TEST_P(SiegeReportTest, UnreadableRowsAreSkipped) {
  Filter(0, 0, 0);
  json rows = json::array({
      json::array(),
      5,
      json::object({{"battle_id", 9}}),
      json::array({Report(1, kPos, kT0, {{"wid", "1230045"}})}),
      json::array({Report(2, kPos, kT0, {{"attack_name", 3}})}),
      json::array({Report(3, kPos, kT0, {{"time", 1.25}})}),
      json::array({nullptr}),
      json::array({"text"}),
      json::array({Report(4, kPos, kT0, {{"garrison", nullptr}})}),
  });
  fixtures::LogCapture log;
  auto console = Run(rows.dump());
  EXPECT_EQ(console, (std::vector<std::string>{
                         "Error unmarshalling report: field wid: cannot read string as an integer",
                         "Error unmarshalling report: field attack_name: cannot read number as text",
                         "Error unmarshalling report: field time: cannot read number as an integer",
                         "Error unmarshalling report: cannot read null as an object",
                         "Error unmarshalling report: cannot read string as an object",
                     }));
  EXPECT_TRUE(log.Has("解析同盟战报成功,共1条 符合条件的共1条"));
  EXPECT_TRUE(log.Has("数据库共保存 1 条符合条件的战报"));
  EXPECT_EQ(StoredIds(), (std::vector<int64_t>{4}));
}

TEST_P(SiegeReportTest, PayloadsThatHoldNoRows) {
  Filter(kPos, 0, 0);
  for (std::string payload : {"[1,", "{\"a\":1}", "[]", "null"}) {
    fixtures::LogCapture log;
    Run(payload);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"收到同盟战报消息", "需要匹配的坐标 (NeededReportPos): 1230045",
                                                     "解析同盟战报成功,共0条 符合条件的共0条"}))
        << payload;
  }
  EXPECT_TRUE(StoredIds().empty());
}

// Enough reports for several statements: they commit together or not at all.
TEST_P(SiegeReportTest, ManyReportsCommitTogether) {
  Filter(0, 0, 0);
  std::vector<json> reports;
  for (int64_t id = 1; id <= 120; ++id) reports.push_back(Report(id, kPos, kT0 + id));
  fixtures::LogCapture log;
  Run(Compressed(Payload(reports)));
  EXPECT_TRUE(log.Has("数据库共保存 120 条符合条件的战报"));
  EXPECT_EQ(StoredIds().size(), 120u);

  ASSERT_TRUE(db_->Exec("DELETE FROM `reports` WHERE `battle_id` > 0"));
  Refuse("refuse_report", "INSERT", "reports", "NEW.battle_id = 115");
  log.Clear();
  Run(Payload(reports));
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[3].starts_with("保存同盟战报失败: ")) << lines[3];
  EXPECT_NE(lines[3].find("refused by test"), std::string::npos) << lines[3];
  EXPECT_EQ(lines[4], "数据库共保存 0 条符合条件的战报");
  EXPECT_TRUE(StoredIds().empty()) << "nothing of the list is stored";
}

// A frame's reports go to the database's writer behind the frames before it: the decoding thread does not wait
// for those to be stored, and the saved count is told only once the reports are committed.
TEST_P(SiegeReportTest, AFrameIsHandedOverWithoutWaitingForTheFramesBeforeIt) {
  Filter(0, 0, 0);
  std::promise<void> running, go;
  db_->HandOff({.run =
                    [&running, gate = go.get_future().share()](sql::Executor&) {
                      running.set_value();
                      gate.wait();
                      return common::Ok();
                    },
                .done = nullptr});
  running.get_future().wait();
  fixtures::LogCapture log;
  auto parsed = std::async(std::launch::async, [&] { parse::parseReport(Payload({Report(7, kPos, kT0)}), db_); });
  const bool returned = parsed.wait_for(10s) == std::future_status::ready;
  EXPECT_TRUE(returned) << "the frame waited for the writer's frames before it";
  EXPECT_FALSE(log.Has("数据库共保存 1 条符合条件的战报")) << "told saved before its commit";
  auto other = Reopen();
  ASSERT_TRUE(other);
  auto seen = other->Raw("SELECT COUNT(*) FROM `reports`");
  ASSERT_TRUE(seen) << seen.error().message();
  EXPECT_EQ(seen->rows[0][0].AsInt(), 0);
  go.set_value();
  parsed.wait();
  db_->Drain();
  EXPECT_TRUE(log.Has("数据库共保存 1 条符合条件的战报"));
  EXPECT_EQ(StoredIds(), (std::vector<int64_t>{7}));
}

INSTANTIATE_TEST_SUITE_P(Backends, SiegeReportTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

}  // namespace
