#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <future>
#include <thread>

#include "appcore/wiring.h"
#include "common/timeutil.h"
#include "database/system_db.h"
#include "fixtures/log_capture.h"
#include "fixtures/run_command.h"
#include "fixtures/temp_dir.h"
#include "model/team_user_row.h"
#include "parse/parse_fixture.h"
#include "parse/parsers.h"
#include "service/member_change.h"
#include "service/wu_snapshot.h"

namespace {
using nlohmann::json;
using namespace std::chrono_literals;
using parsetest::Compressed;
namespace orm = sql::orm;

struct Member {
  int64_t id;
  std::string name;
  std::string group = "一组";
  int64_t power = 1000;
  int64_t wu = 50;
};

// One row as the game sends it: 31 cells, the unread ones holding values of any kind.
json Row(const Member& m, size_t cells = model::kTeamUserMinCells) {
  json row = json::array();
  for (size_t i = 0; i < cells; ++i) row.push_back(i % 2 ? json("x") : json(i));
  auto set = [&](size_t i, json v) {
    if (i < cells) row[i] = std::move(v);
  };
  set(0, m.id);
  set(1, m.name);
  set(2, m.id * 10);
  set(6, 1230045);
  set(7, m.id * 2);
  set(8, m.power);
  set(10, m.wu);
  set(13, m.group);
  set(30, 1690000000);
  return row;
}

std::string List(const std::vector<Member>& members) {
  json arr = json::array();
  for (const auto& m : members) arr.push_back(Row(m));
  return Compressed(arr.dump());
}

TEST(ToTeamUser, CellMapAndKinds) {
  json row = Row({7, "王五", "", 1234, 88});
  model::TeamUser u = model::ToTeamUser(row);
  EXPECT_EQ(u.Id, 7);
  EXPECT_EQ(u.Name, "王五");
  EXPECT_EQ(u.ContributeTotal, 70);
  EXPECT_EQ(u.Pos, 1230045);
  EXPECT_EQ(u.ContributeWeek, 14);
  EXPECT_EQ(u.Power, 1234);
  EXPECT_EQ(u.Wu, 88);
  EXPECT_EQ(u.Group, "未分组");
  EXPECT_EQ(u.JoinTime, 1690000000);

  struct Case {
    json power, name;
    int64_t want_power;
    std::string want_name;
  } cases[] = {
      {12.9, "a", 12, "a"},
      {-3.7, 5, -3, ""},
      {"77", nullptr, 0, ""},
      {json::array({1}), json::object(), 0, ""},
      {1e30, true, std::numeric_limits<int64_t>::max(), ""},
      {-1e30, "b", std::numeric_limits<int64_t>::min(), "b"},
      {18446744073709551615ull, "c", std::numeric_limits<int64_t>::max(), "c"},
  };
  for (const auto& c : cases) {
    row[8] = c.power;
    row[1] = c.name;
    auto v = model::ToTeamUser(row);
    EXPECT_EQ(v.Power, c.want_power) << c.power.dump();
    EXPECT_EQ(v.Name, c.want_name) << c.name.dump();
  }
  EXPECT_EQ(model::ToTeamUser(Row({7, "短"}, 30)).Id, 0) << "30 cells are too few";
  EXPECT_EQ(model::ToTeamUser(json(nullptr)).Id, 0);
}

TEST(ParseTeamUser, WithoutDatabaseStoresNothing) {
  fixtures::LogCapture log;
  parse::parseTeamUser(List({{1, "甲"}}), nullptr, appcore::MemberSyncServices());
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "收到同盟成员消息",
                             "同盟成员消息已收到，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定，并确认云库"
                             "账号有 CREATE/读写权限）"}));
}

TEST(UpsertWuSnapshots, NothingWithoutDatabaseOrMembers) {
  fixtures::LogCapture log;
  service::UpsertWuSnapshots(nullptr, {model::TeamUser{}});
  EXPECT_TRUE(log.Lines().empty());
}

// What lists stored, and the lines that tell each list's outcome.
struct Stored {
  std::vector<std::string> members, history, snapshots, lines;
  size_t synced = 0;
};

