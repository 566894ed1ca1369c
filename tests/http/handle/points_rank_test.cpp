#include "service/points_rank.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <latch>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/log_capture.h"
#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/points_ledger.h"
#include "service/points_settings.h"
#include "service/points_stats.h"

namespace {
namespace orm = sql::orm;
using common::ErrorKind;
using model::PointsLedger;
using nlohmann::ordered_json;
using testdb::Backend;

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJSON = "application/json";
constexpr int64_t kT0 = 1700000000;

// One POST to a points route and its answer.
struct RouteCase {
  std::string path, body, type;
  int status;
  std::string message;
};

class PointsRankTest : public apitest::GameApiTest {
 protected:
  sql::Executor* db() { return game_.get(); }

  void Member(int64_t id, const std::string& name, const std::string& group, int64_t wu) {
    model::TeamUser u;
    u.Id = id;
    u.Name = name;
    u.Group = group;
    u.Wu = wu;
    ASSERT_TRUE(orm::Insert(*game_, u));
  }
  static model::TaskUserList Entry(int64_t id, int64_t atk, int64_t dis, int64_t atk_team, bool leave,
                                   int64_t dis_team = 0) {
    model::TaskUserList e;
    e.Id = id;
    e.AtkNum = atk;
    e.DisNum = dis;
    e.AtkTeamNum = atk_team;
    e.DisTeamNum = dis_team;
    e.IsLeave = leave;
    return e;
  }
  void Task(int64_t id, std::map<int64_t, model::TaskUserList> users) {
    model::Task t;
    t.Id = id;
    t.Name = "t" + std::to_string(id);
    t.UserList = std::move(users);
    ASSERT_TRUE(orm::Insert(*game_, t));
  }
  void Land(int64_t player, const std::string& name, int64_t success, int64_t level) {
    model::LandRecord r;
    r.PlayerId = player;
    r.PlayerName = name;
    r.IsSuccess = success;
    r.LandLevel = level;
    r.BattleId = ++battle_;
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  PointsLedger Ledger(int64_t player, int64_t tenths, const std::string& season, int64_t at = kT0) {
    PointsLedger l;
    l.PlayerID = player;
    l.DeltaTenths = tenths;
    l.SeasonKey = season;
    l.Reason = "seed";
    l.Source = "manual";
    l.CreatedAt = at;
    EXPECT_TRUE(orm::Insert(*game_, l));
    return l;
  }
  int64_t LedgerRows() { return *orm::Count<PointsLedger>(*game_); }
  std::vector<service::PointsRankItem> Ranked(const service::PointsRankOptions& opts = {}) {
    auto rows = service::ListPointsRankEx(db(), opts);
    EXPECT_TRUE(rows) << rows.error().message();
    return rows ? std::move(*rows) : std::vector<service::PointsRankItem>{};
  }

  // Three members: Alice and 张三 in group A, a member without a group whose name needs quoting in CSV.
  void ThreeMembers() {
    Member(101, "Alice", "A", 80000);
    Member(102, "bob,\"x\"", "", 5000);
    Member(103, "张三", "A", 10000);
    Task(1, {{101, Entry(101, 3, 1, 2, false)}, {102, Entry(102, 1, 0, 0, true)}});
    // An entry without its id counts for its key; an entry on leave who attended keeps its attacks.
    Task(2, {{101, Entry(0, 1, 0, 0, false)}, {103, Entry(103, 2, 0, 0, true)}});
    Land(101, "Alice", 1, 3);
    Land(101, "Alice", 1, 4);
    Land(101, "Alice", 0, 5);
    Land(0, "张三", 1, 2);
    Land(0, "nobody", 1, 9);
    Ledger(101, 30, "s1");
    Ledger(102, -15, "");
    Ledger(103, 20, "s2");
  }

  struct Answer {
    int status;
    ordered_json env;
  };
  Answer Post(const std::string& path, const std::string& body, const std::string& type = kForm,
              const std::string& sid = "") {
    auto r = Call("POST", "/v1/points/" + path, sid.empty() ? admin_db_ : sid, body, type);
    return {r.status, Envelope(r)};
  }

  // Posts each case as the administrator; a refusal writes no ledger row.
  void ExpectRoutes(const std::vector<RouteCase>& cases) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.path + " " + tc.body.substr(0, 80));
      const int64_t before = LedgerRows();
      auto a = Post(tc.path, tc.body, tc.type);
      EXPECT_EQ(a.status, tc.status) << a.env.dump();
      EXPECT_EQ(a.env["message"], tc.message);
      if (tc.status != 200) {
        EXPECT_EQ(LedgerRows(), before);
      }
    }
  }

  int64_t battle_ = 0;
};

std::vector<int64_t> Ids(const std::vector<service::PointsRankItem>& rows) {
  std::vector<int64_t> out;
  for (const auto& r : rows) out.push_back(r.PlayerID);
  return out;
}

TEST_P(PointsRankTest, RankingOfThreeMembers) {
  ThreeMembers();
  auto rows = Ranked();
  ASSERT_EQ(Ids(rows), (std::vector<int64_t>{101, 103, 102}));
  const auto& a = rows[0];
  EXPECT_EQ(a.Rank, 1);
  EXPECT_EQ(a.SiegeCount, 4);
  EXPECT_EQ(a.DefenseCount, 1);
  EXPECT_EQ(a.AtkTeamCount, 2);
  EXPECT_EQ(a.AtkTeamPoints, 0);  // shown although the dimension is off
  EXPECT_EQ(a.LandSuccess, 2);
  EXPECT_EQ(a.LandFail, 1);
  EXPECT_EQ(a.TotalTenths, 140);
  EXPECT_EQ(a.LevelName, "精锐");
  const auto& z = rows[1];
  EXPECT_EQ(z.LandSuccess, 1);  // the record without an id, by name
  EXPECT_EQ(z.LeaveCount, 1);
  EXPECT_EQ(z.SiegeCount, 2);
  EXPECT_EQ(z.TotalTenths, 45);
  const auto& b = rows[2];
  EXPECT_EQ(b.Group, "未分组");
  EXPECT_EQ(b.TotalTenths, -10);
  EXPECT_EQ(b.LevelName, "");
  auto j = service::ToJSON(b);
  EXPECT_FALSE(j.contains("level_name"));
  EXPECT_EQ(j["manual_points"], -1.5);

  // Another season: rows of s1 and rows without a season count, s2 does not.
  auto s1 = Ranked({.SeasonKey = "s1"});
  ASSERT_EQ(Ids(s1), (std::vector<int64_t>{101, 103, 102}));
  EXPECT_EQ(s1[1].TotalTenths, 25);
  EXPECT_EQ(s1[2].TotalTenths, -10) << "a row with an empty season counts in every season";

  // A row whose season is missing altogether counts in every season too.
  Ledger(102, 4, "");
  ASSERT_TRUE(game_->Exec("UPDATE points_ledger SET season_key = NULL WHERE player_id = ? AND delta_tenths = ?",
                          {int64_t{102}, int64_t{4}}));
  auto missing = Ranked({.SeasonKey = "s1"});
  ASSERT_EQ(Ids(missing), (std::vector<int64_t>{101, 103, 102}));
  EXPECT_EQ(missing[2].TotalTenths, -6);
}

