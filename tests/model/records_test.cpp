#include <gtest/gtest.h>

#include <charconv>
#include <climits>
#include <limits>
#include <nlohmann/json.hpp>

#include "common/json.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "fixtures/db_backends.h"
#include "model/daily_report_sections.h"
#include "model/game_database.h"
#include "model/game_records.h"
#include "model/system_records.h"
#include "model/task_records.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;
using namespace model;
using nlohmann::ordered_json;

common::Status MigrateGameTables(sql::Executor& db) {
  return orm::MigrateAll<SchemaMeta, TeamUser, Task, Report, BattleReport, MemberHistory, LandRecord, DailyReport,
                         UnionLeaderboard, PersonalLeaderboard, PlayerTerritoryRank, PlayerTeamData, ChatMessage,
                         Manifesto, PointsLedger, WuSnapshot>(db);
}

common::Status MigrateSystemTables(sql::Executor& db) {
  return orm::MigrateAll<User, SSOIdentity, SSODeviceState, GameDatabase, SystemConfig>(db);
}

class RecordsTest : public testdb::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = MigrateGameTables(*db_);
    ASSERT_TRUE(st) << st.error().message();
    st = MigrateSystemTables(*db_);
    ASSERT_TRUE(st) << st.error().message();
  }

  std::vector<std::string> IndexColumns(const std::string& table, const std::string& index) {
    std::vector<std::string> out;
    auto rows = IsMySQL() ? db_->Raw(
                                "SELECT COLUMN_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = "
                                "DATABASE() AND TABLE_NAME = ? AND INDEX_NAME = ? ORDER BY SEQ_IN_INDEX",
                                {table, index})
                          : db_->Raw("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index});
    EXPECT_TRUE(rows);
    for (const auto& r : rows->rows) out.push_back(r[0].AsText());
    return out;
  }
};

TEST_P(RecordsTest, EveryTableHasItsColumnsAndNamedIndexes) {
  const orm::Table* tables[] = {&SchemaMeta::Descriptor(),
                                &TeamUser::Descriptor(),
                                &Task::Descriptor(),
                                &Report::Descriptor(),
                                &BattleReport::Descriptor(),
                                &MemberHistory::Descriptor(),
                                &LandRecord::Descriptor(),
                                &DailyReport::Descriptor(),
                                &UnionLeaderboard::Descriptor(),
                                &PersonalLeaderboard::Descriptor(),
                                &PlayerTerritoryRank::Descriptor(),
                                &PlayerTeamData::Descriptor(),
                                &ChatMessage::Descriptor(),
                                &Manifesto::Descriptor(),
                                &PointsLedger::Descriptor(),
                                &WuSnapshot::Descriptor(),
                                &User::Descriptor(),
                                &SSOIdentity::Descriptor(),
                                &SSODeviceState::Descriptor(),
                                &GameDatabase::Descriptor(),
                                &SystemConfig::Descriptor()};
  for (const auto* t : tables) {
    for (const auto& c : t->columns()) {
      auto has = orm::HasColumn(*db_, t->name(), c.name);
      ASSERT_TRUE(has);
      EXPECT_TRUE(*has) << t->name() << "." << c.name;
    }
    for (const auto& i : t->indexes()) EXPECT_EQ(IndexColumns(t->name(), i.name), i.columns) << i.name;
  }
  // Composite indexes keep their column order.
  EXPECT_EQ(IndexColumns("battle_report", "idx_battle_npc_time"), (std::vector<std::string>{"npc", "time"}));
  EXPECT_EQ(IndexColumns("sso_identities", "idx_sso_identity"), (std::vector<std::string>{"issuer", "subject"}));
  EXPECT_EQ(IndexColumns("reports", "idx_report_wid_time"), (std::vector<std::string>{"wid", "time"}));
  EXPECT_EQ(IndexColumns("wu_snapshot", "uk_wu_snap_player_date"),
            (std::vector<std::string>{"player_id", "snapshot_date"}));
  // A second run changes nothing and fails nowhere.
  EXPECT_TRUE(MigrateGameTables(*db_));
  EXPECT_TRUE(MigrateSystemTables(*db_));
}