class TeamUserTest : public parsetest::ParseTest {
 protected:
  void Sync(const std::string& payload) {
    parse::parseTeamUser(payload, db_, appcore::MemberSyncServices());
    db_->Drain();
  }
  std::string Today() { return common::FormatDate(common::NowUnix()); }
  // Stored history as "action:id:name:group:power", oldest first.
  std::vector<std::string> History() {
    std::vector<std::string> out;
    for (const auto& h : All<model::MemberHistory>("`id`")) {
      out.push_back(h.Action + ":" + std::to_string(h.PlayerId) + ":" + h.Name + ":" + h.GroupName + ":" +
                    std::to_string(h.Power));
    }
    return out;
  }
  std::vector<std::string> Members() {
    std::vector<std::string> out;
    for (const auto& u : All<model::TeamUser>("`id`")) {
      out.push_back(std::to_string(u.Id) + ":" + u.Name + ":" + u.Group + ":" + std::to_string(u.Power));
    }
    return out;
  }
  std::vector<std::string> Snapshots() {
    std::vector<std::string> out;
    for (const auto& s : All<model::WuSnapshot>("`player_id`, `snapshot_date`")) {
      out.push_back(std::to_string(s.PlayerID) + ":" + s.PlayerName + ":" + s.GroupName + ":" + std::to_string(s.Wu) +
                    ":" + std::to_string(s.Power) + ":" + s.SnapshotDate);
    }
    return out;
  }
  Stored Read(const fixtures::LogCapture& log) {
    Stored s{Members(), History(), Snapshots(), {}, log.Count("同盟成员已同步入库: count=")};
    for (const auto& l : log.Lines()) {
      if (l.starts_with("保存用户 ") || l.starts_with("同步同盟成员事务失败")) s.lines.push_back(l);
    }
    return s;
  }
  void Clear() {
    for (const char* table : {"team_user", "member_history", "wu_snapshot"}) {
      ASSERT_TRUE(db_->Exec(std::string("DELETE FROM `") + table + "`"));
    }
  }
  Stored OneByOne(const std::vector<std::string>& lists) {
    fixtures::LogCapture log;
    for (const auto& l : lists) Sync(l);
    return Read(log);
  }
  // The lists handed over while the writer is busy, so that they share one group.
  Stored InOneGroup(const std::vector<std::string>& lists) {
    fixtures::LogCapture log;
    std::promise<void> go, running;
    auto gate = go.get_future().share();
    db_->HandOff({.run =
                      [&](sql::Executor&) {
                        running.set_value();
                        gate.wait();
                        return common::Ok();
                      },
                  .done = nullptr});
    running.get_future().wait();
    for (const auto& l : lists) parse::parseTeamUser(l, db_, appcore::MemberSyncServices());
    go.set_value();
    db_->Drain();
    return Read(log);
  }
};

TEST_P(TeamUserTest, FirstSyncJoinsEveryMember) {
  fixtures::LogCapture log;
  const int64_t before = common::NowUnix();
  Sync(List({{3, "丙", "二组", 300, 30}, {1, "甲", "", 100, 10}, {2, "乙", "一组", 200, 20}}));
  const std::string d = Today();
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{"收到同盟成员消息", "同盟成员消息解析成功！共3人",
                                                   "[RecordMemberChange] 检测到成员变动: 加入=3, 退出=0 (旧=0, 新=3)",
                                                   "同盟成员已同步入库: count=3",
                                                   "[wu-snapshot] upsert date=" + d + " saved=3 total=3"}));
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:未分组:100", "2:乙:一组:200", "3:丙:二组:300"}));
  EXPECT_EQ(History(), (std::vector<std::string>{"join:1:甲:未分组:100", "join:2:乙:一组:200", "join:3:丙:二组:300"}));
  EXPECT_EQ(Snapshots(),
            (std::vector<std::string>{"1:甲:未分组:10:100:" + d, "2:乙:一组:20:200:" + d, "3:丙:二组:30:300:" + d}));
  auto hist = All<model::MemberHistory>();
  ASSERT_FALSE(hist.empty());
  EXPECT_GE(hist[0].ActionTime, before);
  EXPECT_EQ(hist[0].ActionTime, hist.back().ActionTime) << "one sync time for all rows";
  EXPECT_GT(hist[0].CreatedAt.time_since_epoch().count(), 0);
  auto snaps = All<model::WuSnapshot>();
  EXPECT_GE(snaps[0].CapturedAt, before);
  auto stored = All<model::TeamUser>("`id`");
  EXPECT_EQ(stored[0].ContributeTotal, 10);
  EXPECT_EQ(stored[0].ContributeWeek, 2);
  EXPECT_EQ(stored[0].Pos, 1230045);
  EXPECT_EQ(stored[0].Wu, 10);
  EXPECT_EQ(stored[0].JoinTime, 1690000000);
}

