#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "common/timeutil.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "http/handle/api_fixture.h"
#include "model/game_records.h"
#include "service/wu_rank.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

// Local noon of a calendar day.
int64_t Noon(int year, int month, int day) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = 12;
  t.tm_isdst = -1;
  return common::FromLocalTime(t);
}

TEST(WeekStartMonday, IsTheMondayMidnightOfTheWeek) {
  struct Case {
    int day;  // of December 2026; the 14th is a Monday
    std::string monday;
  };
  for (const auto& tc : std::vector<Case>{
           {14, "2026-12-14"}, {16, "2026-12-14"}, {20, "2026-12-14"}, {21, "2026-12-21"}, {13, "2026-12-07"}}) {
    SCOPED_TRACE(tc.day);
    const int64_t monday = service::weekStartMonday(Noon(2026, 12, tc.day));
    EXPECT_EQ(common::FormatDateTime(monday), tc.monday + " 00:00:00");
  }
}

// The ranking's text against the JSON values of its fields, key order and all, over awkward texts and figures.
TEST(WuRankJSON, TextIsTheBytesOfItsValue) {
  const std::vector<service::WuPersonalRankItem> personal = {
      {1, INT64_MAX, "<b>&amp;</b>", "\"组\" \\", INT64_MIN, 0, -1},
      {2, 0, "", "bad\xff\xc3", 5, 6, 7},
      {3, -9, "名字\u2028\t\x01", "\xe2\x80", 0, INT64_MAX, INT64_MIN},
  };
  const std::vector<service::WuGroupRankItem> groups = {
      {1, "<g>&", 3, INT64_MAX, 2, 0, -4},
      {2, "", 0, INT64_MIN, 0, 1, 0},
      {3, "组\xc0", 1, 1, 1, 1, 1},
  };
  auto personal_json = [](const service::WuPersonalRankItem& p) {
    return ordered_json{{"rank", p.Rank}, {"player_id", p.PlayerID}, {"name", p.Name},  {"group", p.Group},
                        {"wu", p.Wu},     {"delta_wu", p.DeltaWu},   {"power", p.Power}};
  };
  auto group_json = [](const service::WuGroupRankItem& g) {
    return ordered_json{{"rank", g.Rank},
                        {"group", g.Group},
                        {"member_count", g.MemberCount},
                        {"total_wu", g.TotalWu},
                        {"average_wu", g.AverageWu},
                        {"zero_wu_count", g.ZeroWuCount},
                        {"delta_total_wu", g.DeltaTotalWu}};
  };
  struct Case {
    const char* name;
    bool group_board;
    size_t items;  // of the board's list
    std::string note, base_date, compare_date;
  };
  const std::vector<Case> cases = {
      {"personal, nothing optional", false, 3, "", "", ""},
      {"groups with a note and dates", true, 3, "说明<&>\"", "2026-12-14", "2026-12-16"},
      {"an empty board", false, 0, "", "", "2026-12-16"},
      {"an empty group board", true, 0, "n", "", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    service::WuRankResult r;
    r.IsGroupRanking = tc.group_board;
    r.Period = "we\xffk";
    r.Scope = tc.group_board ? "group" : "<alliance>";
    r.Note = tc.note;
    r.BaseDate = tc.base_date;
    r.CompareDate = tc.compare_date;
    ordered_json items = ordered_json::array();
    for (size_t i = 0; i < tc.items; ++i) {
      if (tc.group_board) {
        r.Groups.push_back(groups[i]);
        items.push_back(group_json(groups[i]));
      } else {
        r.Personal.push_back(personal[i]);
        items.push_back(personal_json(personal[i]));
      }
    }
    // Items of the other kind are not the board's.
    if (tc.group_board) {
      r.Personal = personal;
    } else {
      r.Groups = groups;
    }
    std::string text = "x";  // appended after what is there
    r.AppendItemsJSON(text);
    EXPECT_EQ(text, "x" + common::EncodeJSON(items));
    ordered_json whole = {{"items", items}, {"period", r.Period}, {"scope", r.Scope}, {"count", tc.items}};
    if (!tc.note.empty()) whole["note"] = tc.note;
    if (!tc.base_date.empty()) whole["base_date"] = tc.base_date;
    if (!tc.compare_date.empty()) whole["compare_date"] = tc.compare_date;
    text = "x";
    r.AppendJSON(text);
    EXPECT_EQ(text, "x" + common::EncodeJSON(whole));
  }
}

class WuRankTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("wu"), "", "", "", "", "", 1);
    ASSERT_TRUE(rec) << rec.error().message();
    auto db = database::GetGameDB(rec->Name);
    ASSERT_TRUE(db) << db.error().message();
    game_ = *db;
    bound_ = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec->ID}});
  }
  void Member(int64_t id, const std::string& name, const std::string& group, int64_t wu, int64_t power = 0) {
    model::TeamUser u;
    u.Id = id;
    u.Name = name;
    u.Group = group;
    u.Wu = wu;
    u.Power = power;
    ASSERT_TRUE(orm::Insert(*game_, u));
  }
  void Snapshot(int64_t id, const std::string& date, int64_t wu) {
    model::WuSnapshot s;
    s.PlayerID = id;
    s.SnapshotDate = date;
    s.Wu = wu;
    ASSERT_TRUE(orm::Insert(*game_, s));
  }
  // "rank:player_id:delta" of each personal item, or "rank:group:delta_total" of each group item.
  static std::vector<std::string> Summary(const service::WuRankResult& r) {
    std::vector<std::string> out;
    for (const auto& p : r.Personal) out.push_back(fmt::format("{}:{}:{}", p.Rank, p.PlayerID, p.DeltaWu));
    for (const auto& g : r.Groups) out.push_back(fmt::format("{}:{}:{}", g.Rank, g.Group, g.DeltaTotalWu));
    return out;
  }
  ordered_json Rank(const std::string& query) {
    auto r = Call("GET", "/v1/wu/rank" + query, bound_);
    EXPECT_EQ(r.status, 200) << r.body;
    return Envelope(r)["data"];
  }

  sql::DBPtr game_;
  std::string bound_;
};