TEST_P(RecordsTest, BattleReportDefaultsAndUniqueBattleIdWhileReportReplaces) {
  BattleReport b;
  b.BattleId = 77;
  b.DefendIdu = "idu";
  ASSERT_TRUE(orm::Insert(*db_, b));
  auto stored = db_->Raw("SELECT `attack_idu`, `defend_idu` FROM `battle_report` WHERE `battle_id` = 77");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->rows[0][0].AsText(), "无");
  EXPECT_EQ(stored->rows[0][1].AsText(), "idu");
  BattleReport again;
  again.BattleId = 77;
  EXPECT_FALSE(orm::Insert(*db_, again));

  Report r;
  r.BattleID = 5001;
  r.AttackName = "first";
  r.Wid = 1230045;
  ASSERT_TRUE(orm::Upsert(*db_, r, {"battle_id"}));
  EXPECT_EQ(r.BattleID, 5001);
  r.AttackName = "second";
  ASSERT_TRUE(orm::Upsert(*db_, r, {"battle_id"}));
  auto rows = orm::Find<Report>(*db_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].AttackName, "second");
  EXPECT_EQ((*rows)[0].Wid, 1230045);
}

TEST_P(RecordsTest, WuSnapshotOfSamePlayerAndDateUpdatesTheRow) {
  WuSnapshot s;
  s.PlayerID = 9;
  s.SnapshotDate = "2026-12-15";
  s.Wu = 10;
  ASSERT_TRUE(orm::Insert(*db_, s));
  WuSnapshot twin = s;
  twin.ID = 0;
  twin.Wu = 20;
  EXPECT_FALSE(orm::Insert(*db_, twin));
  ASSERT_TRUE(orm::Upsert(*db_, twin, {"player_id", "snapshot_date"}));
  auto rows = orm::Find<WuSnapshot>(*db_);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Wu, 20);
  EXPECT_EQ((*rows)[0].ID, s.ID);
}

TEST_P(RecordsTest, TaskListsLiveAsJSONTextAndCreationTimeIsFilled) {
  Task t;
  t.Name = "siege";
  t.Target = std::vector<std::string>{"一组", "二组"};
  t.UserList[42] = TaskUserList{42, "lord", "一组", 3, 1, 2, 0, true, "away", 1700000000};
  TaskUserList knight;
  knight.Id = 7;
  knight.Name = "knight";
  knight.Group = "二组";
  t.UserList[7] = knight;
  int64_t before = common::NowUnix();
  ASSERT_TRUE(orm::Insert(*db_, t));
  EXPECT_GE(t.CreatedAt, before);
  auto text = db_->Raw("SELECT `target`, `user_list` FROM `task` WHERE `id` = ?", {t.Id});
  ASSERT_TRUE(text);
  EXPECT_EQ(ordered_json::parse(text->rows[0][0].AsText()), ordered_json::array({"一组", "二组"}));
  auto ul = ordered_json::parse(text->rows[0][1].AsText());
  EXPECT_EQ(ul["42"]["is_leave"], true);
  EXPECT_EQ(ul["7"]["name"], "knight");

  auto back = orm::First<Task>(*db_, orm::Query().Eq("id", t.Id));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Target, t.Target);
  EXPECT_EQ(back->UserList, t.UserList);

  Task empty;
  empty.Name = "empty";
  empty.CreatedAt = 123;
  ASSERT_TRUE(orm::Insert(*db_, empty));
  EXPECT_EQ(empty.CreatedAt, 123);
  auto nulls = db_->Raw("SELECT COUNT(*) FROM `task` WHERE `user_list` IS NULL AND `target` IS NULL");
  ASSERT_TRUE(nulls);
  EXPECT_EQ(nulls->rows[0][0].AsInt(), 1);
  auto e = orm::First<Task>(*db_, orm::Query().Eq("id", empty.Id));
  ASSERT_TRUE(e);
  EXPECT_FALSE(e->Target.has_value());
  EXPECT_TRUE(e->UserList.empty());
  auto j = orm::ToJSON(*e);
  EXPECT_FALSE(j.contains("user_list"));
  EXPECT_TRUE(j["target"].is_null());
  EXPECT_TRUE(orm::ToJSON(*back).contains("user_list"));
}