TEST_P(TeamUserTest, LeaveChangeAndReturn) {
  Sync(List({{1, "甲"}, {2, "乙", "一组", 200}, {3, "丙"}}));
  fixtures::LogCapture log;
  // 2 left; 3 changed name, group and power
  Sync(List({{1, "甲"}, {3, "丙丙", "三组", 999, 77}}));
  EXPECT_TRUE(log.Has("[RecordMemberChange] 检测到成员变动: 加入=0, 退出=1 (旧=3, 新=2)"));
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:一组:1000", "3:丙丙:三组:999"}));
  EXPECT_EQ(History().back(), "leave:2:乙:一组:200") << "the stored name, group and power";
  EXPECT_EQ(History().size(), 4u) << "a changed member gets no history row";
  const std::string d = Today();
  EXPECT_EQ(Snapshots(),
            (std::vector<std::string>{"1:甲:一组:50:1000:" + d, "2:乙:一组:50:200:" + d, "3:丙丙:三组:77:999:" + d}))
      << "one row per member and day, with the day's last values";
  log.Clear();
  Sync(List({{1, "甲"}, {2, "乙回来", "二组", 5}, {3, "丙丙", "三组", 999, 77}}));
  EXPECT_TRUE(log.Has("[RecordMemberChange] 检测到成员变动: 加入=1, 退出=0 (旧=2, 新=3)"));
  EXPECT_EQ(History().back(), "join:2:乙回来:二组:5");
  log.Clear();
  Sync(List({{1, "甲"}, {2, "乙回来", "二组", 5}, {3, "丙丙", "三组", 999, 77}}));
  EXPECT_EQ(log.Count("[RecordMemberChange]"), 0u) << "no change, no line";
}

// Departed members are deleted in statements of 500 ids: a short list after a long one leaves only the
// listed members, whatever the number of departed ones around a statement's size.
TEST_P(TeamUserTest, ShortListAfterALongOneDeletesEveryDepartedMember) {
  const parse::MemberSyncHooks without_snapshots{.record_change = service::RecordMemberChange, .snapshot = nullptr};
  for (int64_t departed : {500, 501, 1001}) {
    SCOPED_TRACE(std::to_string(departed) + " departed");
    std::vector<Member> all;
    for (int64_t id = 1; id <= departed + 2; ++id) all.push_back({id, "m" + std::to_string(id)});
    parse::parseTeamUser(List(all), db_, without_snapshots);
    db_->Drain();
    ASSERT_EQ(*orm::Count<model::TeamUser>(*db_), departed + 2);
    fixtures::LogCapture log;
    const Member first = all.front(), last = all.back();
    parse::parseTeamUser(List({first, last}), db_, without_snapshots);
    db_->Drain();
    EXPECT_TRUE(log.Has("同盟成员已同步入库: count=2"));
    EXPECT_EQ(Members(),
              (std::vector<std::string>{"1:m1:一组:1000", std::to_string(last.id) + ":" + last.name + ":一组:1000"}))
        << "departed members left in team_user";
    EXPECT_TRUE(log.Has("[RecordMemberChange] 检测到成员变动: 加入=0, 退出=" + std::to_string(departed) +
                        " (旧=" + std::to_string(departed + 2) + ", 新=2)"));
  }
}

TEST_P(TeamUserTest, RepeatedIdKeepsTheLaterRow) {
  fixtures::LogCapture log;
  Sync(List({{5, "早", "一组", 1}, {6, "己"}, {5, "晚", "二组", 2, 9}}));
  EXPECT_TRUE(log.Has("同盟成员消息解析成功！共3人"));
  EXPECT_TRUE(log.Has("[RecordMemberChange] 检测到成员变动: 加入=2, 退出=0 (旧=0, 新=2)"));
  EXPECT_TRUE(log.Has("同盟成员已同步入库: count=3"));
  EXPECT_TRUE(log.Has("[wu-snapshot] upsert date=" + Today() + " saved=3 total=3"));
  EXPECT_EQ(Members(), (std::vector<std::string>{"5:晚:二组:2", "6:己:一组:1000"}));
  EXPECT_EQ(History(), (std::vector<std::string>{"join:5:晚:二组:2", "join:6:己:一组:1000"}));
  EXPECT_EQ(Snapshots(), (std::vector<std::string>{"5:晚:二组:9:2:" + Today(), "6:己:一组:50:1000:" + Today()}));
}

TEST_P(TeamUserTest, ListsWithoutMembersChangeNothing) {
  Sync(List({{1, "甲"}}));
  const auto members = Members();
  const auto history = History();
  const auto snapshots = Snapshots();
  json short_rows = json::array({Row({2, "乙"}, 30), Row({3, "丙"}, 30)});
  json zero_ids = json::array({Row({0, "零"}), nullptr});
  for (const std::string& payload : {short_rows.dump(), Compressed(zero_ids.dump()), std::string("null"),
                                     std::string("[]"), std::string("[null]")}) {
    fixtures::LogCapture log;
    Sync(payload);
    EXPECT_EQ(log.Lines(), (std::vector<std::string>{"收到同盟成员消息", "同盟成员消息解析后无有效数据，跳过同步"}));
  }
  EXPECT_EQ(Members(), members);
  EXPECT_EQ(History(), history);
  EXPECT_EQ(Snapshots(), snapshots);
}

TEST_P(TeamUserTest, RowOfThirtyOneCellsIsRead) {
  json rows = json::array({Row({2, "乙"}, 30), Row({3, "丙"}, 31), Row({4, "丁"}, 40)});
  Sync(rows.dump());
  EXPECT_EQ(Members(), (std::vector<std::string>{"3:丙:一组:1000", "4:丁:一组:1000"}));
}