// Every input of a member holds its own value and every dimension its own rate, so that each count and each
// dimension's points can only come from its own field.
TEST_P(PointsRankTest, EachDimensionReadsItsOwnField) {
  model::PointsRules rules = model::DefaultPointsRules();
  rules.DefenseEnabled = rules.AtkTeamEnabled = rules.DisTeamEnabled = rules.LeaveEnabled = true;
  rules.ContributeWeekEnabled = rules.ContributeTotalEnabled = rules.PowerEnabled = true;
  rules.DisTeamPoints = 0.5;
  ASSERT_TRUE(service::SavePointsRules(rules));
  model::TeamUser u;
  u.Id = 7;
  u.Name = "m";
  u.Wu = 30000;
  u.ContributeWeek = 5000;
  u.ContributeTotal = 90000;
  u.Power = 700;
  ASSERT_TRUE(orm::Insert(*game_, u));
  Task(1, {{7, Entry(7, 4, 3, 2, true, 1)}});
  auto rows = Ranked();
  ASSERT_EQ(rows.size(), 1u);
  const ordered_json j = service::ToJSON(rows[0]);
  const std::vector<std::pair<std::string, double>> want = {
      {"wu", 30000},
      {"wu_points", 3},
      {"siege_count", 4},
      {"siege_points", 2},
      {"defense_count", 3},
      {"defense_points", 0.9},
      {"atk_team_count", 2},
      {"atk_team_points", 0.2},
      {"dis_team_count", 1},
      {"dis_team_points", 0.5},
      {"leave_count", 1},
      {"leave_points", -1},
      {"contribute_week", 5000},
      {"contribute_week_points", 5},
      {"contribute_total", 90000},
      {"contribute_total_points", 9},
      {"power", 700},
      {"power_points", 7},
      {"total_points", 26.6},
  };
  for (const auto& [key, value] : want) EXPECT_EQ(j[key], value) << key;
}

TEST_P(PointsRankTest, SortsLimitsAndFilters) {
  ThreeMembers();
  Member(104, "Zed", "B", 80000);  // ties Alice's wu
  struct Case {
    service::PointsRankOptions opts;
    std::vector<int64_t> want;
  };
  const std::vector<Case> cases = {
      {{}, {101, 104, 103, 102}},
      {{.SortBy = "  SIEGE "}, {101, 103, 102, 104}},
      {{.SortBy = "wu"}, {101, 104, 103, 102}},
      {{.SortBy = "manual"}, {101, 103, 104, 102}},
      {{.SortBy = "fortress"}, {101, 104, 103, 102}},
      {{.SortBy = "name"}, {101, 104, 102, 103}},
      {{.SortBy = "unknown"}, {101, 104, 103, 102}},
      {{.Limit = 2}, {101, 104}},
      {{.Limit = -5}, {101, 104, 103, 102}},
      {{.Group = "A"}, {101, 103}},
      {{.Group = "未分组"}, {}},
      {{.Name = "e"}, {101, 104}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.opts.SortBy + "|" + tc.opts.Group + "|" + tc.opts.Name + "|" + std::to_string(tc.opts.Limit));
    EXPECT_EQ(Ids(Ranked(tc.opts)), tc.want);
  }
}

// One member more than the default rows and one group more than the default groups, so that each largest
// accepted limit shows every row and the next one falls back to the default.
TEST_P(PointsRankTest, LimitsAtTheirBounds) {
  std::vector<model::TeamUser> members(201);
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].Id = static_cast<int64_t>(i) + 1;
    members[i].Name = std::string("m").append(std::to_string(i));
    members[i].Group = std::string("g").append(std::to_string(i % 101));
  }
  ASSERT_TRUE(orm::InsertMany(*game_, members));
  struct Case {
    int64_t limit;
    size_t members, groups;
  };
  for (const auto& tc : std::vector<Case>{
           {1000, 201, 100}, {1001, 200, 100}, {500, 201, 101}, {501, 201, 100}, {0, 200, 100}, {1, 1, 1}}) {
    SCOPED_TRACE(tc.limit);
    EXPECT_EQ(Ranked({.Limit = tc.limit}).size(), tc.members);
    auto groups = service::ListPointsGroupRank(db(), tc.limit);
    ASSERT_TRUE(groups);
    EXPECT_EQ(groups->size(), tc.groups);
    const std::string limit = "?limit=" + std::to_string(tc.limit);
    auto rank = Data("/v1/points/rank" + limit);
    EXPECT_EQ(rank["count"], tc.members);
    // The limit cuts the rows, never the count of members ranked.
    EXPECT_EQ(rank["total"], 201);
    EXPECT_EQ(Data("/v1/points/group-rank" + limit)["count"], tc.groups);
  }
  // A name search counts the members it matches: m1, m10 to m19 and m100 to m199.
  auto named = Data("/v1/points/rank?limit=5&name=m1");
  EXPECT_EQ(named["count"], 5);
  EXPECT_EQ(named["total"], 111);
  // The statistics and the CSV take every member, the best ten and the best five groups.
  auto stats = service::GetPointsStats(db());
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->MemberCount, 201);
  EXPECT_EQ(stats->TopPlayers.size(), 10u);
  EXPECT_EQ(stats->TopGroups.size(), 5u);
  auto csv = service::ExportPointsRankCSV(db());
  ASSERT_TRUE(csv);
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 202);
}

TEST_P(PointsRankTest, EmptyMemberListGivesNothing) {
  Task(1, {{7, Entry(7, 3, 0, 0, false)}});
  Ledger(7, 10, "");
  EXPECT_TRUE(Ranked().empty());
  auto s = service::GetPointsStats(db());
  ASSERT_TRUE(s);
  EXPECT_EQ(service::ToJSON(*s)["dim_totals"], ordered_json::object());
  EXPECT_EQ(s->LedgerCount, 0);
  auto csv = service::ExportPointsRankCSV(db());
  ASSERT_TRUE(csv);
  EXPECT_EQ(std::count(csv->begin(), csv->end(), '\n'), 1);
}

TEST_P(PointsRankTest, GroupRankingAndStatistics) {
  ThreeMembers();
  auto ranked_groups = service::ListPointsGroupRank(db(), 0);
  ASSERT_TRUE(ranked_groups);
  const auto& groups = *ranked_groups;
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].Group, "A");
  EXPECT_EQ(groups[0].TotalTenths, 185);
  EXPECT_EQ(groups[0].AvgPoints, 9.3);  // 9.25, half away from zero
  EXPECT_EQ(groups[0].TopPlayer, "Alice");
  // Each part of the group's sum holds its own value.
  EXPECT_EQ(groups[0].MemberCount, 2);
  EXPECT_EQ((std::vector<double>{groups[0].WuPoints, groups[0].SiegePoints, groups[0].LandPoints,
                                 groups[0].ManualPoints, groups[0].TopPlayerPoints}),
            (std::vector<double>{9, 3, 1.5, 5, 14}));
  EXPECT_EQ(groups[1].Group, "未分组");
  EXPECT_EQ(groups[1].TopPlayer, "");
  EXPECT_EQ(groups[1].TopPlayerPoints, 0);
  EXPECT_EQ(groups[1].ManualPoints, -1.5);

  auto s = service::ToJSON(*service::GetPointsStats(db()));
  EXPECT_EQ(s["member_count"], 3);
  EXPECT_EQ(s["scored_count"], 2);
  EXPECT_EQ(s["total_points_sum"], 17.5);
  EXPECT_EQ(s["avg_points"], 5.8);
  EXPECT_EQ(s["median_points"], 4.5);
  EXPECT_EQ(s["max_points"], 14);
  EXPECT_EQ(s["min_points"], -1);
  EXPECT_EQ(s["manual_total"], 3.5);
  EXPECT_EQ(s["manual_positive"], 5);
  EXPECT_EQ(s["manual_negative"], -1.5);
  EXPECT_EQ(s["ledger_count"], 3);
  EXPECT_EQ(s["dim_totals"]["wu"], 9);
  EXPECT_EQ(s["dim_totals"]["siege"], 3.5);
  EXPECT_EQ(s["dim_totals"]["land"], 1.5);
  EXPECT_EQ(s["level_distribution"][0], (ordered_json{{"name", "新兵"}, {"color", "#94a3b8"}, {"count", 1}}));
  EXPECT_EQ(s["level_distribution"][1]["count"], 1);
  EXPECT_EQ(s["top_groups"].size(), 2u);
  EXPECT_EQ(s["top_players"].size(), 3u);
}