// Wednesday 2026-12-16: yesterday is the 15th, the week started on Monday the 14th.
TEST_P(WuRankTest, PeriodsBasesNotesAndOrders) {
  Member(1, "amy", "A", 100);
  Member(2, "bob", "A", 50);
  Member(3, "cid", "", 80);
  Member(4, "dan", "B", 0);
  const int64_t now = Noon(2026, 12, 16);
  struct Case {
    std::string name;
    std::vector<std::pair<int64_t, std::string>> snapshots;  // player id, date; wu 60
    std::string scope, group, period, filter;
    int64_t limit;
    std::vector<std::string> want;
    std::string note, base_date, compare_date, scope_out;
  };
  const std::vector<Case> cases = {
      {"current ranks by wu", {}, "", "", "", "", 0, {"1:1:100", "2:3:80", "3:2:50", "4:4:0"}, "", "", "", "alliance"},
      {"day without yesterday: every gain 0, ties by id",
       {{1, "2026-12-16"}},
       "alliance",
       "",
       "day",
       "",
       200,
       {"1:1:0", "2:2:0", "3:3:0", "4:4:0"},
       "无昨日快照，增量按 0 处理；请先同步成员或生成日报以积累快照",
       "2026-12-15",
       "2026-12-16",
       "alliance"},
      {"day: a fall is 0, a member without a snapshot gains everything",
       {{1, "2026-12-15"}, {2, "2026-12-15"}},
       "alliance",
       "",
       "day",
       "",
       200,
       {"1:3:80", "2:1:40", "3:2:0", "4:4:0"},
       "",
       "2026-12-15",
       "2026-12-16",
       "alliance"},
      {"week: the Monday's snapshots",
       {{1, "2026-12-14"}, {1, "2026-12-15"}},
       "alliance",
       "",
       "week",
       "",
       200,
       {"1:3:80", "2:2:50", "3:1:40", "4:4:0"},
       "",
       "2026-12-14",
       "2026-12-16",
       "alliance"},
      {"week: the earliest of the week stands in for Monday",
       {{3, "2026-12-15"}, {1, "2026-12-16"}},
       "alliance",
       "",
       "week",
       "",
       200,
       {"1:2:50", "2:1:40", "3:3:20", "4:4:0"},
       "未找到周一起始快照，已使用本周最早快照作为基准",
       "2026-12-14",
       "2026-12-16",
       "alliance"},
      {"week: last week's snapshots don't count",
       {{1, "2026-12-13"}},
       "alliance",
       "",
       "week",
       "",
       200,
       {"1:1:0", "2:2:0", "3:3:0", "4:4:0"},
       "本周尚无快照，增量按 0 处理；请先同步成员以积累快照",
       "2026-12-14",
       "2026-12-16",
       "alliance"},
      {"groups by total wu",
       {},
       "group",
       "",
       "current",
       "",
       200,
       {"1:A:150", "2:未分组:80", "3:B:0"},
       "",
       "",
       "",
       "group"},
      {"a group filter gives personal items",
       {},
       "group",
       "A",
       "current",
       "",
       200,
       {"1:1:100", "2:2:50"},
       "",
       "",
       "",
       "group"},
      {"the name filter narrows the groups", {}, "group", "", "current", "o", 200, {"1:A:50"}, "", "", "", "group"},
      {"limit keeps the first", {}, "alliance", "", "current", "", 1, {"1:1:100"}, "", "", "", "alliance"},
      {"a limit out of range is 200",
       {},
       "alliance",
       "",
       "current",
       "",
       1001,
       {"1:1:100", "2:3:80", "3:2:50", "4:4:0"},
       "",
       "",
       "",
       "alliance"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ASSERT_TRUE(game_->Exec("DELETE FROM wu_snapshot WHERE 1 = 1"));
    for (const auto& [id, date] : tc.snapshots) Snapshot(id, date, 60);
    auto r = service::GetWuRank(*game_, tc.scope, tc.group, tc.period, tc.filter, tc.limit, now);
    EXPECT_EQ(Summary(r), tc.want);
    EXPECT_EQ(r.Note, tc.note);
    EXPECT_EQ(r.BaseDate, tc.base_date);
    EXPECT_EQ(r.CompareDate, tc.compare_date);
    EXPECT_EQ(r.Scope, tc.scope_out);
    EXPECT_EQ(r.Period, tc.period.empty() ? "current" : tc.period);
  }
}

TEST_P(WuRankTest, GroupFiguresAndTheGroupBoard) {
  Member(1, "a", "G", 10);
  Member(2, "b", "G", 0);
  Member(3, "c", "G", 0);
  Member(4, "d", "H", 20);
  auto r = Call("POST", "/v1/getGroupWu", bound_);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto data = Envelope(r)["data"];
  ASSERT_TRUE(data.is_array()) << data.dump();
  EXPECT_EQ(data, (ordered_json::array({
                      {{"rank", 1},
                       {"group", "H"},
                       {"member_count", 1},
                       {"total_wu", 20},
                       {"average_wu", 20},
                       {"zero_wu_count", 0},
                       {"delta_total_wu", 20}},
                      {{"rank", 2},
                       {"group", "G"},
                       {"member_count", 3},
                       {"total_wu", 10},
                       {"average_wu", 3},
                       {"zero_wu_count", 2},
                       {"delta_total_wu", 10}},
                  })));
}

TEST_P(WuRankTest, TheRouteReadsItsParametersLeniently) {
  Member(1, "amy", "A", 100, 7);
  Member(2, "bob", "B", 50);
  auto all = Rank("?scope=Group&period=month&limit=0");
  EXPECT_EQ(all["scope"], "alliance");
  EXPECT_EQ(all["period"], "current");
  EXPECT_EQ(all["count"], 2);
  EXPECT_FALSE(all.contains("note"));
  EXPECT_FALSE(all.contains("base_date"));
  EXPECT_EQ(all["items"][0], (ordered_json{{"rank", 1},
                                           {"player_id", 1},
                                           {"name", "amy"},
                                           {"group", "A"},
                                           {"wu", 100},
                                           {"delta_wu", 100},
                                           {"power", 7}}));
  auto one = Rank("?limit=1&name=%20o%20");
  EXPECT_EQ(one["count"], 1);
  EXPECT_EQ(one["items"][0]["player_id"], 2);
  EXPECT_EQ(Rank("?limit=%201")["count"], 2) << "the limit is not trimmed";
  auto day = Rank("?period=%20day%20&group=%20B");
  EXPECT_EQ(day["period"], "day");
  EXPECT_EQ(day["base_date"], common::FormatDate(common::StartOfLocalDay(common::NowUnix(), -1)));
  EXPECT_EQ(day["count"], 1);
  auto none = Rank("?name=zzz");
  EXPECT_EQ(none["items"], ordered_json::array());
  EXPECT_EQ(none["count"], 0);
}

// One member and one group more than the default 200, so the largest accepted limit shows them all.
TEST_P(WuRankTest, LimitsAtTheirBounds) {
  std::vector<model::TeamUser> members(201);
  for (size_t i = 0; i < members.size(); ++i) {
    members[i].Id = static_cast<int64_t>(i) + 1;
    members[i].Group = "g" + std::to_string(i);
    members[i].Wu = static_cast<int64_t>(i);
  }
  ASSERT_TRUE(orm::InsertMany(*game_, members));
  struct Case {
    int64_t limit;
    size_t want;
  };
  for (const auto& tc : std::vector<Case>{{1000, 201}, {1001, 200}, {0, 200}, {1, 1}}) {
    SCOPED_TRACE(tc.limit);
    EXPECT_EQ(service::GetWuRank(*game_, "alliance", "", "current", "", tc.limit).Personal.size(), tc.want);
    EXPECT_EQ(service::GetWuRank(*game_, "group", "", "current", "", tc.limit).Groups.size(), tc.want);
    EXPECT_EQ(Rank("?limit=" + std::to_string(tc.limit))["count"], tc.want);
  }
  auto r = Call("POST", "/v1/getGroupWu", bound_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Envelope(r)["data"].size(), 201u);
}

TEST_P(WuRankTest, SnapshotOfTheWholeMemberList) {
  Member(1, "amy", "", 100, 5);
  const std::string today = common::FormatDate(common::NowUnix());
  Snapshot(1, today, 1);
  service::UpsertWuSnapshotsFromDB(game_);
  auto rows = orm::Find<model::WuSnapshot>(*game_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u) << "the snapshot of the day is overwritten";
  EXPECT_EQ((*rows)[0].Wu, 100);
  EXPECT_EQ((*rows)[0].GroupName, "未分组");
  EXPECT_EQ((*rows)[0].SnapshotDate, today);
  service::UpsertWuSnapshotsFromDB(nullptr);
}

INSTANTIATE_TEST_SUITE_P(Backends, WuRankTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