TEST_P(TeamUserTest, EmptyOrUnreadablePayloads) {
  {
    fixtures::LogCapture log;
    Sync("");
    EXPECT_EQ(log.Lines().back(), "解析同盟成员消息失败，解压数据为空，原始数据长度=0, 前16字节=");
  }
  {
    // a zlib header with nothing that inflates
    std::string broken = "\x78\x9c" + std::string(20, '\xff');
    fixtures::LogCapture log;
    Sync(broken);
    EXPECT_TRUE(log.Has("解析同盟成员消息失败，解压数据为空，原始数据长度=22, 前16字节=789c" + std::string(28, 'f')));
  }
  struct Case {
    std::string text;
    std::string error;  // empty: only the prefix is checked
  } cases[] = {
      {"{", ""},
      {"{\"a\":1}", "cannot read object as a list of rows"},
      {"[[1],2]", "row 1: cannot read number as an array"},
      {"[\"x\"]", "row 0: cannot read string as an array"},
      {"[[1],true]", "row 1: cannot read bool as an array"},
      {"[" + std::string(60, ' ') + "\"一二三四五六七八九十\",{}]", "row 0: cannot read string as an array"},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture log;
    Sync(Compressed(c.text));
    auto lines = log.Matching("解析同盟成员JSON失败: ");
    ASSERT_EQ(lines.size(), 1u) << c.text;
    const std::string tail = ", 解压数据长度=" + std::to_string(c.text.size()) + ", 前100字节=" + c.text.substr(0, 100);
    EXPECT_TRUE(lines[0].ends_with(tail)) << lines[0];
    if (!c.error.empty()) {
      EXPECT_EQ(lines[0], "解析同盟成员JSON失败: " + c.error + tail);
    }
  }
  EXPECT_TRUE(Members().empty());
}

TEST_P(TeamUserTest, InvalidUtf8InANameDoesNotDropTheList) {
  json arr = json::array({Row({1, "甲"}), Row({2, "PLACEHOLDER"})});
  std::string text = arr.dump();
  text.replace(text.find("PLACEHOLDER"), 11,
               "a\xff"
               "b");
  Sync(text);
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:一组:1000",
                                                 "2:a\xEF\xBF\xBD"
                                                 "b:一组:1000"}));
}

TEST_P(TeamUserTest, FailedSaveOfOneMemberGoesOn) {
  Refuse("refuse_member", "INSERT", "team_user", "NEW.id = 2");
  fixtures::LogCapture log;
  Sync(List({{1, "甲"}, {2, "乙"}, {3, "丙"}}));
  auto failed = log.Matching("保存用户 ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].starts_with("保存用户 乙(id=2) 失败: ")) << failed[0];
  EXPECT_NE(failed[0].find("refused by test"), std::string::npos);
  EXPECT_TRUE(log.Has("同盟成员已同步入库: count=3"));
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:一组:1000", "3:丙:一组:1000"}));
  EXPECT_EQ(History().size(), 3u);
  EXPECT_EQ(Snapshots().size(), 3u) << "the member's snapshot is still written";
}

TEST_P(TeamUserTest, FailedDeletionRollsTheSyncBack) {
  Sync(List({{1, "甲"}, {2, "乙"}}));
  Refuse("refuse_delete", "DELETE", "team_user", "OLD.id = 2");
  const auto snapshots = Snapshots();
  fixtures::LogCapture log;
  Sync(List({{1, "甲改", "五组", 1}, {3, "丙"}}));
  auto del = log.Matching("删除已退出成员失败: ");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_NE(del[0].find("refused by test"), std::string::npos) << del[0];
  auto tx = log.Matching("同步同盟成员事务失败: ");
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_NE(tx[0].find("refused by test"), std::string::npos) << tx[0];
  EXPECT_EQ(log.Count("同盟成员已同步入库"), 0u);
  EXPECT_EQ(log.Count("[wu-snapshot]"), 0u);
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:一组:1000", "2:乙:一组:1000"}));
  EXPECT_EQ(History(), (std::vector<std::string>{"join:1:甲:一组:1000", "join:2:乙:一组:1000"}))
      << "no leave row for a member still stored";
  EXPECT_EQ(Snapshots(), snapshots);
}

TEST_P(TeamUserTest, FailedHistoryRowDoesNotStopTheSync) {
  Sync(List({{1, "甲"}, {2, "乙"}}));
  Refuse("refuse_history", "INSERT", "member_history", "NEW.player_id IN (2, 4)");
  fixtures::LogCapture log;
  Sync(List({{1, "甲"}, {3, "丙"}, {4, "丁"}}));
  auto leave = log.Matching("[RecordMemberChange] 记录退出失败: player=乙(id=2), err=");
  ASSERT_EQ(leave.size(), 1u);
  auto join = log.Matching("[RecordMemberChange] 记录加入失败: player=丁(id=4), err=");
  ASSERT_EQ(join.size(), 1u);
  EXPECT_NE(join[0].find("refused by test"), std::string::npos) << join[0];
  EXPECT_TRUE(log.Has("[RecordMemberChange] 检测到成员变动: 加入=1, 退出=0 (旧=2, 新=3)"));
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:一组:1000", "3:丙:一组:1000", "4:丁:一组:1000"}));
}

TEST_P(TeamUserTest, FailedLoadRollsBackAndWritesNoSnapshot) {
  ASSERT_TRUE(orm::DropTable(*db_, "team_user"));
  fixtures::LogCapture log;
  Sync(List({{1, "甲"}}));
  EXPECT_EQ(log.Count("同步同盟成员事务失败: "), 1u);
  EXPECT_TRUE(History().empty());
  EXPECT_TRUE(Snapshots().empty());
}

TEST_P(TeamUserTest, SnapshotsKeepOneRowPerPlayerAndDay) {
  model::WuSnapshot yesterday;
  yesterday.PlayerID = 1;
  yesterday.PlayerName = "甲";
  yesterday.GroupName = "一组";
  yesterday.Wu = 1;
  yesterday.SnapshotDate = common::FormatDate(common::NowUnix() - 86400);
  ASSERT_TRUE(orm::Insert(*db_, yesterday));
  Sync(List({{1, "甲", "一组", 10, 20}}));
  Sync(List({{1, "甲", "", 11, 21}}));
  EXPECT_EQ(Snapshots(),
            (std::vector<std::string>{"1:甲:一组:1:0:" + yesterday.SnapshotDate, "1:甲:未分组:21:11:" + Today()}));
  auto snaps = All<model::WuSnapshot>("`snapshot_date`");
  EXPECT_EQ(snaps[0].ID, yesterday.ID) << "yesterday's row is left alone";
}

TEST_P(TeamUserTest, SnapshotFailureIsLoggedPerMember) {
  ASSERT_TRUE(orm::DropTable(*db_, "wu_snapshot"));
  fixtures::LogCapture log;
  std::vector<model::TeamUser> users(3);
  users[0].Id = 8;
  users[2].Id = 9;  // users[1] has id 0: passed over but counted in the total
  service::UpsertWuSnapshots(db_, users);
  db_->Drain();
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 3u) << ::testing::PrintToString(lines);
  EXPECT_TRUE(lines[0].starts_with("[wu-snapshot] upsert failed player=8 err=")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("[wu-snapshot] upsert failed player=9 err=")) << lines[1];
  EXPECT_EQ(lines[2], "[wu-snapshot] upsert date=" + Today() + " saved=0 total=3");
}