// A task's JSON text, member list and all, written straight out: the bytes of its JSON value.
TEST(TaskJSONText, WrittenAsTheValueIsWritten) {
  Task t;
  t.Id = 4;
  t.Name = "任务<&>";
  t.Target = std::vector<std::string>{"组A", "\xff"};
  EXPECT_EQ(common::EncodeJSON(orm::ToJSON(t)), [&] {
    std::string out;
    orm::AppendRecordJSON(Task::Descriptor(), &t, out);
    return out;
  }()) << "no members";
  for (int64_t id : {10, 9, 100, -3, 0}) {
    TaskUserList& u = t.UserList[id];
    u.Id = id;
    u.Name = id == 9 ? "quote\" tab\t \u2028" : "成员" + std::to_string(id);
    u.Group = id == 100 ? "bad\xc3" : "<b>";
    u.AtkNum = id * 3;
    u.DisTeamNum = -id;
    u.IsLeave = id % 2 == 0;
    u.LeaveReason = id == 0 ? "" : "原因&";
    u.LeaveTime = id == -3 ? INT64_MIN : 1700000000;
  }
  std::string out;
  orm::AppendRecordJSON(Task::Descriptor(), &t, out);
  EXPECT_EQ(out, common::EncodeJSON(orm::ToJSON(t)));
}

// Member keys are written in the order a sort of their texts gives, whichever order the numbers give.
TEST(TaskJSONText, MemberKeysInTextOrder) {
  const std::vector<int64_t> key_sets[] = {
      {7, 3, 5}, {10, 99, 12}, {0}, {9, 10}, {-5, -3, 10}, {-1, 10}, {}, {1, 10, 100, 2, 19, 9, 1000, 101},
      {-10, -9, -1, 0, 5, 50, -100, -19}, {INT64_MIN, INT64_MAX, -1, 0, 1, 922337203685477580, -922337203685477580},
  };
  for (const auto& keys : key_sets) {
    std::map<int64_t, TaskUserList> m;
    std::map<std::string, int64_t> by_text;
    for (int64_t k : keys) {
      m[k] = {.Id = k, .Name = "成员" + std::to_string(k), .AtkNum = k};
      by_text[std::to_string(k)] = k;
    }
    ordered_json want = ordered_json::object();
    for (const auto& [text, k] : by_text) want[text] = m[k];
    std::string out;
    AppendUserListJSON(m, out);
    EXPECT_EQ(out, common::EncodeJSON(want)) << testing::PrintToString(keys);
    EXPECT_EQ(common::EncodeJSON(UserListJSON(m)), common::EncodeJSON(want)) << testing::PrintToString(keys);
  }
}

// A stored member list as the JSON document and from_json read it: what the readers of the parser's events must
// give on every text.
std::map<int64_t, TaskUserList> DocumentMembers(const std::string& text) {
  std::map<int64_t, TaskUserList> m;
  const auto j = ordered_json::parse(text, nullptr, false);
  if (!j.is_object()) return m;
  for (const auto& [k, v] : j.items()) {
    int64_t id = 0;
    auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
    if (ec != std::errc() || p != k.data() + k.size() || !v.is_object()) continue;
    from_json(v, m[id]);
  }
  return m;
}