TEST(PointsMedian, TakesTheMiddleOrHalvesTowardZero) {
  struct Case {
    std::vector<int64_t> tenths;
    int64_t want;
  };
  const std::vector<Case> cases = {
      {{}, 0}, {{30, 10, 20}, 20}, {{1, 2}, 1}, {{-1, -2}, -1}, {{5, 5}, 5}, {{-3, 4}, 0}, {{1, 4, 2, 9}, 3},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(service::MedianTenths(tc.tenths), tc.want) << ::testing::PrintToString(tc.tenths);
}

TEST(PointsLevel, ResolvesAtExactBounds) {
  const auto cfg = model::DefaultPointsLevels();
  struct Case {
    double total;
    std::string want;
  };
  const std::vector<Case> cases = {{-0.1, ""},           {0, "新兵"},  {9.9, "新兵"},
                                   {10 - 1e-10, "精锐"}, {10, "精锐"}, {250, "战神"}};
  for (const auto& tc : cases) {
    auto l = service::ResolveLevel(cfg, tc.total);
    EXPECT_EQ(l ? l->Name : "", tc.want) << tc.total;
  }
  auto off = cfg;
  off.Enabled = false;
  EXPECT_FALSE(service::ResolveLevel(off, 100));
}

TEST(PointsCSV, QuotesAwkwardFields) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"x\ny", "\"x\ny\""},
      {"x\ry", "\"x\ry\""},
      {" lead", "\" lead\""},
      {"\xE3\x80\x80"
       "x",
       "\"\xE3\x80\x80x\""},
      {"\\.", "\"\\.\""},
      {"\\.x", "\\.x"},
      {"trail ", "trail "},
  };
  for (const auto& tc : cases) EXPECT_EQ(service::CSVField(tc.in), tc.want) << tc.in;
}

TEST_P(PointsRankTest, ExportBytes) {
  ThreeMembers();
  auto r = Call("GET", "/v1/points/export", user_db_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=points_rank.csv");
  const std::string want =
      "\xEF\xBB\xBF"
      "排名,玩家ID,名字,分组,等级,总分,武勋,武勋积分,攻城次数,攻城积分,防守次数,防守积分,出征部队,出征积分,驻守部队,"
      "驻守积分,请假次数,请假扣分,周贡献,周贡献积分,总贡献,总贡献积分,势力,势力积分,翻地成功,翻地失败,翻地积分,要塞数,"
      "冰城数,要塞积分,手动积分\n"
      "1,101,Alice,A,精锐,14,80000,8,4,2,1,0,2,0,0,0,0,0,0,0,0,0,0,0,2,1,1,0,0,0,3\n"
      "2,103,张三,A,新兵,4.5,10000,1,2,1,0,0,0,0,0,0,1,0,0,0,0,0,0,0,1,0,0.5,0,0,0,2\n"
      "3,102,\"bob,\"\"x\"\"\",未分组,,-1,5000,0,1,0.5,0,0,0,0,0,0,1,0,0,0,0,0,0,0,0,0,0,0,0,0,-1.5\n";
  EXPECT_EQ(r.body, want);
}

// Names and groups a spreadsheet would run as formulas lead with a quote; the number columns stay numbers, the
// negative manual points included.
TEST_P(PointsRankTest, ExportGuardsTextFieldsAgainstFormulas) {
  struct Case {
    int64_t id;
    std::string name, group, fields;  // fields: player id, name and group as the line writes them
  };
  const std::vector<Case> cases = {
      {201, "=1+1", "-组", "201,'=1+1,'-组,"},
      {202, "@SUM(A1)", "+组", "202,'@SUM(A1),'+组,"},
      {203, "\tTab", "=HYPERLINK(\"x\")", "203,'\tTab,\"'=HYPERLINK(\"\"x\"\")\","},
      {204, "\rCR", "组=", "204,\"'\rCR\",组=,"},
      {205, "plain-name", "A", "205,plain-name,A,"},
  };
  for (const auto& tc : cases) {
    Member(tc.id, tc.name, tc.group, 0);
    Ledger(tc.id, -5, "");
  }
  auto r = Call("GET", "/v1/points/export", user_db_);
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.id);
    const size_t at = r.body.find("," + tc.fields);
    ASSERT_NE(at, std::string::npos) << r.body;
    const std::string line = r.body.substr(at, r.body.find('\n', at) - at);
    EXPECT_TRUE(line.ends_with(",-0.5")) << line;
  }
}

// ---- ledger ----

TEST_P(PointsRankTest, AdjustRoundsToTenthsAndRefuses) {
  Member(12, "m", "", 0);
  struct Case {
    int64_t id;
    double delta;
    int64_t want_tenths;  // 0: refused
    ErrorKind kind;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {12, 0.04, 0, ErrorKind::kPointsZeroDelta},
      {12, -0.04, 0, ErrorKind::kPointsZeroDelta},
      {12, 0.05, 1, ErrorKind::kNone},
      {12, -0.05, -1, ErrorKind::kNone},
      {12, -1.25, -13, ErrorKind::kNone},
      {99, 0, 0, ErrorKind::kPointsMemberMissing},
      {12, std::nan(""), 0, ErrorKind::kNone},
      {12, inf, 0, ErrorKind::kNone},
      {12, -inf, 0, ErrorKind::kNone},
      {12, 1e300, 0, ErrorKind::kNone},
      {12, 9.2e17, 0, ErrorKind::kNone},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.id) + " " + std::to_string(tc.delta));
    const int64_t before = LedgerRows();
    auto row = service::AddManualPointsEx(db(), {.PlayerID = tc.id, .DeltaPoints = tc.delta, .Operator = " op "});
    if (tc.want_tenths == 0) {
      ASSERT_FALSE(row);
      if (tc.kind != ErrorKind::kNone) {
        EXPECT_TRUE(row.error().Is(tc.kind)) << row.error().message();
      }
      EXPECT_EQ(LedgerRows(), before);
      continue;
    }
    ASSERT_TRUE(row) << row.error().message();
    EXPECT_EQ(row->DeltaTenths, tc.want_tenths);
    EXPECT_EQ(row->Reason, "特殊任务");
    EXPECT_EQ(row->Category, tc.want_tenths > 0 ? "奖励" : "惩罚");
    EXPECT_EQ(row->Source, "manual");
    EXPECT_EQ(row->Operator, " op ");
    EXPECT_EQ(row->GroupName, "未分组");
    EXPECT_GT(row->ID, 0);
  }
}

