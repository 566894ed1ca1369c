#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <string>
#include <vector>

#include "fixtures/xlsx_expect.h"
#include "http/export_text.h"
#include "http/handle/game_api_fixture.h"
#include "http/handle/task.h"
#include "http/workbook.h"
#include "model/city_xian.h"
#include "model/game_records.h"
#include "model/task_records.h"

namespace {
namespace orm = sql::orm;
using testdb::Backend;

constexpr const char* kSheet = "任务总表";
// A position with a county: the overview names it.
const int64_t kPos = model::CityXians().front().Pos;
constexpr int64_t kLeaveTime = 1700000000;
constexpr int64_t kBigBattle = (int64_t{1} << 53) + 1;  // no double holds it

const std::vector<std::string> kHeaders = {"区块",     "序号",     "名称",     "分组",   "状态",     "进攻次数",
                                           "驻守次数", "进攻队伍", "驻守队伍", "总出战", "是否请假", "请假原因",
                                           "请假时间", "时间",     "坐标",     "地点",   "进攻方",   "进攻同盟",
                                           "防守方",   "防守同盟", "结果",     "结果码", "类型",     "进攻兵力",
                                           "防守兵力", "进攻功勋", "防守功勋", "战报ID", "备注"};

std::string ColumnName(int col) {  // 1-based
  std::string out;
  for (; col > 0; col = (col - 1) / 26) out.insert(out.begin(), static_cast<char>('A' + (col - 1) % 26));
  return out;
}

// The cells of a row from column A on, its last value being the remark in AC.
std::map<std::string, std::string> Line(const std::vector<std::string>& values) {
  std::map<std::string, std::string> cells;
  for (size_t i = 0; i + 1 < values.size(); ++i) cells[ColumnName(static_cast<int>(i) + 1)] = values[i];
  cells["AC"] = values.back();
  return cells;
}

struct Siege {
  int64_t battle;
  std::string name;
  int64_t time, garrison, result, wid = kPos;
};

class TaskExportTest : public apitest::GameApiTest {
 protected:
  model::TaskUserList Entry(int64_t id, const std::string& name, const std::string& group, bool leave = false) {
    model::TaskUserList u;
    u.Id = id;
    u.Name = name;
    u.Group = group;
    u.IsLeave = leave;
    if (leave) {
      u.LeaveReason = " 病假 ";
      u.LeaveTime = kLeaveTime;
    }
    return u;
  }
  int64_t AddTask(const std::string& name, std::vector<model::TaskUserList> members, int64_t target = 0,
                  int64_t time = 100, int64_t end = 500, int64_t pos = kPos) {
    model::Task t;
    t.Name = name;
    t.Pos = pos;
    t.Time = time;
    t.EndTime = end;
    t.Target = std::vector<std::string>{"A", "B"};
    t.TargetUserNum = target;
    for (auto& m : members) t.UserList[m.Id] = m;
    EXPECT_TRUE(orm::Insert(*game_, t));
    return t.Id;
  }
  void AddReport(const Siege& s) {
    model::Report r;
    r.BattleID = s.battle;
    r.AttackName = s.name;
    r.Wid = s.wid;
    r.Time = s.time;
    r.Garrison = s.garrison;
    r.Result = s.result;
    r.AttackBaseHeroid = 1;
    r.AttackUnionName = " 联盟 ";
    r.DefendName = "守" + std::to_string(s.battle);
    r.WidName = " 城 ";
    r.AttackHp = 100;
    r.DefendHp = 200;
    r.AttackerGongxun = 3;
    r.DefenderGongxun = 4;
    EXPECT_TRUE(orm::Insert(*game_, r));
  }
  testhttp::Reply Export(int64_t tid, const std::string& query = "", const std::string& sid = "") {
    return Call("GET", "/v1/task/" + std::to_string(tid) + "/export" + query, sid.empty() ? user_db_ : sid);
  }
  static testxlsx::Book Book(const testhttp::Reply& r) { return testxlsx::OpenDownload(r); }
  // Row `row` holds exactly these cells (by column letters) and nothing else in A to AC.
  static void ExpectRow(const testxlsx::Book& book, int row, const std::map<std::string, std::string>& cells) {
    for (int col = 1; col <= 29; ++col) {
      const std::string ref = ColumnName(col) + std::to_string(row);
      const auto it = cells.find(ColumnName(col));
      EXPECT_EQ(book.Text(kSheet, ref), it == cells.end() ? "" : it->second) << ref;
    }
  }
  static void ExpectNumbers(const testxlsx::Book& book, const std::vector<std::string>& refs) {
    for (const auto& ref : refs) {
      const testxlsx::Cell* cell = book.At(kSheet, ref);
      ASSERT_NE(cell, nullptr) << ref;
      EXPECT_TRUE(cell->type.empty() || cell->type == "n") << ref << " is " << cell->type;
    }
  }
};

TEST_P(TaskExportTest, WritesTheFourBlocks) {
  const int64_t tid = AddTask(" 攻城 一 ", {Entry(1, "Ann", "A"), Entry(2, "Bob", " A ", true), Entry(3, " Cy ", "B"),
                                            Entry(4, "Dee", ""), Entry(5, "Abe", "A")});
  // Out of time order on purpose; Bob fights while on leave. Ann attacks and garrisons twice with one team each,
  // so that her counts of reports and of teams differ.
  for (const Siege& s : std::vector<Siege>{{13, "Ann", 160, 1, 2},
                                           {14, "Ann", 155, 0, 1},
                                           {17, "Ann", 165, 1, 2},
                                           {11, "Abe", 140, 0, 7},
                                           {kBigBattle, "Bob", 170, 0, 0},
                                           {12, "Ann", 150, 0, 1},
                                           {15, "Ann", 501, 0, 1},
                                           {16, "Ann", 150, 0, 1, 45}}) {
    AddReport(s);
  }
  auto book = Book(Export(tid));  // a plain user: the counts are brought up to date all the same
  EXPECT_EQ(book.SheetNames(), std::vector<std::string>{kSheet});
  EXPECT_EQ(book.Row(kSheet, 1), kHeaders);
  testxlsx::ExpectHeaderRowStyle(book, kSheet, "FFD9EAF7", {"A1", "N1", "AC1"});
  testxlsx::ExpectColumnWidths(book, kSheet, {8,  6,  14, 12, 10, 10, 10, 10, 10, 8,  8,  14, 16, 16, 10,
                                              14, 12, 12, 12, 12, 10, 8,  8,  10, 10, 10, 10, 12, 28});

  ExpectRow(book, 2, {{"A", "【任务概览】"}});
  const std::vector<std::pair<std::string, std::string>> overview = {
      {"任务ID", std::to_string(tid)},
      {"任务名", "攻城 一"},
      {"坐标", http::formatExportPos(kPos)},
      {"城池", model::CityLabel(model::CityXians().front())},
      {"状态", "进行中"},
      {"目标分组", "A、B"},
      {"开始时间", http::formatUnixForExport(100)},
      {"结束时间", http::formatUnixForExport(500)},
      {"名单人数", "5"},
      {"目标人数", "5"},
      {"完成人数", "2"},
      {"请假人数", "1"},
      {"未到人数", "2"},
      {"出勤率", "50.0%"},
      {"导出战报条数", "6"},
  };
  for (size_t i = 0; i < overview.size(); ++i) {
    const auto& [label, value] = overview[i];
    const int row = 3 + static_cast<int>(i);
    ExpectRow(book, row,
              {{"A", "概览"}, {"B", std::to_string(i + 1)}, {"C", label}, {"E", value}, {"AC", label + "=" + value}});
  }
  EXPECT_TRUE(std::regex_match(book.Text(kSheet, "E18"), std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8}")));
  ExpectNumbers(book, {"B3", "E3", "E11", "E12", "E13", "E14", "E15", "E17"});
  EXPECT_NE(book.At(kSheet, "E16")->type, "n");
  ExpectRow(book, 19, {});

  ExpectRow(book, 20, {{"A", "【出勤明细】"}});
  // By group, then done, on leave, absent, then name; Bob's reports don't lift him out of his leave.
  const std::string left = http::formatUnixForExport(kLeaveTime);
  const std::vector<std::vector<std::string>> members = {
      {"出勤", "1", "Abe", "A", "已完成", "1", "0", "1", "0", "1", "否", "-", "", "玩家ID=5"},
      {"出勤", "2", "Ann", "A", "已完成", "2", "2", "1", "1", "4", "否", "-", "", "玩家ID=1"},
      {"出勤", "3", "Bob", "A", "请假", "1", "0", "1", "0", "1", "是", "病假", left, "玩家ID=2"},
      {"出勤", "4", "Cy", "B", "未到", "0", "0", "0", "0", "0", "否", "-", "", "玩家ID=3"},
      {"出勤", "5", "Dee", "未分组", "未到", "0", "0", "0", "0", "0", "否", "-", "", "玩家ID=4"},
  };
  for (size_t i = 0; i < members.size(); ++i) ExpectRow(book, 21 + static_cast<int>(i), Line(members[i]));
  ExpectNumbers(book, {"B21", "F21", "G21", "H21", "I21", "J21"});
  ExpectRow(book, 26, {});

  ExpectRow(book, 27, {{"A", "【分组汇总】"}});
  const std::vector<std::vector<std::string>> groups = {
      {"分组", "1", "A", "A", "100.0%", "4", "2", "3", "1", "6", "名单=3 完成=2 请假=1 未到=0"},
      {"分组", "2", "B", "B", "0.0%", "0", "0", "0", "0", "0", "名单=1 完成=0 请假=0 未到=1"},
      {"分组", "3", "未分组", "未分组", "0.0%", "0", "0", "0", "0", "0", "名单=1 完成=0 请假=0 未到=1"},
  };
  for (size_t i = 0; i < groups.size(); ++i) ExpectRow(book, 28 + static_cast<int>(i), Line(groups[i]));
  ExpectNumbers(book, {"B28", "F28", "J28"});
  ExpectRow(book, 31, {});

  ExpectRow(book, 32, {{"A", "【战报明细】"}});
  struct Shown {
    int64_t battle;
    std::string name, result, type;
    int64_t time;
  };
  const std::vector<Shown> reports = {
      {11, "Abe", "结果码7", "进攻", 140},  {12, "Ann", "进攻方胜", "进攻", 150},
      {14, "Ann", "进攻方胜", "进攻", 155}, {13, "Ann", "防守方胜", "驻守", 160},
      {17, "Ann", "防守方胜", "驻守", 165}, {kBigBattle, "Bob", "平/未知", "进攻", 170}};
  for (size_t i = 0; i < reports.size(); ++i) {
    const Shown& s = reports[i];
    const std::string code = s.result == "结果码7"    ? "7"
                             : s.result == "进攻方胜" ? "1"
                             : s.result == "防守方胜" ? "2"
                                                      : "0";
    ExpectRow(book, 33 + static_cast<int>(i),
              {{"A", "战报"},
               {"B", std::to_string(i + 1)},
               {"C", s.name},
               {"D", "联盟"},
               {"E", s.result},
               {"N", http::formatUnixForExport(s.time)},
               {"O", http::formatExportPos(kPos)},
               {"P", "城"},
               {"Q", s.name},
               {"R", "联盟"},
               {"S", "守" + std::to_string(s.battle)},
               {"T", "-"},
               {"U", s.result},
               {"V", code},
               {"W", s.type},
               {"X", "100"},
               {"Y", "200"},
               {"Z", "3"},
               {"AA", "4"},
               {"AB", std::to_string(s.battle)},
               {"AC", s.type}});
  }
  ExpectNumbers(book, {"B33", "V33", "X33", "Y33", "Z33", "AA33", "AB33"});
  EXPECT_NE(book.At(kSheet, "AB38")->type, "n");  // kept whole as text
  EXPECT_EQ(book.Find(kSheet)->max_row, 38);

  // The download saved the recount under the task's own rule: Bob attended, so nobody counts as on leave.
  auto stored = orm::First<model::Task>(*game_, orm::Query().Eq("id", tid));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->CompleteUserNum, 3);
  EXPECT_EQ(stored->LeaveUserNum, 0);
  EXPECT_EQ(stored->UserList.at(1).DisNum, 2);
  EXPECT_EQ(stored->UserList.at(1).DisTeamNum, 1);
}

// A task, a member and a report with characters XML can't carry: the file opens in both readers, and each control
// character is held as the format's escape, never U+FFFD.
TEST_P(TaskExportTest, TextXMLCannotCarryOpensEverywhere) {
  const std::string& bad = testxlsx::kUnXMLText;
  const std::string& read = testxlsx::kUnXMLCellRead;
  const std::string& escaped = testxlsx::kUnXMLEscaped;
  model::TaskUserList member = Entry(1, bad, "组" + bad, true);
  member.LeaveReason = "因" + bad;
  const int64_t tid = AddTask(bad, {member});
  AddReport({21, bad, 150, 0, 1});
  auto r = Export(tid);
  EXPECT_EQ(Book(r).SheetNames(), std::vector<std::string>{kSheet});
  for (const std::string prefix : {"", "组", "因"}) {
    SCOPED_TRACE(prefix);
    testxlsx::ExpectTextShown(r, kSheet, prefix + read, prefix + escaped);
  }
}

TEST_P(TaskExportTest, CountingRuleEdges) {
  struct Case {
    std::string what;
    std::vector<model::TaskUserList> members;
    int64_t target;
    std::vector<std::string> counts;  // 名单, 目标, 完成, 请假, 未到, 出勤率
  };
  const std::vector<Case> cases = {
      {"no members", {}, 0, {"0", "0", "0", "0", "0", "0%"}},
      {"target equals leave, one done",
       {Entry(1, "Ann", "A"), Entry(2, "Bob", "A", true)},
       1,
       {"2", "1", "1", "1", "0", "100%"}},
      {"target equals leave, none done",
       {Entry(1, "Cy", "A"), Entry(2, "Bob", "A", true)},
       1,
       {"2", "1", "0", "1", "0", "0%"}},
      {"stored target wins over the list", {Entry(1, "Ann", "A")}, 4, {"1", "4", "1", "0", "3", "25.0%"}},
  };
  AddReport({1, "Ann", 150, 0, 1});
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto book = Book(Export(AddTask("t", tc.members, tc.target)));
    for (size_t i = 0; i < tc.counts.size(); ++i)
      EXPECT_EQ(book.Text(kSheet, "E" + std::to_string(11 + i)), tc.counts[i]);
  }
  // A position without a county.
  auto nowhere = Book(Export(AddTask("t", {}, 0, 100, 500, 1)));
  EXPECT_EQ(nowhere.Text(kSheet, "E5"), "1");
  EXPECT_EQ(nowhere.Text(kSheet, "E6"), "-");
  // Without members the blocks follow each other, each title over one blank row.
  auto empty = Book(Export(AddTask("t", {}, 0)));
  EXPECT_EQ(empty.Text(kSheet, "A20"), "【出勤明细】");
  ExpectRow(empty, 21, {});
  EXPECT_EQ(empty.Text(kSheet, "A22"), "【分组汇总】");
  ExpectRow(empty, 23, {});
  EXPECT_EQ(empty.Text(kSheet, "A24"), "【战报明细】");
  EXPECT_EQ(empty.Text(kSheet, "A25"), "战报");
}