// The stored member lists read through the record layer and as counts alone, against the document's reading of the
// same text, on awkward texts.
TEST_P(RecordsTest, MemberListsReadAsTheDocumentGivesThem) {
  using Counts = std::map<int64_t, TaskAttendance>;
  const struct {
    const char* text;
    Counts want;
  } cases[] = {
      {R"({"7":{"id":7,"name":"a","atk_num":3,"dis_num":1,"atk_team_num":2,"dis_team_num":4,"is_leave":true},"8":{}})",
       {{7, {7, 3, 1, 2, 4, true}}, {8, {}}}},
      {R"({"9":{"id":12,"atk_num":1}})", {{9, {.Id = 12, .AtkNum = 1}}}},
      // A repeated key keeps its first place and its last value.
      {R"({"5":{"atk_num":1,"dis_num":2},"5":{"dis_num":3}})", {{5, {.DisNum = 3}}}},
      {R"({"5":{"atk_num":1,"is_leave":true},"05":{"dis_num":4}})", {{5, {.AtkNum = 1, .DisNum = 4, .IsLeave = true}}}},
      {R"({"5":{"atk_num":1},"05":{"atk_num":2,"dis_num":7},"5":{"dis_num":9}})", {{5, {.AtkNum = 2, .DisNum = 7}}}},
      {R"({"1":{"atk_num":4,"atk_num":"x"}})", {{1, {}}}},
      {R"({"1":{"atk_num":4},"01":{"atk_num":"x","dis_num":null}})", {{1, {.AtkNum = 4}}}},
      {R"({"1":{"atk_num":3},"1":7})", {}},
      // Values of other kinds, fractions and nested containers.
      {R"({"1":{"id":"7","atk_num":2.9,"dis_num":-1.5,"atk_team_num":true,"dis_team_num":null,"is_leave":1}})",
       {{1, {.AtkNum = 2, .DisNum = -1}}}},
      {R"({"1":{"atk_num":{"atk_num":5},"dis_num":[1,2],"x":{"dis_num":8},"atk_team_num":3}})",
       {{1, {.AtkTeamNum = 3}}}},
      // Past the 64-bit range a count takes the nearest bound.
      {R"({"1":{"atk_num":18446744073709551615,"dis_num":1e2}})",
       {{1, {.AtkNum = std::numeric_limits<int64_t>::max(), .DisNum = 100}}}},
      {R"({"1":{"atk_num":1e20,"dis_num":-1e20}})",
       {{1, {.AtkNum = std::numeric_limits<int64_t>::max(), .DisNum = std::numeric_limits<int64_t>::min()}}}},
      // Keys that are not whole numbers and members that are not objects.
      {R"({"1":[{"atk_num":1}],"x":{"atk_num":1},"+2":{"atk_num":1},"3":5,"4 ":{"atk_num":1},"-6":{"atk_num":1}})",
       {{-6, {.AtkNum = 1}}}},
      // Texts the quick reading leaves to the JSON library.
      {R"({"1":{"name":"\u6210\"","atk_num":-0,"dis_num":1.5e1,"atk_team_num":1234567890123456789}})",
       {{1, {.DisNum = 15, .AtkTeamNum = 1234567890123456789}}}},
      {R"({"1":{"x":[[[[[[[[[[1]]]]]]]]]],"atk_num":2}})", {{1, {.AtkNum = 2}}}},
      {"\xEF\xBB\xBF{\"1\":{\"atk_num\":3}}", {{1, {.AtkNum = 3}}}},
      {R"({"1":{"name":"\ud800","atk_num":1}})", {}},
      {R"({"1":{"atk_num":01}})", {}},
      {R"({"1":{"atk_num":1},})", {}},
      {R"({"1":{"is_leave":truex}})", {}},
      {R"([{"atk_num":1}])", {}},
      {R"({"1":{"atk_num":1}})"
       " x",
       {}},
      {R"({"1":{"atk_num":1})", {}},
      {"null", {}},
      {"", {}},
      // The texts, the leave reason and time.
      {R"({"3":{"id":3,"name":"成员3","group":"A","is_leave":true,"leave_reason":"病假","leave_time":1700000000}})",
       {{3, {.Id = 3, .IsLeave = true}}}},
      {R"({"3":{"name":"a","name":"b","group":1,"leave_reason":null,"leave_time":2.5},"03":{"group":"G"}})", {{3, {}}}},
      {R"({"3":{"name":"a","group":"x"},"03":{"name":7,"leave_reason":["r"]},"3":{"leave_reason":"late"}})",
       {{3, {}}}},
      {R"({"3":{"name":"tab\tquote\"","group":"\u7ec4","leave_reason":"\ud83d\ude00"}})", {{3, {}}}},
      {R"({"3":{"name":"x","leave_time":-9223372036854775808}})", {{3, {}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReadTaskAttendance(c.text), c.want);
    auto id = db_->Raw("SELECT COALESCE(MAX(id), 0) + 1 FROM task");
    ASSERT_TRUE(id);
    ASSERT_TRUE(db_->Exec("INSERT INTO task (id, name, user_list) VALUES (?, 'awkward', ?)",
                          {id->rows[0][0].AsInt(), std::string(c.text)}));
    auto task = orm::First<Task>(*db_, orm::Query().Eq("id", id->rows[0][0].AsInt()));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->UserList, DocumentMembers(c.text));
    Counts decoded;
    for (const auto& [k, u] : task->UserList) {
      decoded[k] = {u.Id, u.AtkNum, u.DisNum, u.AtkTeamNum, u.DisTeamNum, u.IsLeave};
    }
    EXPECT_EQ(decoded, c.want);
  }
  // Invalid UTF-8 makes the whole text unreadable, as it does for the full decoding.
  EXPECT_TRUE(ReadTaskAttendance("{\"1\":{\"name\":\"\xC0\xAF\",\"atk_num\":1}}").empty());
  EXPECT_EQ(ReadTaskAttendance("{\"1\":{\"name\":\"成员\",\"atk_num\":1}}"), (Counts{{1, {.AtkNum = 1}}}));
}