// Lists that share one group (handed over while the writer is busy) store what the same lists store one by one:
// the same members, the same joins and leaves in the same order, the same snapshots and lines.
TEST_P(TeamUserTest, ListsOfOneGroupStoreWhatTheyStoreOneByOne) {
  const std::vector<std::string> lists = {
      List({{1, "甲"}, {2, "乙"}, {3, "丙"}}),
      List({{1, "甲"}, {3, "丙改", "二组", 7}, {4, "丁"}}),
      List({{2, "乙回", "三组"}, {4, "丁"}, {5, "戊"}, {5, "戊晚", "一组", 9}}),
      List({{4, "丁"}, {6, "己"}}),
      List({{1, "甲又"}, {4, "丁"}, {6, "己"}}),
  };
  const Stored one_by_one = OneByOne(lists);
  Clear();
  const Stored together = InOneGroup(lists);
  EXPECT_EQ(together.members, one_by_one.members);
  EXPECT_EQ(together.history, one_by_one.history);
  EXPECT_EQ(together.snapshots, one_by_one.snapshots);
  EXPECT_EQ(together.synced, lists.size());
  EXPECT_EQ(one_by_one.synced, lists.size());
}

// A member's row that fails to save in one list of a group leaves that member missing for the lists after it, as
// one by one: a later list joins it again, or does not take it as leaving.
TEST_P(TeamUserTest, AMemberWhoseRowFailedIsMissingForTheListsAfterIt) {
  struct Case {
    const char* name;
    std::vector<std::string> before, lists;
    size_t refused = 1;  // failed saves one by one
  };
  const std::vector<Case> cases = {
      {"listed again", {}, {List({{1, "甲"}, {2, "坏"}}), List({{1, "甲"}, {2, "乙"}})}},
      {"then gone", {}, {List({{1, "甲"}, {2, "坏"}}), List({{1, "甲"}})}},
      {"stored before, changed, then gone",
       {List({{1, "甲"}, {2, "乙"}})},
       {List({{1, "甲"}, {2, "坏", "五组", 5}}), List({{1, "甲"}})}},
      {"failed in the last list", {}, {List({{1, "甲"}}), List({{1, "甲"}, {2, "坏"}})}},
      {"the same row in both", {}, {List({{1, "甲"}, {2, "坏"}}), List({{2, "坏"}})}, 2},
  };
  Refuse("refuse_bad", "INSERT", "team_user", "NEW.name = '坏'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Clear();
    for (const auto& l : c.before) Sync(l);
    const Stored one_by_one = OneByOne(c.lists);
    ASSERT_EQ(one_by_one.lines.size(), c.refused) << ::testing::PrintToString(one_by_one.lines);
    for (const auto& l : one_by_one.lines) EXPECT_TRUE(l.starts_with("保存用户 坏(id=2) 失败: ")) << l;
    Clear();
    for (const auto& l : c.before) Sync(l);
    const Stored together = InOneGroup(c.lists);
    EXPECT_EQ(together.members, one_by_one.members);
    EXPECT_EQ(together.history, one_by_one.history);
    EXPECT_EQ(together.snapshots, one_by_one.snapshots);
    EXPECT_EQ(together.lines, one_by_one.lines);
    EXPECT_EQ(together.synced, c.lists.size());
    EXPECT_EQ(one_by_one.synced, c.lists.size());
  }
}