TEST_P(PointsRankTest, BatchLimitsAndFailures) {
  for (int64_t id = 1; id <= 3; ++id) Member(id, "m" + std::to_string(id), "G", 0);
  std::vector<service::BatchAdjustItem> too_many(201, {.PlayerID = 1, .Delta = 1});
  auto refused = service::BatchAdjustPoints(db(), too_many, "op", "", "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "batch size exceeds 200");
  EXPECT_EQ(LedgerRows(), 0);

  std::vector<service::BatchAdjustItem> items(200, {.PlayerID = 1, .Delta = 1, .Reason = "own"});
  items[7] = {.PlayerID = 77, .Delta = 1};
  items[8] = {.PlayerID = 2, .Delta = std::nan("")};
  items[9] = {.PlayerID = 3, .Delta = 2, .Reason = " ", .Category = ""};
  auto r = service::BatchAdjustPoints(db(), items, "op", "default", "cat");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Success.size(), 198u);
  ASSERT_EQ(r->Failed.size(), 2u);
  EXPECT_EQ(r->Failed[0].Error, "member not found");
  auto j = service::ToJSON(*r);
  EXPECT_TRUE(j["failed"][1]["delta"].is_null());
  EXPECT_EQ(j["failed"][1]["player_id"], 2);
  EXPECT_EQ(r->Success[0].Reason, "own");
  EXPECT_EQ(r->Success[0].Source, "batch");
  EXPECT_EQ(r->Success[7].Reason, "default");
  EXPECT_EQ(r->Success[7].Category, "cat");
  EXPECT_EQ(LedgerRows(), 198);
  auto empty = service::BatchAdjustPoints(db(), {}, "op", "", "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(service::ToJSON(*empty),
            (ordered_json{{"success", ordered_json::array()}, {"failed", ordered_json::array()}}));
}

TEST_P(PointsRankTest, TransferWritesBothRowsOrNeither) {
  Member(1, "a", "G", 0);
  Member(2, "b", "", 0);
  auto same = service::TransferPoints(db(), 1, 1, 5, "", "op");
  ASSERT_FALSE(same);
  EXPECT_TRUE(same.error().Is(ErrorKind::kPointsSamePlayer));
  for (double p : {0.0, -1.0, 0.04}) {
    auto zero = service::TransferPoints(db(), 1, 2, p, "", "op");
    ASSERT_FALSE(zero);
    EXPECT_TRUE(zero.error().Is(ErrorKind::kPointsZeroDelta)) << p;
  }
  auto missing = service::TransferPoints(db(), 1, 9, 5, "", "op");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::kPointsMemberMissing));
  EXPECT_FALSE(service::TransferPoints(db(), 1, 2, std::nan(""), "", "op"));
  EXPECT_EQ(LedgerRows(), 0);

  auto ok = service::TransferPoints(db(), 1, 2, 5, " ", "op");
  ASSERT_TRUE(ok) << ok.error().message();
  auto [from, to] = *ok;
  EXPECT_EQ(from.DeltaTenths, -50);
  EXPECT_EQ(to.DeltaTenths, 50);
  EXPECT_EQ(from.Reason, "积分转移（转出）");
  EXPECT_EQ(to.Reason, "积分转移（转入）");
  EXPECT_EQ(from.Category, "转移");
  EXPECT_EQ(from.RelatedID, to.ID);
  EXPECT_EQ(to.RelatedID, from.ID);
  auto stored = orm::First<PointsLedger>(*game_, orm::Query().Eq("id", from.ID));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->RelatedID, to.ID);
}

TEST_P(PointsRankTest, RevokeOnceAndRefusals) {
  Member(1, "a", "G", 0);
  model::PointsSeason s9;
  s9.Key = "s9";
  ASSERT_TRUE(service::SavePointsSeason({"s9", {s9}}));
  auto row = Ledger(1, 30, "old");
  {
    auto r = orm::Update<PointsLedger>(*game_, orm::Query().Eq("id", row.ID), {{"reason", "特殊任务"}});
    ASSERT_TRUE(r);
  }
  auto back = service::RevokeLedger(db(), row.ID, "op", "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->DeltaTenths, -30);
  EXPECT_EQ(back->Reason, "撤销: 特殊任务");
  EXPECT_EQ(back->Category, "撤销");
  EXPECT_EQ(back->Source, "revoke");
  EXPECT_EQ(back->SeasonKey, "old");
  EXPECT_EQ(back->RelatedID, row.ID);
  EXPECT_TRUE(orm::First<PointsLedger>(*game_, orm::Query().Eq("id", row.ID))->Reversed);

  struct Case {
    int64_t id;
    ErrorKind kind;
  };
  for (const auto& tc : std::vector<Case>{{row.ID, ErrorKind::kPointsAlreadyRevoked},
                                          {back->ID, ErrorKind::kPointsAlreadyRevoked},
                                          {999999, ErrorKind::kPointsLedgerMissing}}) {
    auto again = service::RevokeLedger(db(), tc.id, "op", "");
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().Is(tc.kind)) << again.error().message();
  }
  EXPECT_EQ(LedgerRows(), 2);

  // A member who left: refused, and the row stays as it was.
  auto gone = Ledger(55, 10, "");
  auto left = service::RevokeLedger(db(), gone.ID, "op", "");
  ASSERT_FALSE(left);
  EXPECT_TRUE(left.error().Is(ErrorKind::kPointsMemberMissing));
  EXPECT_FALSE(orm::First<PointsLedger>(*game_, orm::Query().Eq("id", gone.ID))->Reversed);
  EXPECT_EQ(LedgerRows(), 3);
  // The pair of rows adds nothing to the ranking.
  EXPECT_EQ(Ranked({.SeasonKey = "old"})[0].ManualPoints, 0);
}

TEST_P(PointsRankTest, RacingRevocationsWriteOneRow) {
  Member(1, "a", "G", 0);
  auto row = Ledger(1, 30, "");
  constexpr int kThreads = 6;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int attempt = 0; attempt < 50; ++attempt) {
        auto r = service::RevokeLedger(db(), row.ID, "op", "");
        if (r) ++ok;
        if (r || r.error().Is(ErrorKind::kPointsAlreadyRevoked)) return;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(*orm::Count<PointsLedger>(*game_, orm::Query().Eq("source", "revoke")), 1);
}

TEST_P(PointsRankTest, LedgerListPagesAndFilters) {
  Member(1, "alice", "G", 0);
  for (int i = 0; i < 25; ++i) Ledger(1, 1, i % 2 ? "s1" : "s2", kT0 + (i < 20 ? 0 : i));
  Ledger(1, 1, "");
  struct Case {
    service::LedgerQuery q;
    size_t rows;
    int64_t total;
  };
  const std::vector<Case> cases = {
      {{.PageSize = 500}, 20, 26},
      {{.PageSize = 200}, 26, 26},
      {{.PageSize = 201}, 20, 26},
      {{.Page = 2, .PageSize = 20}, 6, 26},
      {{.SeasonKey = "s1"}, 13, 13},
      {{.Keyword = "ee"}, 20, 26},
      {{.Keyword = "zz"}, 0, 0},
      {{.FromAt = kT0 + 21, .ToAt = kT0 + 23}, 3, 3},
      {{.Page = std::numeric_limits<int64_t>::max(), .PageSize = 200}, 0, 26},
  };
  for (const auto& tc : cases) {
    auto page = service::ListPointsLedgerEx(db(), tc.q);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(page->Rows.size(), tc.rows);
    EXPECT_EQ(page->Total, tc.total);
  }
  auto p0 = service::ListPointsLedgerEx(db(), {.Page = 0, .PageSize = 30});
  auto p1 = service::ListPointsLedgerEx(db(), {.Page = 1, .PageSize = 30});
  ASSERT_TRUE(p0 && p1);
  ASSERT_EQ(p0->Rows.size(), 26u);
  EXPECT_EQ(p0->Rows[0].ID, p1->Rows[0].ID);
  EXPECT_EQ(p0->Rows[0].CreatedAt, kT0 + 24);
  // Equal times: the higher id first.
  EXPECT_GT(p0->Rows[6].ID, p0->Rows[7].ID);
  EXPECT_EQ(p0->Rows[6].CreatedAt, p0->Rows[7].CreatedAt);
}

