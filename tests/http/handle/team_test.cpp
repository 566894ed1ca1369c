#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/attendance_data.h"
#include "http/handle/api_fixture.h"
#include "model/game_records.h"
#include "service/team_roster.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class TeamApiTest : public apitest::ApiTest {
 protected:
  // A game database of its own, registered on the server and season given.
  uint64_t Alliance(const std::string& tag, const std::string& server, const std::string& season,
                    orm::Assignments meta = {}) {
    auto rec = database::CreateGameDatabase(U(tag), "", server, "", "", season, 1);
    EXPECT_TRUE(rec) << rec.error().message();
    if (!rec) return 0;
    auto db = database::GetGameDB(rec->Name);  // before a meta change can disable it
    EXPECT_TRUE(db) << db.error().message();
    if (db) dbs_[rec->ID] = *db;
    if (!meta.empty()) {
      auto n = orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", rec->ID), std::move(meta));
      EXPECT_TRUE(n && *n == 1);
    }
    return rec->ID;
  }
  void Member(uint64_t alliance, int64_t id, const std::string& name, const std::string& group) {
    fixtures::InsertMember(*dbs_.at(alliance), id, name, group);
  }
  std::string BoundTo(uint64_t id) { return Login(2, "user", {{http::middleware::kSessionDatabaseID, id}}); }
  ordered_json Data(const testhttp::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    return Envelope(r)["data"];
  }
  static std::vector<int64_t> Ids(const ordered_json& rows) {
    std::vector<int64_t> out;
    for (const auto& r : rows) out.push_back(r["id"].get<int64_t>());
    return out;
  }
  static std::vector<std::string> Names(const ordered_json& alliances) {
    std::vector<std::string> out;
    for (const auto& a : alliances) out.push_back(a["alliance_name"].get<std::string>());
    return out;
  }

  std::map<uint64_t, sql::DBPtr> dbs_;
};

TEST_P(TeamApiTest, TheBoundRosterAloneInGroupOrder) {
  const uint64_t cur = Alliance("cur", "S1", "3", {{"alliance_name", " Zed "}});
  Member(cur, 5, "b", "B");
  Member(cur, 4, "a", " A");
  Member(cur, 3, "a", "A");
  Member(cur, 2, "c", "A ");
  Member(cur, 1, "a", "A");
  // Each figure of the member shown in full holds its own value.
  ASSERT_TRUE(dbs_.at(cur)->Exec(
      "UPDATE team_user SET contribute_total = 11, contribute_week = 12, pos = 13, power = 14, wu = 15, "
      "join_time = 16 WHERE id = 4"));
  const std::string sid = BoundTo(cur);
  for (const char* scope : {"", "peer", "x"}) {
    auto rows = Data(Call("GET", std::string("/v1/getTeamUser?scope=") + scope, sid));
    ASSERT_TRUE(rows.is_array()) << scope;
    EXPECT_EQ(Ids(rows), (std::vector<int64_t>{1, 3, 4, 2, 5})) << scope;
  }
  auto rows = Data(Call("GET", "/v1/getTeamUser?group=%20A", sid));
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (ordered_json{{"id", 4},
                                   {"name", "a"},
                                   {"contribute_total", 11},
                                   {"contribute_week", 12},
                                   {"pos", 13},
                                   {"power", 14},
                                   {"wu", 15},
                                   {"group", " A"},
                                   {"join_time", 16},
                                   {"database_id", cur},
                                   {"alliance_name", "Zed"},
                                   {"server", "S1"},
                                   {"season", "3"},
                                   {"display_name", U("cur")},
                                   {"is_current", true}}));
  EXPECT_EQ(Data(Call("GET", "/v1/getTeamUser?group=none", sid)), ordered_json::array());
}