// Lists of one database arriving on many connections at once, each with members leaving, round after round:
// each is applied whole, one after another, and what stays is a whole list of each thread's last round.
TEST_P(TeamUserTest, ConcurrentListsOfOneDatabaseApplyWholeWithoutDeadlocks) {
  constexpr int kThreads = 8, kRounds = 3;
  constexpr int64_t kIds = 324;
  // List (t, r) leaves out 1 + t + 8r members, a window placed by t and r: every list has its own length.
  auto list_of = [&](int t, int r) {
    const int64_t gone = 1 + t + kThreads * r, from = (t * 37 + r * 11) % (kIds - gone);
    std::vector<Member> out;
    for (int64_t id = 1; id <= kIds; ++id) {
      if (id > from && id <= from + gone) continue;
      out.push_back({id, std::to_string(t) + "-" + std::to_string(r) + "-" + std::to_string(id), "组", id});
    }
    // The game orders a list by rank, not by id: each list in an order of its own.
    std::rotate(out.begin(), out.begin() + (t * 41 + r * 13) % static_cast<int64_t>(out.size()), out.end());
    if (t % 2) std::reverse(out.begin(), out.end());
    return out;
  };
  std::vector<sql::DBPtr> handles;
  for (int t = 0; t < kThreads; ++t) {
    handles.push_back(Reopen());
    ASSERT_TRUE(handles.back());
  }
  Sync(List(list_of(0, 0)));
  fixtures::LogCapture log;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r)
        parse::parseTeamUser(List(list_of(t, r)), handles[t], appcore::MemberSyncServices());
    });
  }
  for (auto& th : threads) th.join();
  for (auto& h : handles) h->Close();

  EXPECT_EQ(log.Count("同盟成员已同步入库: count="), size_t{kThreads * kRounds});
  EXPECT_EQ(log.Count("同步同盟成员事务失败"), 0u);
  EXPECT_EQ(log.Count("保存用户 "), 0u);
  EXPECT_EQ(log.Count("Error 1213"), 0u) << "a deadlock surfaced";
  EXPECT_EQ(log.Count("Error 1205"), 0u) << "a lock wait timed out";
  EXPECT_EQ(log.Count("遇到数据库锁"), 0u) << "a sync was retried";
  auto last = log.Matching("同盟成员已同步入库: count=");
  ASSERT_FALSE(last.empty());
  const size_t last_count = std::stoul(last.back().substr(last.back().find('=') + 1));
  const auto stored = All<model::TeamUser>("`id`");
  ASSERT_FALSE(stored.empty());
  const std::string tag = stored.front().Name.substr(0, stored.front().Name.rfind('-'));
  const int t = std::stoi(tag), r = std::stoi(tag.substr(tag.find('-') + 1));
  EXPECT_EQ(r, kRounds - 1) << "a thread's lists are applied in their order";
  std::vector<std::string> want;
  auto applied = list_of(t, r);
  std::sort(applied.begin(), applied.end(), [](const Member& a, const Member& b) { return a.id < b.id; });
  for (const auto& m : applied) want.push_back(std::to_string(m.id) + ":" + m.name + ":组:" + std::to_string(m.id));
  EXPECT_EQ(Members(), want) << "the stored members are one whole list";
  if (IsMySQL()) {
    EXPECT_EQ(stored.size(), last_count) << "the list synced last is the one stored";
  }
}