// ---- routes ----

TEST_P(PointsRankTest, ReadingRoutes) {
  ThreeMembers();
  auto rank = Data("/v1/points/rank?limit=1001&sort=MANUAL");
  EXPECT_EQ(rank["count"], 3);
  EXPECT_EQ(rank["items"][0]["player_id"], 101);
  EXPECT_TRUE(rank["rules"].is_object());
  EXPECT_TRUE(rank["season"].is_object());
  EXPECT_EQ(Data("/v1/points/rank?limit=1")["count"], 1);
  EXPECT_EQ(Data("/v1/points/group-rank?limit=501")["count"], 2);
  EXPECT_EQ(Data("/v1/points/stats")["member_count"], 3);

  struct Case {
    std::string target;
    int status;
    std::string message;
  };
  for (const auto& tc : std::vector<Case>{{"/v1/points/player/0", 400, "player id 无效"},
                                          {"/v1/points/player/abc", 400, "player id 无效"},
                                          {"/v1/points/player/999", 404, "成员不存在"}}) {
    EXPECT_EQ(Get(tc.target, tc.status)["message"], tc.message) << tc.target;
  }
  auto detail = Data("/v1/points/player/102");
  EXPECT_EQ(detail["player"]["name"], "bob,\"x\"");
  ASSERT_EQ(detail["ledger"].size(), 1u);
  EXPECT_EQ(detail["ledger"][0]["delta"], -1.5);

  auto big = Data("/v1/points/ledger?page_size=500");
  EXPECT_EQ(big["page_size"], 500);
  EXPECT_EQ(big["total"], 3);
  auto bad = Data("/v1/points/ledger?page_size=x&page=");
  EXPECT_EQ(bad["page_size"], 0);
  EXPECT_EQ(bad["page"], 0);
  EXPECT_EQ(bad["list"].size(), 3u);
}

TEST_P(PointsRankTest, WritingRoutes) {
  Member(12, "m", "G", 0);
  Member(1234567, "big", "G", 0);
  ExpectRoutes({
      {"adjust", "player_id=12&delta=0.5", kForm, 200, "积分调整成功"},
      {"adjust", R"({"player_id":1234567,"delta":1})", kJSON, 200, "积分调整成功"},
      {"adjust", R"({"player_id":"12","delta":"2"})", kJSON, 200, "积分调整成功"},
      {"adjust", R"({"player_id":12.5,"delta":1})", kJSON, 400, "player_id 无效"},
      {"adjust", "player_id=0&delta=1", kForm, 400, "player_id 无效"},
      {"adjust", "player_id=12&delta=abc", kForm, 400, "delta 无效，支持如 1、0.5、-1"},
      {"adjust", "player_id=12&delta=NaN", kForm, 400, "delta 无效，支持如 1、0.5、-1"},
      {"adjust", "player_id=12&delta=1e300", kForm, 400, "delta 无效，支持如 1、0.5、-1"},
      {"adjust", "player_id=12&delta=0", kForm, 400, "delta 不能为 0"},
      {"adjust", "player_id=13&delta=0", kForm, 404, "成员不存在，请先同步同盟成员"},
      {"batch-adjust", "player_ids=12,%20x,-3,1234567&delta=1", kForm, 200, "批量调整完成：成功 2，失败 0"},
      {"batch-adjust",
       R"({"items":[{"player_id":12,"delta":1,"reason":"own"},{"player_id":5,"delta":1}],"reason":"top"})", kJSON, 200,
       "批量调整完成：成功 1，失败 1"},
      {"batch-adjust", "reason=x", kForm, 400, "请提供 items 或 player_ids"},
      {"batch-adjust", "items=%5B1", kForm, 400, "items JSON 无效"},
      {"transfer", "from_player_id=12&to_player_id=12&delta=1", kForm, 400, "转移双方不能是同一人"},
      {"transfer", "from_player_id=12&to_player_id=1234567&delta=-1", kForm, 400, "转移积分需为正数"},
      {"transfer", "from_player_id=x&to_player_id=12&delta=1", kForm, 400, "from_player_id / to_player_id 无效"},
      {"transfer", "from_player_id=12&to_player_id=1234567&points=2", kForm, 200, "积分转移成功"},
      {"transfer", "from_player_id=12&to_player_id=99&points=2", kForm, 404, "成员不存在，请先同步同盟成员"},
      {"revoke", "ledger_id=abc", kForm, 400, "ledger_id 无效"},
      {"revoke", "id=999999", kForm, 404, "流水不存在"},
  });
  auto first = orm::First<PointsLedger>(*game_, orm::Query().Eq("player_id", 12));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->DeltaTenths, 5);
  EXPECT_EQ(first->Operator, "user1");
  auto own = orm::Find<PointsLedger>(*game_, orm::Query().Eq("source", "batch").Eq("player_id", 12));
  ASSERT_TRUE(own);
  ASSERT_EQ(own->size(), 2u);
  EXPECT_EQ((*own)[1].Reason, "own");

  auto revoke = Post("revoke", "id=" + std::to_string(first->ID));
  EXPECT_EQ(revoke.status, 200);
  EXPECT_EQ(revoke.env["message"], "流水已撤销");
  EXPECT_EQ(revoke.env["data"]["delta"], -0.5);
  EXPECT_EQ(Post("revoke", "ledger_id=" + std::to_string(first->ID)).env["message"], "该流水已撤销");
  EXPECT_EQ(Post("revoke", R"({"ledger_id":)" + revoke.env["data"]["ledger"]["id"].dump() + "}", kJSON).env["message"],
            "该流水已撤销");

  auto as_user = Post("adjust", "player_id=12&delta=1", kForm, user_db_);
  EXPECT_EQ(as_user.status, 403);
}

// ---- bounds and sums ----

// Texts of n characters, each of three bytes: the bounds count characters, as MySQL's columns do.
std::string Chars(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += "积";
  return out;
}

