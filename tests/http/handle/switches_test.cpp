#include <gtest/gtest.h>

#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/log_capture.h"
#include "global/global.h"
#include "http/handle/api_fixture.h"
#include "parse/parse_fixture.h"

namespace {
using nlohmann::ordered_json;
using testdb::Backend;

struct Switches {
  bool battle = false, leaderboard = false, chat = false, manifesto = false;
  global::ReportFilter report{};
  bool operator==(const Switches&) const = default;
};

Switches Read() {
  const auto& ex = global::ExVar;
  return {ex.NeedGetBattleData, ex.NeedGetLeaderboard, ex.NeedGetChatMessage, ex.NeedGetManifesto, ex.Report()};
}

void Write(const Switches& s) {
  auto& ex = global::ExVar;
  ex.NeedGetBattleData = s.battle;
  ex.NeedGetLeaderboard = s.leaderboard;
  ex.NeedGetChatMessage = s.chat;
  ex.NeedGetManifesto = s.manifesto;
  ex.SetReport(s.report);
}

std::ostream& operator<<(std::ostream& os, const Switches& s) {
  return os << "battle=" << s.battle << " leaderboard=" << s.leaderboard << " chat=" << s.chat
            << " manifesto=" << s.manifesto << " report=" << s.report.NeedGetReport << "/" << s.report.NeededReportPos
            << "/" << s.report.ReportStartTime << "/" << s.report.ReportEndTime;
}

class SwitchRoutesTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    saved_ = Read();
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("switches"), "", "", "", "", "", 1);
    ASSERT_TRUE(rec) << rec.error().message();
    admin_db_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec->ID}});
  }
  void TearDown() override {
    ApiTest::TearDown();
    Write(saved_);
  }
  // POSTs the form and answers the envelope; the HTTP status must match its code.
  ordered_json Post(const std::string& path, const std::string& form = "") {
    auto r = Call("POST", "/v1/" + path, admin_db_, form, "application/x-www-form-urlencoded");
    auto env = Envelope(r);
    EXPECT_EQ(r.status, env["code"].get<int>()) << r.body;
    return env;
  }
  Switches saved_;
  std::string admin_db_;
};

TEST_P(SwitchRoutesTest, EachRouteSetsItsSwitchWithItsMessageAndLogLines) {
  struct Case {
    std::string method, path;
    Switches before, after;
    std::string message;
    std::vector<std::string> log;
  };
  const global::ReportFilter filter{true, 1230456, 5, 6};
  const Case cases[] = {
      {"GET", "disable/getReport", {.battle = true, .report = filter}, {.battle = true}, "ok", {}},
      {"POST",
       "enable/getBattleReport",
       {},
       {.battle = true, .report = {.NeedGetReport = true}},
       "ok",
       {"已同时开启考勤战报抓取（详细战报依赖）", "已开启详细战报数据抓取"}},
      {"PUT",
       "enable/getBattleReport",
       {.report = filter},
       {.battle = true, .report = filter},
       "ok",
       {"已开启详细战报数据抓取"}},
      {"DELETE", "disable/getBattleReport", {.battle = true, .report = filter}, {.report = filter}, "ok", {}},
      {"GET", "enable/getLeaderboard", {}, {.leaderboard = true}, "ok", {"已开启排行数据抓取 (cmd 700/514/6314)"}},
      {"GET",
       "enable/getLeaderboard",
       {.leaderboard = true},
       {.leaderboard = true},
       "ok",
       {"已开启排行数据抓取 (cmd 700/514/6314)"}},
      {"POST", "disable/getLeaderboard", {.leaderboard = true}, {}, "ok", {"已关闭排行数据抓取"}},
      {"GET", "enable/getChatMessage", {}, {.chat = true}, "已开启聊天消息抓取 (cmd 724)", {}},
      {"GET", "disable/getChatMessage", {.chat = true}, {}, "已关闭聊天消息抓取", {}},
      {"PATCH", "enable/getManifesto", {}, {.manifesto = true}, "已开启檄文抓取 (cmd 3788)", {}},
      {"GET", "disable/getManifesto", {.manifesto = true}, {}, "已关闭檄文抓取", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Write(c.before);
    fixtures::LogCapture log;
    auto r = Call(c.method, "/v1/" + c.path, admin_db_);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(Envelope(r), (ordered_json{{"code", 200}, {"message", c.message}, {"data", nullptr}}));
    EXPECT_EQ(Read(), c.after);
    std::vector<std::string> lines;  // tagged lines are the access checks' and the database pool's
    for (const auto& l : log.Lines()) {
      if (!l.starts_with("[")) lines.push_back(l);
    }
    EXPECT_EQ(lines, c.log);
  }
}

TEST_P(SwitchRoutesTest, EnableGetReportSetsTheWholeFilterOrNothing) {
  struct Case {
    std::string form;
    std::string message;
    global::ReportFilter after;
  };
  const global::ReportFilter before{false, 77, 1, 2};
  const Case cases[] = {
      {"pos=1230456", "ok", {true, 1230456, 0, 0}},
      {"pos=123%2C456&start_time=200&end_time=100", "ok", {true, 1230456, 200, 100}},
      {"pos=123+456&start_time=-5&end_time=%2B9", "ok", {true, 1230456, -5, 9}},
      {"pos=", "坐标格式错误", before},
      {"start_time=1", "坐标格式错误", before},
      {"pos=abc", "坐标格式错误", before},
      {"pos=0", "坐标格式错误", before},
      {"pos=45&start_time=+5", "开始时间格式错误", before},  // "+" in a form is a blank
      {"pos=45&start_time=1.5", "开始时间格式错误", before},
      {"pos=45&end_time=x", "结束时间格式错误", before},
      {"pos=45&end_time=99999999999999999999", "结束时间格式错误", before},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.form);
    global::ExVar.SetReport(before);
    EXPECT_EQ(Post("enable/getReport", c.form)["message"], c.message);
    EXPECT_EQ(global::ExVar.Report(), c.after);
  }
  // The console shows the parameters as received and the filter set.
  parsetest::ConsoleCapture console;
  Post("enable/getReport", "pos=12%2C34&start_time=7");
  EXPECT_EQ(console.Lines(), (std::vector<std::string>{
                                 "EnableGetReport 收到的参数 - pos: 12,34, start_time: 7, end_time: ",
                                 "EnableGetReport 设置 NeededReportPos: 120034, ReportStartTime: 7, ReportEndTime: 0",
                             }));
  // The route takes POST alone, and the query is no form.
  EXPECT_EQ(Call("GET", "/v1/enable/getReport?pos=45", admin_db_).status, 404);
  EXPECT_EQ(Post("enable/getReport?pos=45")["message"], "坐标格式错误");
}

TEST_P(SwitchRoutesTest, SwitchesNeedAnAdministratorWithAGameDatabase) {
  Write({});
  EXPECT_EQ(Call("GET", "/v1/enable/getLeaderboard", user_).status, 403);
  auto cleared = Login(1, "admin", {{http::middleware::kSessionDatabaseCleared, true}});
  EXPECT_EQ(Call("GET", "/v1/enable/getLeaderboard", cleared).status, 400);
  EXPECT_EQ(Read(), Switches{});
}

INSTANTIATE_TEST_SUITE_P(Backends, SwitchRoutesTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