TEST_P(TeamApiTest, ScopeAsksForThePeers) {
  const uint64_t cur = Alliance("cur", "S1", "3");
  Member(cur, 1, "a", "A");
  const std::string sid = BoundTo(cur);
  for (const char* target :
       {"/v1/getTeamUser?scope=%20Peers%20", "/v1/getTeamUser?scope=MULTI", "/v1/getTeamUser?scope=all&group=A"}) {
    auto data = Data(Call("GET", target, sid));
    EXPECT_EQ(data["scope"], "peers") << target;
    EXPECT_EQ(data["total"], 1) << target;
  }
  auto data = Data(Call("POST", "/v1/getTeamUser?scope=%20", sid, "scope=all", "application/x-www-form-urlencoded"));
  EXPECT_EQ(data["scope"], "peers");
  data = Data(Call("POST", "/v1/getTeamUser?scope=one", sid, "scope=all", "application/x-www-form-urlencoded"));
  EXPECT_TRUE(data.is_array());
}

TEST_P(TeamApiTest, TheRosterMergedOverThePeers) {
  const uint64_t cur = Alliance("cur", "S1", "3", {{"alliance_name", "Zed"}});
  const uint64_t alpha = Alliance("alpha", "S1", "3", {{"alliance_name", "Alpha"}, {"priority", 5}});
  const uint64_t blank = Alliance("blank", "S1", "3", {{"display_name", ""}});
  const uint64_t off = Alliance("off", "S1", "3", {{"status", 0}});
  const uint64_t elsewhere = Alliance("else", "S2", "3");
  model::GameDatabase broken;
  broken.Name = U("broken");
  broken.DisplayName = "Broken";
  broken.DBName = "no/such/dir/x";  // no physical database: it shows without members
  broken.Status = 1;
  broken.Server = "S1";
  broken.Season = "3";
  ASSERT_TRUE(orm::Insert(*sys_, broken));
  Member(cur, 9, "z", "B");
  Member(cur, 8, "y", "A");
  Member(alpha, 1, "a", "A");
  Member(blank, 2, "b", "A");
  Member(off, 3, "c", "A");
  Member(elsewhere, 4, "d", "A");

  const std::string sid = BoundTo(cur);
  auto data = Data(Call("GET", "/v1/getTeamUser?scope=peers", sid));
  EXPECT_EQ(Names(data["alliances"]), (std::vector<std::string>{"Alpha", "Zed", "S1#3", "Broken"}));
  EXPECT_EQ(data["alliances"][1]["is_current"], true);
  EXPECT_EQ(data["alliances"][1]["member_count"], 2);
  EXPECT_EQ(data["alliances"][3]["member_count"], 0);
  EXPECT_EQ(data["alliances"][3]["database_id"], broken.ID);
  // The bound alliance first although its name sorts last.
  EXPECT_EQ(Ids(data["list"]), (std::vector<int64_t>{8, 9, 1, 2}));
  EXPECT_EQ(data["total"], 4);
  EXPECT_EQ(data["list"][3]["display_name"], "S1#3");
  EXPECT_EQ(data["list"][3]["is_current"], false);

  data = Data(Call("GET", "/v1/getTeamUser?scope=peers&alliance=%20Alpha%20", sid));
  EXPECT_EQ(Names(data["alliances"]), (std::vector<std::string>{"Alpha"}));
  data = Data(Call("GET", "/v1/getTeamUser?scope=peers&alliance_name=" + std::to_string(blank), sid));
  EXPECT_EQ(Ids(data["list"]), (std::vector<int64_t>{2}));
  data = Data(Call("GET", "/v1/getTeamUser?scope=peers&alliance=nobody", sid));
  EXPECT_EQ(data["list"], ordered_json::array());
  EXPECT_EQ(data["alliances"], ordered_json::array());
  data = Data(Call("GET", "/v1/getTeamUser?scope=peers&group=B", sid));
  EXPECT_EQ(Ids(data["list"]), (std::vector<int64_t>{9}));
}