TEST_P(PointsRankTest, EveryMovementIsBounded) {
  Member(12, "m", "G", 0);
  Member(13, "n", "G", 0);
  const std::string too_large = "delta 超出范围，单次最多 ±1000000";
  ExpectRoutes({
      {"adjust", "player_id=12&delta=1000000", kForm, 200, "积分调整成功"},
      {"adjust", "player_id=12&delta=-1000000", kForm, 200, "积分调整成功"},
      {"adjust", "player_id=12&delta=1000000.1", kForm, 400, too_large},
      {"adjust", R"({"player_id":"12","delta":9e17})", kJSON, 400, too_large},
      {"adjust", "player_id=12&delta=-9e17", kForm, 400, too_large},
      {"transfer", "from_player_id=12&to_player_id=13&points=1000000", kForm, 200, "积分转移成功"},
      {"transfer", "from_player_id=12&to_player_id=13&points=1000000.5", kForm, 400, "转移积分不能超过 1000000"},
      {"batch-adjust", "player_ids=12,13&delta=2000000", kForm, 400, too_large + "（player_id 12）"},
      {"batch-adjust", R"({"items":[{"player_id":12,"delta":1},{"player_id":13,"delta":-1e7}]})", kJSON, 400,
       too_large + "（player_id 13）"},
  });
  auto rank = Data("/v1/points/rank");
  EXPECT_EQ(rank["items"][0]["manual_points"], 1000000);
  EXPECT_EQ(rank["items"][1]["manual_points"], -1000000);
}

// Rows written before movements were bounded (or straight into the database, or by an imported backup) can add up
// beyond any figure a reply shows exactly: that member is left out of every view, with a log line, and named where
// asked for; everyone else is answered. Revoking the rows mends it.
TEST_P(PointsRankTest, SumsBeyondTheRangeLeaveOutThatMemberUntilRevoked) {
  Member(1, "a", "G", 0);
  Member(2, "b", "H", 0);
  const int64_t huge = 9'000'000'000'000'000'000;  // 9e17 points: two overflow 64 bits
  const auto r1 = Ledger(1, huge, "");
  const auto r2 = Ledger(1, huge, "");
  Ledger(2, 30, "");
  auto expect_left_out = [&] {
    {
      fixtures::LogCapture log;
      auto ranked = service::RankPoints(db(), {});
      ASSERT_TRUE(ranked) << ranked.error().message();
      EXPECT_EQ(Ids(ranked->Items), std::vector<int64_t>{2});
      ASSERT_EQ(ranked->LeftOut.size(), 1u);
      EXPECT_EQ(ranked->LeftOut[0].PlayerID, 1);
      EXPECT_EQ(log.Count("[points] 成员积分超出可精确显示的范围，排名中略去该成员 player_id=1 name=\"a\""), 1u);
    }
    auto rank = Data("/v1/points/rank");
    ASSERT_EQ(rank["count"], 1);
    EXPECT_EQ(rank["items"][0]["name"], "b");
    auto groups = Data("/v1/points/group-rank");
    ASSERT_EQ(groups["count"], 1);
    EXPECT_EQ(groups["items"][0]["group"], "H");
    auto stats = Data("/v1/points/stats");
    EXPECT_EQ(stats["member_count"], 1);
    EXPECT_EQ(stats["manual_total"], 3);
    EXPECT_EQ(Data("/v1/points/player/2")["player"]["manual_points"], 3);
    EXPECT_EQ(Get("/v1/points/player/1", 500)["message"], "查询失败: points sum out of range: player_id 1 (a)");
    auto csv = Call("GET", "/v1/points/export", admin_db_);
    EXPECT_EQ(csv.status, 200);
    EXPECT_EQ(std::count(csv.body.begin(), csv.body.end(), '\n'), 2) << csv.body;
  };
  expect_left_out();
  // Further movements of that member are refused, except those that bring the sum back toward the range.
  const std::string beyond = "delta 超出范围，成员积分合计最多 ±900719925474099.1";
  ExpectRoutes({{"adjust", "player_id=1&delta=1", kForm, 400, beyond},
                {"transfer", "from_player_id=2&to_player_id=1&points=1", kForm, 400, beyond},
                {"adjust", "player_id=1&delta=-1", kForm, 200, "积分调整成功"}});
  ASSERT_EQ(Post("revoke", "id=" + std::to_string(r1.ID)).status, 200);
  expect_left_out();  // 9e17 points alone is beyond the exact range too
  ASSERT_EQ(Post("revoke", "id=" + std::to_string(r2.ID)).status, 200);
  auto rank = Data("/v1/points/rank");
  ASSERT_EQ(rank["count"], 2);
  EXPECT_EQ(rank["items"][0]["name"], "b");
  EXPECT_EQ(rank["items"][0]["manual_points"], 3);
  EXPECT_EQ(rank["items"][1]["manual_points"], -1);  // the one movement back that was taken
  EXPECT_EQ(Data("/v1/points/stats")["manual_total"], 2);
}