TEST_P(TaskExportTest, OpenWindowAndReportLimit) {
  const int64_t tid = AddTask("t", {Entry(1, "Ann", "A")}, 0, 0, 0);
  for (int64_t i = 1; i <= 3; ++i) AddReport({i, "Ann", 1000000 * i, 0, 1});
  struct Case {
    std::string query;
    int rows;
  };
  const std::vector<Case> cases = {{"", 3},
                                   {"?report_limit=2", 2},
                                   {"?report_limit=0", 3},
                                   {"?report_limit=-5", 3},
                                   {"?report_limit=abc", 3},
                                   {"?report_limit=50000", 3}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto book = Book(Export(tid, tc.query));
    EXPECT_EQ(book.Text(kSheet, "E9"), "");  // open start and end
    EXPECT_EQ(book.Text(kSheet, "E10"), "");
    EXPECT_EQ(book.Text(kSheet, "E17"), std::to_string(tc.rows));
    EXPECT_EQ(book.Find(kSheet)->max_row, 24 + 2 + tc.rows);
    EXPECT_EQ(book.Text(kSheet, "AB" + std::to_string(24 + 2 + tc.rows)), std::to_string(tc.rows));  // oldest first
  }
}

TEST_P(TaskExportTest, FileNames) {
  struct Case {
    std::string name;
    std::string plain;    // regex of the ASCII name
    std::string encoded;  // regex of the UTF-8 name after the prefix
  };
  const std::vector<Case> cases = {
      {" 一组 / 攻城 ", "([0-9]{14})\\.xlsx", "%E4%B8%80%E7%BB%84_%E6%94%BB%E5%9F%8E_([0-9]{14})\\.xlsx"},
      {"report", "report_([0-9]{14})\\.xlsx", "report_([0-9]{14})\\.xlsx"},
      {" \t ", "task_ID_([0-9]{14})\\.xlsx", "task_ID_([0-9]{14})\\.xlsx"},
  };
  const std::string prefix = "%E6%94%BB%E5%9F%8E%E4%BB%BB%E5%8A%A1%E6%80%BB%E8%A1%A8_";  // 攻城任务总表_
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const int64_t tid = AddTask(tc.name, {Entry(1, "Ann", "A")});
    auto fill = [&](std::string s) { return std::regex_replace(s, std::regex("ID"), std::to_string(tid)); };
    auto r = Export(tid);
    ASSERT_EQ(r.status, 200);
    const std::regex want("attachment; filename=\"" + fill(tc.plain) + "\"; filename\\*=UTF-8''" + prefix +
                          fill(tc.encoded));
    std::smatch m;
    const std::string got = r.Header("Content-Disposition");
    ASSERT_TRUE(std::regex_match(got, m, want)) << got;
    EXPECT_EQ(m[1], m[2]);
  }
}

TEST_P(TaskExportTest, Refusals) {
  EXPECT_EQ(Envelope(Call("GET", "/v1/task/abc/export", user_db_))["message"], "任务ID错误");
  auto missing = Call("GET", "/v1/task/999/export", user_db_);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(Envelope(missing)["message"], "任务不存在");
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  EXPECT_EQ(Call("GET", "/v1/task/1/export", cleared).status, 400);
  EXPECT_EQ(Call("GET", "/v1/task/1/export", "").status, 401);
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskExportTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

TEST(TaskExportReportLimit, DefaultsAndCap) {
  const std::vector<std::pair<std::string, int64_t>> cases = {{"", 5000},       {"0", 5000},     {"-5", 5000},
                                                              {"abc", 5000},    {"1.5", 5000},   {"1", 1},
                                                              {"20000", 20000}, {"50000", 20000}};
  for (const auto& [text, want] : cases) EXPECT_EQ(http::handle::task::TaskExportReportLimit(text), want) << text;
}

}  // namespace