TEST_P(TeamApiTest, ABlankServerHasNoPeers) {
  const uint64_t cur = Alliance("lonely", "", "3");
  Alliance("other", "", "3");
  Member(cur, 1, "a", "A");
  auto data = Data(Call("GET", "/v1/getTeamUser?scope=peers", BoundTo(cur)));
  ASSERT_EQ(data["alliances"].size(), 1u);
  EXPECT_EQ(data["alliances"][0]["is_current"], true);
  EXPECT_EQ(data["alliances"][0]["database_id"], cur);
  EXPECT_EQ(Ids(data["list"]), (std::vector<int64_t>{1}));
}

TEST_P(TeamApiTest, GroupNamesInByteOrder) {
  const uint64_t cur = Alliance("groups", "S1", "3");
  Member(cur, 1, "a", "B");
  Member(cur, 2, "b", "A");
  Member(cur, 3, "c", "A");
  const std::string sid = BoundTo(cur);
  EXPECT_EQ(Data(Call("GET", "/v1/getTeamGroup", sid)), (ordered_json{"A", "B"}));
  Member(cur, 4, "d", "");
  EXPECT_EQ(Data(Call("POST", "/v1/getTeamGroup", sid)), (ordered_json{"", "A", "B"}));
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  EXPECT_EQ(Call("GET", "/v1/getTeamGroup", cleared).status, 400);
  EXPECT_EQ(Call("GET", "/v1/getTeamUser", cleared).status, 400);
}

TEST(AllianceNameTest, FirstPartThatIsNotBlank) {
  struct Case {
    std::string alliance, display, server, season;
    uint64_t id;
    std::string want;
  };
  const std::vector<Case> cases = {
      {" A ", "D", "S", "3", 1, "A"},    {" ", " D ", "S", "3", 1, "D"}, {"", "", " S1 ", " 3 ", 1, "S1#3"},
      {"", "", "", "3", 1, "3"},         {"", "", "S1", "", 1, "S1"},    {"", "\u3000", "", "", 12, "库#12"},
      {"", "", "", "", 0, "未命名同盟"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(service::ResolveAllianceName(c.alliance, c.display, c.server, c.season, c.id), c.want) << c.want;
  }
}

// The bound roster is written as text, the peers' roster as values: both must give the same bytes.
TEST(TeamUserRowsTest, TextIsTheBytesOfTheRowValues) {
  auto member = [](int64_t id, std::string name, std::string group) {
    model::TeamUser u;
    u.Id = id;
    u.Name = std::move(name);
    u.Group = std::move(group);
    u.ContributeTotal = id / 2;
    u.ContributeWeek = -id;
    u.Pos = 3;
    u.Power = INT64_MAX;
    u.Wu = INT64_MIN;
    u.JoinTime = 1700000000;
    return u;
  };
  const std::vector<model::TeamUser> awkward = {
      member(INT64_MAX, "", ""),
      member(INT64_MIN, "<b>&amp;</b>", "\"quoted\" \\ back"),
      member(0, "名字\u2028\u2029", "组\t\n\x01"),
      member(-1, "bad\xff\xc3", "\xe2\x80"),
  };
  service::AllianceLabel plain{7, "盟", "S1", "3", "展示", true};
  service::AllianceLabel odd{UINT64_MAX, "<盟>&", "\"S\"", "\xfe", "", false};
  struct Case {
    const char* name;
    std::vector<model::TeamUser> users;
    service::AllianceLabel label;
  };
  const std::vector<Case> cases = {
      {"no member", {}, plain},
      {"one member", {awkward[0]}, plain},
      {"awkward members", awkward, plain},
      {"awkward alliance", awkward, odd},
      {"empty label", {awkward[2]}, service::AllianceLabel{}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ordered_json rows = ordered_json::array();
    for (const auto& u : tc.users) rows.push_back(service::TeamUserRow(u, tc.label));
    std::string text = "[";  // appended after what is there
    service::AppendTeamUserRows(tc.users, tc.label, text);
    EXPECT_EQ(text, "[" + common::EncodeJSON(rows));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TeamApiTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