// Sums that leave 64 bits on either side, chosen so that a wrapped figure would fall inside the range: the
// row-by-row sum must check both bounds, or the member is ranked with a few tenths.
TEST_P(PointsRankTest, SumsBeyondEitherBoundAreLeftOutNotWrapped) {
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min(), kMax = std::numeric_limits<int64_t>::max();
  Member(1, "above", "G", 0);
  Member(2, "below", "G", 0);
  Member(3, "within", "G", 0);
  Ledger(1, kMax, "");
  Ledger(1, kMax, "");  // 2^64 - 2 tenths, which wraps to -2
  Ledger(2, kMin, "");
  Ledger(2, kMin + 50, "");  // 50 - 2^64 tenths, which wraps to 50
  Ledger(3, 30, "");
  auto ranked = service::RankPoints(db(), {});
  ASSERT_TRUE(ranked) << ranked.error().message();
  EXPECT_EQ(Ids(ranked->Items), std::vector<int64_t>{3});
  std::vector<int64_t> left_out;
  for (const auto& m : ranked->LeftOut) left_out.push_back(m.PlayerID);
  std::sort(left_out.begin(), left_out.end());
  EXPECT_EQ(left_out, (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(Data("/v1/points/stats")["manual_total"], 3);
}

// A movement may not take a member's ledger sum past the range in any season it counts in: refused in the style of
// the amount's bound, whole batches and transfers included, and a revocation that would do it too.
TEST_P(PointsRankTest, MovementsStopAtTheMembersTotalBound) {
  Member(1, "a", "G", 0);
  Member(2, "b", "G", 0);
  Member(3, "c", "G", 0);
  const int64_t edge = model::kMaxFigureTenths - 5;  // half a point below the bound
  ASSERT_TRUE(service::SavePointsSeason({"s1", {model::PointsSeason{.Key = "s1"}}}));
  Ledger(1, edge, "s1");
  const std::string beyond = "delta 超出范围，成员积分合计最多 ±900719925474099.1";
  ExpectRoutes({
      {"adjust", "player_id=1&delta=0.5", kForm, 200, "积分调整成功"},  // exactly at the bound
      {"adjust", "player_id=1&delta=0.1", kForm, 400, beyond},
      {"adjust", R"({"player_id":1,"delta":-0.1})", kJSON, 200, "积分调整成功"},
      {"transfer", "from_player_id=2&to_player_id=1&points=0.2", kForm, 400, beyond},
  });
  auto batch = Post("batch-adjust", R"({"items":[{"player_id":1,"delta":0.1},{"player_id":1,"delta":0.1}]})", kJSON);
  ASSERT_EQ(batch.status, 200) << batch.env.dump();
  EXPECT_EQ(batch.env["data"]["success"].size(), 1u);
  ASSERT_EQ(batch.env["data"]["failed"].size(), 1u);
  EXPECT_EQ(batch.env["data"]["failed"][0]["error"], beyond);
  auto rank = Ranked();
  ASSERT_EQ(rank.size(), 3u);
  EXPECT_EQ(rank[0].Tenths(service::PointsDim::kManual), model::kMaxFigureTenths);

  // Revoking a negative row is a movement too: refused where it would take the sum past the bound.
  struct Case {
    std::string name;
    int64_t player;
    std::vector<std::pair<int64_t, std::string>> rows;  // tenths and season; the last one is revoked
  };
  const std::vector<Case> cases = {
      {"the season's sum", 2, {{edge, "s1"}, {10, "s1"}, {-10, "s1"}}},
      // Every row adds up to 0, but the season s1 sees the row without a season too.
      {"a row without a season counts in every season", 3, {{edge, ""}, {10, "s1"}, {-edge, "s2"}, {-10, "s1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    PointsLedger last;
    for (const auto& [tenths, season] : tc.rows) last = Ledger(tc.player, tenths, season);
    const int64_t before = LedgerRows();
    auto revoke = service::RevokeLedger(db(), last.ID, "op", "");
    ASSERT_FALSE(revoke);
    EXPECT_EQ(revoke.error().message(), beyond);
    EXPECT_FALSE(orm::First<PointsLedger>(*game_, orm::Query().Eq("id", last.ID))->Reversed);
    EXPECT_EQ(LedgerRows(), before);
  }
}

// Movements racing toward the bound: the sum is read and the row written under one lock, so of 40 at once only
// those that fit are accepted and the member stays ranked.
TEST_P(PointsRankTest, RacingMovementsStopAtTheMembersTotalBound) {
  constexpr int kRacers = 40;
  constexpr double kStep = 1'000'000;  // points per movement
  const int64_t room = 15'000'000;     // 1.5e6 points in tenths: one step fits
  struct Case {
    const char* name;
    int64_t target;
    std::function<bool(sql::Executor*)> move;
  };
  const std::vector<Case> cases = {
      {"adjust", 1,
       [&](sql::Executor* db) {
         return service::AddManualPointsEx(db, {.PlayerID = 1, .DeltaPoints = kStep}).has_value();
       }},
      {"transfer", 3,
       [&](sql::Executor* db) { return service::TransferPoints(db, 2, 3, kStep, "", "op").has_value(); }},
  };
  Member(1, "a", "G", 0);
  Member(2, "b", "G", 0);
  Member(3, "c", "G", 0);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Ledger(tc.target, model::kMaxFigureTenths - room, "");
    std::atomic<int> accepted{0};
    std::latch start(kRacers);
    std::vector<std::thread> racers;
    for (int i = 0; i < kRacers; ++i) {
      racers.emplace_back([&] {
        start.arrive_and_wait();
        if (tc.move(db())) ++accepted;
      });
    }
    for (auto& r : racers) r.join();
    EXPECT_EQ(accepted.load(), 1);
    auto sum = game_->Raw("SELECT SUM(delta_tenths) FROM points_ledger WHERE player_id = ?", {tc.target});
    ASSERT_TRUE(sum) << sum.error().message();
    EXPECT_LE(sum->rows[0][0].AsInt(), model::kMaxFigureTenths);
    bool ranked = false;
    for (const auto& item : Ranked()) ranked = ranked || item.PlayerID == tc.target;
    EXPECT_TRUE(ranked) << "the member is still in the ranking";
  }
}

// The other sources of a member's figures: counts past 64 bits in the stored member lists, level sums past 64
// bits in the land records. Only that member is left out.
TEST_P(PointsRankTest, OtherFiguresBeyondTheRangeLeaveOutOnlyTheirMember) {
  Member(1, "a", "G", 0);
  Member(2, "b", "G", 0);
  Member(3, "c", "G", 0);
  ASSERT_TRUE(
      game_->Exec("INSERT INTO task (id, name, user_list) VALUES (1, 't', "
                  "'{\"1\":{\"id\":1,\"atk_num\":1e20},\"2\":{\"id\":2,\"atk_num\":2}}')"));
  Land(3, "c", 1, std::numeric_limits<int64_t>::max());
  Land(3, "c", 1, std::numeric_limits<int64_t>::max());
  Land(2, "b", 1, 1);
  // A record without an outcome counts neither way, also where SQLite's sums overflow and rows are added one by one.
  ASSERT_TRUE(
      game_->Exec("INSERT INTO land_record (player_id, player_name, is_success, land_level, battle_id) VALUES (2, 'b', "
                  "NULL, 5, 99)"));
  auto ranked = service::RankPoints(db(), {});
  ASSERT_TRUE(ranked) << ranked.error().message();
  EXPECT_EQ(Ids(ranked->Items), std::vector<int64_t>{2});
  std::vector<int64_t> left;
  for (const auto& m : ranked->LeftOut) left.push_back(m.PlayerID);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ranked->Items[0].SiegeCount, 2);
  EXPECT_EQ(ranked->Items[0].LandSuccess, 1);
  EXPECT_EQ(ranked->Items[0].LandFail, 0);
  EXPECT_EQ(Data("/v1/points/rank")["count"], 1);
}

// Members each inside the exact range whose sums together are not: the member that would take a group's or the
// alliance's sums beyond it is left out of them, with a log line, and the rest is answered.
TEST_P(PointsRankTest, GroupAndStatisticsSumsLeaveOutTheMemberThatWouldOverflowThem) {
  const int64_t near = model::kMaxFigureTenths / 2 + 1;
  Member(1, "a", "G", 0);
  Member(2, "b", "G", 0);
  Member(3, "c", "H", 0);
  Ledger(1, near, "");
  Ledger(2, near, "");
  Ledger(3, 10, "");
  auto rows = Ranked();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].TotalTenths, near);
  fixtures::LogCapture log;
  auto groups = Data("/v1/points/group-rank");
  ASSERT_EQ(groups["count"], 2);
  EXPECT_EQ(groups["items"][0]["group"], "G");
  EXPECT_EQ(groups["items"][0]["member_count"], 1);
  EXPECT_EQ(groups["items"][0]["total_points"], model::TenthsToPoints(near));
  EXPECT_EQ(groups["items"][1]["group"], "H");
  EXPECT_EQ(log.Count("分组 \"G\" 的合计中略去该成员 player_id=2"), 1u);
  auto stats = Data("/v1/points/stats");
  EXPECT_EQ(stats["member_count"], 2);
  EXPECT_EQ(stats["manual_total"], model::TenthsToPoints(near + 10));
  EXPECT_EQ(log.Count("统计中略去该成员 player_id=2"), 1u);
  // Two points less and the figures are exact again.
  Ledger(1, -20, "");
  groups = Data("/v1/points/group-rank");
  EXPECT_EQ(groups["items"][0]["member_count"], 2);
  EXPECT_EQ(groups["items"][0]["total_points"], model::TenthsToPoints(2 * near - 20));
  EXPECT_EQ(Data("/v1/points/stats")["member_count"], 3);
}

TEST_P(PointsRankTest, StatisticsTotalIsCheckedWhereEveryDimensionFits) {
  // Half the exact range each, one from the manual points, the other from wu: every dimension's sum fits, the
  // members' total does not.
  const int64_t half = model::kMaxFigureTenths / 2 + 1;
  const int64_t wu_tenths = (half / 10 + 1) * 10;
  Member(1, "a", "G", 0);
  Member(2, "b", "H", (half / 10 + 1) * 10000);
  Ledger(1, half, "");
  auto rows = Ranked();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].TotalTenths, wu_tenths);
  EXPECT_EQ(rows[1].TotalTenths, half);
  // The member whose addition would take the total past the range is left out of it, not summed inexactly.
  fixtures::LogCapture log;
  auto stats = service::GetPointsStats(db());
  ASSERT_TRUE(stats) << stats.error().message();
  EXPECT_EQ(stats->MemberCount, 1);
  EXPECT_EQ(stats->TotalPointsSum, model::TenthsToPoints(wu_tenths));
  EXPECT_EQ(log.Count("统计中略去该成员 player_id=1"), 1u);
  EXPECT_EQ(Data("/v1/points/stats")["member_count"], 1);
  // Less wu and the total is exact again.
  ASSERT_TRUE(orm::Update<model::TeamUser>(*game_, orm::Query().Eq("id", 2), {{"wu", int64_t{10000}}}));
  auto mended = service::GetPointsStats(db());
  ASSERT_TRUE(mended) << mended.error().message();
  EXPECT_EQ(mended->TotalPointsSum, model::TenthsToPoints(half + 10));
}