// Member lists in the very layout this system writes, and texts one step from it, read through the record layer
// against the document's reading: the writer's layout has a reading of its own.
TEST_P(RecordsTest, MemberListsInTheWrittenLayoutReadAsTheDocumentGivesThem) {
  // Counts of distinct values, none of them the default 0.
  auto entry = [](const std::string& key, const std::string& name = "成员", const std::string& number = "3") {
    return "\"" + key + "\":{\"id\":1,\"name\":\"" + name + "\",\"group\":\"A组\",\"atk_num\":" + number +
           ",\"dis_num\":5,\"atk_team_num\":2,\"dis_team_num\":-1,\"is_leave\":true,\"leave_reason\":\"病假\","
           "\"leave_time\":1700000000}";
  };
  auto list = [](const std::vector<std::string>& entries) {
    std::string out = "{";
    for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + e;
    return out + "}";
  };
  std::string many;
  std::map<int64_t, TaskUserList> written;
  for (int64_t id : {100, 9, -3, 0, 10}) {
    // Every count its own value, none the default, so that a reader dropping one is seen.
    written[id] = {.Id = id,
                   .Name = "成员" + std::to_string(id),
                   .Group = "G",
                   .AtkNum = id,
                   .DisNum = id * 10 + 1,
                   .AtkTeamNum = id * 10 + 2,
                   .DisTeamNum = id * 10 + 3,
                   .IsLeave = id % 2 == 0};
  }
  AppendUserListJSON(written, many);
  const std::string texts[] = {
      "{}",
      many,
      list({entry("7"), entry("12"), entry("-5")}),
      list({entry("5"), entry("05", "b")}),        // one member twice: the first key's place, the last value
      list({entry("5"), entry("05", "b"), entry("5", "c")}),
      list({entry("7", "a\xC0\xAF")}),           // invalid UTF-8: no member at all
      list({entry("7", "tab\\tquote\\\"")}),     // escapes
      list({entry("7", "", "-0")}),
      list({entry("7", "x", "007")}),
      list({entry("7", "x", "1.5")}),
      list({entry("7", "x", "1234567890123456789")}),
      list({entry("7", "x", "null")}),
      list({entry("7", "x", "\"3\"")}),
      list({entry("x"), entry("8")}),
      list({entry("7")}) + " ",
      list({entry("7")}) + "x",
      list({entry("7"), entry("8")}).substr(0, 80),
      "{" + entry("7") + ",}",
      "{ " + entry("7") + "}",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    if (IsMySQL() && !common::IsValidUTF8(text)) continue;  // the server refuses to store it
    auto id = db_->Raw("SELECT COALESCE(MAX(id), 0) + 1 FROM task");
    ASSERT_TRUE(id);
    ASSERT_TRUE(
        db_->Exec("INSERT INTO task (id, name, user_list) VALUES (?, 'written', ?)", {id->rows[0][0].AsInt(), text}));
    auto task = orm::First<Task>(*db_, orm::Query().Eq("id", id->rows[0][0].AsInt()));
    ASSERT_TRUE(task);
    EXPECT_EQ(task->UserList, DocumentMembers(text));
  }
}

TEST_P(RecordsTest, DailyReportDateIsUniqueAndUserDefaultsApply) {
  DailyReport d;
  d.Date = "2026-12-15";
  ASSERT_TRUE(orm::Insert(*db_, d));
  DailyReport d2;
  d2.Date = "2026-12-15";
  EXPECT_FALSE(orm::Insert(*db_, d2));

  User u;
  u.Username = "alice";
  u.Password = "!";
  ASSERT_TRUE(orm::Insert(*db_, u));
  auto raw = db_->Raw("SELECT `role`, `status` FROM `users` WHERE `id` = ?", {u.ID});
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->rows[0][0].AsText(), "user");
  EXPECT_EQ(raw->rows[0][1].AsInt(), 1);
  User dup;
  dup.Username = "alice";
  EXPECT_FALSE(orm::Insert(*db_, dup));

  SSOIdentity a;
  a.UserID = u.ID;
  a.Issuer = "https://sso";
  a.Subject = "s1";
  ASSERT_TRUE(orm::Insert(*db_, a));
  SSOIdentity b = a;
  b.ID = 0;
  b.UserID = u.ID + 1;
  EXPECT_FALSE(orm::Insert(*db_, b));  // (issuer, subject) is unique
}