// A list through a handle whose sync turn is held by another list of that handle syncs at once (the handle runs its
// frame groups one at a time, so the two share a group rather than deadlock); a list through another handle of the
// same database waits until both are done.
TEST_P(TeamUserTest, ListsThroughOneHandleShareTheTurnAndOtherHandlesWait) {
  if (!IsMySQL()) GTEST_SKIP() << "SQLite writers take turns at the write lock instead";
  auto other = Reopen();
  ASSERT_TRUE(other);
  std::promise<void> first_in_snapshot, second_synced;
  std::atomic<bool> first_done{false}, second_seen{false}, third_after_first{false};
  std::future_status second_came = std::future_status::timeout;
  auto second_future = second_synced.get_future();
  parse::MemberSyncHooks first_hooks{.record_change = service::RecordMemberChange,
                                     .snapshot = [&](const sql::DBPtr&, const std::vector<model::TeamUser>&) {
                                       first_in_snapshot.set_value();
                                       second_came = second_future.wait_for(3s);
                                     }};
  parse::MemberSyncHooks second_hooks{.record_change =
                                          [&](sql::Executor& tx, const std::vector<model::TeamUser>& old_users,
                                              const std::vector<model::TeamUser>& new_users) {
                                            if (!second_seen.exchange(true)) second_synced.set_value();
                                            return service::RecordMemberChange(tx, old_users, new_users);
                                          },
                                      .snapshot = nullptr};
  parse::MemberSyncHooks third_hooks{.record_change =
                                         [&](sql::Executor& tx, const std::vector<model::TeamUser>& old_users,
                                             const std::vector<model::TeamUser>& new_users) {
                                           third_after_first = first_done.load();
                                           return service::RecordMemberChange(tx, old_users, new_users);
                                         },
                                     .snapshot = nullptr};
  fixtures::LogCapture log;
  std::thread first([&] {
    parse::parseTeamUser(List({{1, "甲"}}), db_, first_hooks);
    first_done = true;
  });
  first_in_snapshot.get_future().wait();
  std::thread third([&] { parse::parseTeamUser(List({{3, "丙"}}), other, third_hooks); });
  std::thread second([&] { parse::parseTeamUser(List({{2, "乙"}}), db_, second_hooks); });
  second.join();
  first.join();
  third.join();
  other->Close();
  db_->Drain();
  EXPECT_EQ(second_came, std::future_status::ready) << "a list of the same handle waited for the other's turn";
  EXPECT_TRUE(third_after_first.load()) << "a list of another handle ran inside the turn";
  EXPECT_EQ(log.Count("同盟成员已同步入库: count="), 3u);
  EXPECT_EQ(Members(), (std::vector<std::string>{"3:丙:一组:1000"}));
}

// A member's row locked by another session past the lock wait: the sync is started again and, the lock still
// held, given up with its line. Nothing of it stays and nothing says it was synced.
TEST_P(TeamUserTest, LockWaitTimeOutOnAMemberIsNotReportedAsSynced) {
  if (!IsMySQL()) GTEST_SKIP() << "an SQLite sync holds the write lock from its start";
  Sync(List({{1, "甲"}, {2, "乙"}}));
  sql::OpenOptions opts;
  opts.session_init = {"SET SESSION innodb_lock_wait_timeout = 1"};
  auto impatient = sql::DB::OpenMySQL(testdb::MySQLRoot(schema_), opts);
  ASSERT_TRUE(impatient) << impatient.error().message();
  auto holder = Reopen();
  ASSERT_TRUE(holder);
  std::promise<void> locked, release;
  std::thread hold([&] {
    (void)holder->Transaction([&](sql::Executor& tx) {
      auto row = tx.Raw("SELECT `id` FROM `team_user` WHERE `id` = 2 FOR UPDATE");
      locked.set_value();
      release.get_future().wait();
      return row ? common::Ok() : common::Fail(row.error());
    });
  });
  locked.get_future().wait();
  const auto history = History();
  fixtures::LogCapture log;
  parse::parseTeamUser(List({{1, "甲改"}, {2, "乙改"}, {3, "丙"}}), *impatient, appcore::MemberSyncServices());
  (*impatient)->Drain();
  release.set_value();
  hold.join();
  EXPECT_FALSE(log.Matching("同步同盟成员事务遇到数据库锁，").empty()) << "the sync was tried again";
  auto failed = log.Matching("同步同盟成员事务失败: ");
  ASSERT_EQ(failed.size(), 1u) << ::testing::PrintToString(log.Lines());
  EXPECT_NE(failed[0].find("Error 1205"), std::string::npos) << failed[0];
  EXPECT_EQ(log.Count("同盟成员已同步入库"), 0u);
  EXPECT_EQ(log.Count("[wu-snapshot]"), 0u);
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲:一组:1000", "2:乙:一组:1000"})) << "nothing half-written";
  EXPECT_EQ(History(), history);

  log.Clear();
  parse::parseTeamUser(List({{1, "甲改"}, {2, "乙改"}, {3, "丙"}}), *impatient, appcore::MemberSyncServices());
  (*impatient)->Drain();
  EXPECT_TRUE(log.Has("同盟成员已同步入库: count=3"));
  EXPECT_EQ(Members(), (std::vector<std::string>{"1:甲改:一组:1000", "2:乙改:一组:1000", "3:丙:一组:1000"}));
  (*impatient)->Close();
  holder->Close();
}