TEST_P(PointsRankTest, TextsLongerThanTheirColumnsAreRefusedAlike) {
  Member(12, "m", "G", 0);
  Member(13, Chars(64), Chars(64), 0);
  Member(14, Chars(65), "G", 0);
  Member(15, "g", Chars(65), 0);
  const std::string reason_too_long = "reason 过长，最多 255 个字符";
  ExpectRoutes({
      {"adjust", "player_id=12&delta=1&reason=" + Chars(255), kForm, 200, "积分调整成功"},
      {"adjust", "player_id=12&delta=1&reason=" + Chars(256), kForm, 400, reason_too_long},
      {"adjust", "player_id=12&delta=1&category=" + Chars(64), kForm, 200, "积分调整成功"},
      {"adjust", "player_id=12&delta=1&category=" + Chars(65), kForm, 400, "category 过长，最多 64 个字符"},
      {"adjust", "player_id=13&delta=1", kForm, 200, "积分调整成功"},
      {"adjust", "player_id=14&delta=1", kForm, 400, "成员名过长，最多 64 个字符"},
      {"adjust", "player_id=15&delta=1", kForm, 400, "分组名过长，最多 64 个字符"},
      // The rows' reasons carry "（转出）" or "（转入）", four characters.
      {"transfer", "from_player_id=12&to_player_id=13&points=1&reason=" + Chars(251), kForm, 200, "积分转移成功"},
      {"transfer", "from_player_id=12&to_player_id=13&points=1&reason=" + Chars(252), kForm, 400,
       "reason 过长，最多 251 个字符"},
      {"transfer", "from_player_id=12&to_player_id=14&points=1", kForm, 400, "成员名过长，最多 64 个字符"},
      {"batch-adjust", "player_ids=12,13&delta=1&reason=" + Chars(256), kForm, 400, reason_too_long},
      {"batch-adjust", "player_ids=12,14&delta=1", kForm, 200, "批量调整完成：成功 1，失败 1"},
  });
  // Stored whole on both engines.
  auto longest = orm::First<PointsLedger>(*game_, orm::Query().Eq("reason", Chars(255)));
  ASSERT_TRUE(longest) << longest.error().message();
  auto named = orm::First<PointsLedger>(*game_, orm::Query().Eq("player_id", 13).Eq("source", "manual"));
  ASSERT_TRUE(named);
  EXPECT_EQ(named->PlayerName, Chars(64));

  // A revocation's own reason is bounded; the one made from the revoked reason is cut to fit.
  auto a = Post("revoke", "id=" + std::to_string(longest->ID) + "&reason=" + Chars(256));
  EXPECT_EQ(a.status, 400);
  EXPECT_EQ(a.env["message"], reason_too_long);
  a = Post("revoke", "id=" + std::to_string(longest->ID));
  ASSERT_EQ(a.status, 200) << a.env.dump();
  const std::string cut = a.env["data"]["ledger"]["reason"];
  EXPECT_EQ(cut, ("撤销: " + Chars(255)).substr(0, std::string("撤销: ").size() + 251 * 3));
}

// A fault inside the batch's transaction (a trigger refusing a late item) leaves no row of it behind.
TEST_P(PointsRankTest, BatchIsWrittenWholeOrNotAtAll) {
  for (int64_t id = 1; id <= 200; ++id) Member(id, std::string("m").append(std::to_string(id)), "G", 0);
  const std::string trigger =
      IsMySQL() ? "CREATE TRIGGER fault BEFORE INSERT ON points_ledger FOR EACH ROW BEGIN IF NEW.player_id = 150 "
                  "THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'injected fault'; END IF; END"
                : "CREATE TRIGGER fault BEFORE INSERT ON points_ledger WHEN NEW.player_id = 150 "
                  "BEGIN SELECT RAISE(ABORT, 'injected fault'); END";
  ASSERT_TRUE(game_->Exec(trigger));
  // The fault strikes at item 150, after 149 inserts of the same transaction.
  std::vector<service::BatchAdjustItem> items;
  ordered_json list = ordered_json::array();
  for (int64_t id = 1; id <= 200; ++id) {
    items.push_back({.PlayerID = id, .Delta = 1});
    list.push_back({{"player_id", id}, {"delta", 1}});
  }
  auto direct = service::BatchAdjustPoints(db(), items, "op", "", "");
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message().find("injected fault"), std::string::npos) << direct.error().message();
  EXPECT_EQ(LedgerRows(), 0);

  auto a = Post("batch-adjust", ordered_json{{"items", list}}.dump(), kJSON);
  EXPECT_EQ(a.status, 500);
  EXPECT_TRUE(a.env["message"].get<std::string>().starts_with("操作失败: ")) << a.env.dump();
  EXPECT_EQ(LedgerRows(), 0);

  ASSERT_TRUE(game_->Exec("DROP TRIGGER fault"));
  // Without the fault the batch goes through; a missing member is refused for itself, not for the batch.
  items.back() = {.PlayerID = 999, .Delta = 1};
  auto ok = service::BatchAdjustPoints(db(), items, "op", "", "");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Success.size(), 199u);
  ASSERT_EQ(ok->Failed.size(), 1u);
  EXPECT_EQ(ok->Failed[0].Error, "member not found");
  EXPECT_EQ(LedgerRows(), 199);
}

// The member filter of the ranking and the ledger's keyword read a backslash alike on both engines.
TEST_P(PointsRankTest, FiltersTakeABackslashAsItself) {
  Member(1, "a\\b", "G", 0);
  Member(2, "ab", "G", 0);
  Member(3, "a%b", "G", 0);
  Ledger(1, 1, "");
  Ledger(2, 1, "");
  struct Case {
    std::string name;
    std::vector<int64_t> ids;
  };
  for (const auto& tc : std::vector<Case>{{"a\\b", {1}}, {"\\", {1}}, {"a%b", {1, 2, 3}}, {"a_b", {1, 3}}}) {
    auto got = Ids(Ranked({.Name = tc.name, .SortBy = "name"}));
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, tc.ids) << tc.name;
  }
  ASSERT_TRUE(orm::Update<PointsLedger>(*game_, orm::Query().Eq("player_id", 1), {{"player_name", "a\\b"}}));
  ASSERT_TRUE(orm::Update<PointsLedger>(*game_, orm::Query().Eq("player_id", 2), {{"player_name", "ab"}}));
  auto page = service::ListPointsLedgerEx(db(), {.Keyword = "a\\b"});
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Rows.size(), 1u);
  EXPECT_EQ(page->Rows[0].PlayerID, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, PointsRankTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