INSTANTIATE_TEST_SUITE_P(Backends, RecordsTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

TEST(Records, TableNamesAndJSONKeys) {
  EXPECT_EQ(Report::Descriptor().name(), "reports");
  EXPECT_EQ(SSOIdentity::Descriptor().name(), "sso_identities");
  EXPECT_EQ(SSODeviceState::Descriptor().name(), "sso_device_states");
  EXPECT_STREQ(User::TableName(), "users");
  EXPECT_STREQ(SystemConfig::TableName(), "system_config");
  EXPECT_STREQ(PlayerTerritoryRank::TableName(), "player_territory_rank");
  EXPECT_STREQ(SchemaMeta::TableName(), "schema_meta");

  MemberHistory h;
  h.Name = "lord";
  auto hj = orm::ToJSON(h);
  EXPECT_EQ(hj["player_name"], "lord");
  EXPECT_FALSE(hj.contains("name"));

  User u;
  u.Password = "$2b$hash";
  u.CreatedAt = sql::DateTime(std::chrono::seconds(1700000000));
  auto uj = orm::ToJSON(u);
  EXPECT_FALSE(uj.contains("password"));
  EXPECT_TRUE(uj["last_login_at"].is_null());
  EXPECT_EQ(uj["created_at"], "2023-11-15T06:13:20+08:00");
  EXPECT_EQ(uj["database_id"], 0);

  SSOIdentity s;
  auto sj = orm::ToJSON(s);
  for (const char* hidden : {"access_token_encrypted", "refresh_token_encrypted", "id_token_encrypted", "token_type"}) {
    EXPECT_FALSE(sj.contains(hidden)) << hidden;
  }
  EXPECT_TRUE(sj.contains("scope"));
  SSODeviceState ds;
  ds.DeviceCode = "secret-device-code";
  auto dj = orm::ToJSON(ds);
  EXPECT_FALSE(dj.contains("device_code"));
  EXPECT_TRUE(dj.contains("interval"));
  SystemConfig kv;
  kv.Key = "k";
  kv.Value = "v";
  EXPECT_TRUE(orm::ToJSON(kv).empty());

  PointsLedger p;
  EXPECT_EQ(orm::ToJSON(p)["reversed"], false);
}

TEST(Records, UserRoleAndStatusAreExact) {
  User u;
  u.Role = "Admin";
  u.Status = 2;
  EXPECT_FALSE(u.IsAdmin());
  EXPECT_FALSE(u.IsActive());
  u.Role = "admin";
  u.Status = 1;
  EXPECT_TRUE(u.IsAdmin());
  EXPECT_TRUE(u.IsActive());
}

TEST(Records, ToTaskPos) {
  struct Case {
    std::vector<std::string> in;
    int64_t want;
  } cases[] = {
      {{"12", "5"}, 120005},      {{"0", "7"}, 7},   {{"12"}, 0},       {{"1", "2", "3"}, 0},     {{"12", "a"}, 0},
      {{"12", "12345"}, 1212345}, {{"12", "-5"}, 0}, {{" 12", "5"}, 0}, {{"12", "9999"}, 129999}, {{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToTaskPos(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(Records, DailyReportSectionsKeepKeyOrderAndReadBack) {
  LandStatsByGroup g;
  g.GroupName = "一组";
  g.TotalCount = 3;
  g.SuccessCount = 2;
  g.FailCount = 1;
  g.Players.push_back({"lord", "一组", 3, 2});
  ordered_json j = std::vector<LandStatsByGroup>{g};
  EXPECT_EQ(
      j.dump(),
      R"([{"group_name":"一组","total_count":3,"success_count":2,"fail_count":1,"players":[{"player_name":"lord",)"
      R"("group_name":"一组","count":3,"success_count":2}]}])");
  EXPECT_EQ(ordered_json::parse(j.dump()).get<std::vector<LandStatsByGroup>>()[0], g);
  // Wrong kinds are skipped, not thrown.
  auto odd = ordered_json::parse(R"({"group_name":5,"total_count":"x","players":{}})").get<LandStatsByGroup>();
  EXPECT_EQ(odd.GroupName, "");
  EXPECT_EQ(odd.TotalCount, 0);
  ordered_json w = WuStatsByGroup{"二组", 2, 30, 15, 0, {{"a", "二组", 30}}};
  EXPECT_EQ(w.begin().key(), "group_name");
  EXPECT_EQ(w["players"][0]["wu"], 30);
}

template <class T>
void ExpectWrittenAndReadBack(const T& v, std::string_view want) {
  EXPECT_EQ(ordered_json(v).dump(), want);
  EXPECT_EQ(ordered_json::parse(want).get<T>(), v) << want;
}

TEST(Records, EverySectionTypeWritesItsKeysInOrderAndReadsThemBack) {
  // Each field holds a value of its own, so a key read into another field shows.
  ExpectWrittenAndReadBack(LandPlayerStats{"p", "g", 3, 2},
                           R"({"player_name":"p","group_name":"g","count":3,"success_count":2})");
  ExpectWrittenAndReadBack(LandStatsByGroup{"g", 5, 3, 2, {{"p", "g", 5, 3}}},
                           R"({"group_name":"g","total_count":5,"success_count":3,"fail_count":2,"players":)"
                           R"([{"player_name":"p","group_name":"g","count":5,"success_count":3}]})");
  ExpectWrittenAndReadBack(MemberChangeItem{"n", 1700000000, 42},
                           R"({"name":"n","action_time":1700000000,"power":42})");
  ExpectWrittenAndReadBack(MemberChangeInfo{"g", {{"in", 1, 2}}, {{"out", 3, 4}}},
                           R"({"group_name":"g","join_list":[{"name":"in","action_time":1,"power":2}],)"
                           R"("leave_list":[{"name":"out","action_time":3,"power":4}]})");
  ExpectWrittenAndReadBack(GroupAttendanceStats{"g", 9, 7, 4, 3},
                           R"({"group_name":"g","total_members":9,"attended_members":7,"atk_num":4,"dis_num":3})");
  ExpectWrittenAndReadBack(TaskAttendanceInfo{11, "t", 12, {{"g", 9, 7, 4, 3}}},
                           R"({"task_id":11,"task_name":"t","task_pos":12,"group_stats":[{"group_name":"g",)"
                           R"("total_members":9,"attended_members":7,"atk_num":4,"dis_num":3}]})");
  ExpectWrittenAndReadBack(TaskAttendanceInfo{11, "t", 12, {}},
                           R"({"task_id":11,"task_name":"t","task_pos":12,"group_stats":null})");
  ExpectWrittenAndReadBack(MemberInfo{1, "n", "g", 2, 3}, R"({"id":1,"name":"n","group":"g","power":2,"wu":3})");
  ExpectWrittenAndReadBack(WuPlayerStats{"p", "g", 8}, R"({"player_name":"p","group_name":"g","wu":8})");
  ExpectWrittenAndReadBack(WuStatsByGroup{"g", 2, 30, 15, 1, {}},
                           R"({"group_name":"g","member_count":2,"total_wu":30,"average_wu":15,"zero_wu_count":1,)"
                           R"("players":[]})");
}

TEST(Records, SectionReaderKeepsFieldsItCannotRead) {
  const MemberInfo kept{1, "n", "g", 2, 3};
  struct Case {
    const char* in;
    MemberInfo want;
  } cases[] = {
      {"{}", kept},
      {"[1, 2]", kept},
      {R"({"id":null,"name":null,"wu":null})", kept},
      {R"({"id":"7","name":7,"group":[],"power":true,"wu":{}})", kept},
      {R"({"id":7.9,"wu":-2.5,"name":"m"})", {7, "m", "g", 2, -2}},
      {R"({"unknown":1,"group":"h"})", {1, "n", "h", 2, 3}},
  };
  for (const auto& c : cases) {
    MemberInfo got = kept;
    from_json(ordered_json::parse(c.in), got);
    EXPECT_EQ(got, c.want) << c.in;
  }
  TaskAttendanceInfo task{1, "t", 2, {{"g", 1, 1, 1, 0}}};
  for (const char* in : {R"({"group_stats":null})", R"({"group_stats":{}})", R"({"group_stats":3})"}) {
    TaskAttendanceInfo got = task;
    from_json(ordered_json::parse(in), got);
    EXPECT_EQ(got, task) << in;
  }
}

}  // namespace