// The sqlite3 shell, another process, holding the write lock of a database file for a while.
class ForeignWriteLock {
 public:
  ForeignWriteLock(const std::string& path, std::chrono::milliseconds hold) : path_(path) {
    pipe_ = ::popen(("sqlite3 " + fixtures::ShellQuote(path) + " >/dev/null 2>&1").c_str(), "w");
    if (!pipe_) return;
    std::fprintf(pipe_, ".timeout 5000\nBEGIN IMMEDIATE;\n.shell sleep %.3f\nCOMMIT;\n", hold.count() / 1000.0);
    std::fflush(pipe_);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!held_ && std::chrono::steady_clock::now() < deadline) {
      held_ = ProbeIsRefused();
      if (!held_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~ForeignWriteLock() { Release(); }
  bool held() const { return held_; }
  // Waits for the shell to commit and end.
  void Release() {
    if (pipe_) ::pclose(pipe_);
    pipe_ = nullptr;
  }

 private:
  // A write transaction of our own that doesn't wait is refused while the shell holds the lock.
  bool ProbeIsRefused() {
    sqlite3* db = nullptr;
    bool refused = false;
    if (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      refused = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_BUSY;
      if (!refused) sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    sqlite3_close(db);
    return refused;
  }

  std::string path_;
  std::FILE* pipe_ = nullptr;
  bool held_ = false;
};

class TeamUserLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.File("game.db");
    auto db = database::openSQLiteDB(path_);
    ASSERT_TRUE(db) << db.error().message();
    ASSERT_TRUE((orm::MigrateAll<model::TeamUser, model::MemberHistory, model::WuSnapshot>(**db)));
    db_ = *db;
  }
  void TearDown() override {
    if (db_) db_->Close();
  }
  // A second handle on the file that gives up on a held lock after busy_ms.
  sql::DBPtr ImpatientHandle(int busy_ms) {
    sql::OpenOptions opts;
    opts.session_init = {"PRAGMA busy_timeout = " + std::to_string(busy_ms)};
    auto db = sql::DB::OpenSQLite(path_, opts);
    EXPECT_TRUE(db) << db.error().message();
    return db ? *db : nullptr;
  }
  int64_t StoredMembers() { return *orm::Count<model::TeamUser>(*db_); }

  fixtures::TempDir dir_;
  std::string path_;
  sql::DBPtr db_;
};

// A game database connection waits out a writer that holds the lock for less than its busy time-out.
TEST_F(TeamUserLockTest, GameDatabaseWaitsForAnotherWriter) {
  ForeignWriteLock lock(path_, std::chrono::milliseconds(1500));
  ASSERT_TRUE(lock.held());
  fixtures::LogCapture log;
  parse::parseTeamUser(List({{1, "甲"}, {2, "乙"}}), db_, appcore::MemberSyncServices());
  db_->Drain();
  EXPECT_TRUE(log.Has("同盟成员已同步入库: count=2")) << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("同步同盟成员事务遇到数据库锁"), 0u) << "the busy time-out alone waited";
  EXPECT_EQ(StoredMembers(), 2);
}

// A lock held past the busy time-out costs the list a few tries; held past all of them, the list is dropped once
// with its line, and nothing half-written stays behind.
TEST_F(TeamUserLockTest, ListIsRetriedWhileAnotherProcessHoldsTheLock) {
  struct Case {
    int hold_ms;
    bool stored;
  } cases[] = {{1000, true}, {3500, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hold_ms);
    ASSERT_TRUE(db_->Exec("DELETE FROM `team_user`"));
    sql::DBPtr impatient = ImpatientHandle(50);
    ASSERT_TRUE(impatient);
    ForeignWriteLock lock(path_, std::chrono::milliseconds(c.hold_ms));
    ASSERT_TRUE(lock.held());
    fixtures::LogCapture log;
    parse::parseTeamUser(List({{1, "甲"}, {2, "乙"}, {3, "丙"}}), impatient, appcore::MemberSyncServices());
    impatient->Drain();
    lock.Release();
    auto retries = log.Matching("同步同盟成员事务遇到数据库锁，");
    EXPECT_FALSE(retries.empty());
    for (const auto& r : retries) EXPECT_NE(r.find("database is locked"), std::string::npos) << r;
    EXPECT_EQ(log.Count("同盟成员已同步入库: count=3"), c.stored ? 1u : 0u);
    auto failed = log.Matching("同步同盟成员事务失败: ");
    if (c.stored) {
      EXPECT_TRUE(failed.empty());
    } else {
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_NE(failed[0].find("database is locked"), std::string::npos) << failed[0];
      EXPECT_EQ(log.Count("[wu-snapshot]"), 0u);
    }
    impatient->Close();  // its shared transaction commits
    EXPECT_EQ(StoredMembers(), c.stored ? 3 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TeamUserTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
