#include "http/handle/databases.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "database/game_db.h"
#include "database/registry.h"
#include "database/system_db.h"
#include "fixtures/attendance_data.h"
#include "fixtures/log.h"
#include "http/handle/api_fixture.h"
#include "model/game_records.h"
#include "service/runtime_log.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;

class DatabaseRoutesTest : public apitest::ApiTest {
 protected:
  model::GameDatabase Load(uint64_t id) { return *database::GetGameDatabaseRecordByID(id); }
  std::vector<std::string> Names(const ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m["name"]);
    return out;
  }
};

TEST_P(DatabaseRoutesTest, ListPagesAndFiltersOnlyTheFetchedPage) {
  Record(U("old"), "", "S1");
  Record(U("mid"), "", "S2");
  Record(U("new"), "", " S1 ");
  auto r = Call("GET", "/v1/databases?page_size=2&season=S1", user_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Envelope(r)["data"];
  EXPECT_EQ(Names(data["list"]), std::vector<std::string>{U("new")});
  EXPECT_EQ(data["total"], 1);

  auto all = Envelope(Call("GET", "/v1/databases", user_))["data"];
  EXPECT_EQ(Names(all["list"]), (std::vector<std::string>{U("new"), U("mid"), U("old")}));
  EXPECT_EQ(all["total"], 3);
  const auto& first = all["list"][0];
  for (const char* key :
       {"id", "name", "display_name", "db_name", "owner_id", "status", "server", "season", "state", "alliance_name",
        "bind_ip", "priority", "server_name", "full_name", "schema_version", "created_at", "updated_at"}) {
    EXPECT_TRUE(first.contains(key)) << key;
  }
  EXPECT_EQ(first["schema_version"], "velk-db-v2");

  auto none = Envelope(Call("GET", "/v1/databases?season=S9", user_))["data"];
  EXPECT_EQ(none["list"], ordered_json::array());
  EXPECT_EQ(none["total"], 0);
}

TEST_P(DatabaseRoutesTest, PageTextsThatDoNotParseAndTheDefaultSize) {
  for (int i = 0; i < 21; ++i) Record(U("db") + std::to_string(i));
  struct Case {
    std::string query;
    size_t rows;
    std::string first;
  };
  const std::vector<Case> cases = {
      {"page=abc", 20, U("db20")},          {"page_size=0", 20, U("db20")},   {"page_size=x&page=2", 1, U("db0")},
      {"page=2&page_size=5", 5, U("db15")}, {"page_size=100", 21, U("db20")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto data = Envelope(Call("GET", "/v1/databases?" + c.query, user_))["data"];
    EXPECT_EQ(data["list"].size(), c.rows);
    EXPECT_EQ(data["list"][0]["name"], c.first);
    EXPECT_EQ(data["total"], 21);
  }
}

TEST_P(DatabaseRoutesTest, ServerFilterFallsBackToTheServerName) {
  Record("12");  // no server: its server name is its logical name
  Record(U("other"), "13");
  Record(U("x"), " 12 ");
  auto data = Envelope(Call("GET", "/v1/databases?server=%2012", user_))["data"];
  EXPECT_EQ(Names(data["list"]), (std::vector<std::string>{U("x"), "12"}));
  EXPECT_EQ(data["total"], 2);
}

TEST_P(DatabaseRoutesTest, SeasonsWithAndWithoutAGameDatabase) {
  Record(U("a"), "S1", " X2 ");
  Record(U("b"), "S1", "X1");
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  auto data = Envelope(Call("GET", "/v1/databases/seasons", cleared))["data"];
  EXPECT_EQ(data["seasons"], ordered_json::array({"X1", "X2"}));
  EXPECT_EQ(data["current_season"], "");
  EXPECT_EQ(data["current_server"], "");
  EXPECT_EQ(data["current_alliance"], "");

  auto rec = database::CreateGameDatabase(U("bound"), "", "S7", "", "盟", "X3", 2);
  ASSERT_TRUE(rec);
  auto bound = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec->ID}});
  data = Envelope(Call("GET", "/v1/databases/seasons", bound))["data"];
  EXPECT_EQ(data["current_season"], "X3");
  EXPECT_EQ(data["current_server"], "S7");
  EXPECT_EQ(data["current_alliance"], "盟");
  EXPECT_EQ(data["seasons"], ordered_json::array({"X1", "X2", "X3"}));
}

TEST_P(DatabaseRoutesTest, DetailCountsTheFourTables) {
  auto rec = database::CreateGameDatabase(U("detail"), "", "", "", "", "", 2);
  ASSERT_TRUE(rec);
  auto db = database::GetGameDB(rec->Name);
  ASSERT_TRUE(db);
  std::vector<model::TeamUser> members = {{1, "a"}, {2, "b"}};
  ASSERT_TRUE(orm::InsertMany(**db, members));
  model::BattleReport br;
  br.BattleId = 5;
  ASSERT_TRUE(orm::Insert(**db, br));

  auto r = Call("GET", "/v1/databases/" + std::to_string(rec->ID), user_);
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Envelope(r)["data"];
  EXPECT_EQ(data["database"]["name"], U("detail"));
  EXPECT_EQ(data["stats"],
            ordered_json::parse(R"({"team_user_count":2,"task_count":0,"report_count":0,"battle_report_count":1})"));

  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", rec->ID), {{"status", 0}}));
  database::ResetGameDBPool();
  data = Envelope(Call("GET", "/v1/databases/" + std::to_string(rec->ID), user_))["data"];
  EXPECT_EQ(data["database"]["status"], 0);
  EXPECT_EQ(data["stats"]["team_user_count"], 0);
  EXPECT_EQ(data["stats"]["battle_report_count"], 0);

  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  for (const Case& c :
       {Case{"abc", 400, "无效的ID"}, Case{"-1", 400, "无效的ID"}, Case{"999999", 500, "获取详情失败"}}) {
    auto bad = Call("GET", "/v1/databases/" + c.path, user_);
    EXPECT_EQ(bad.status, c.status) << c.path;
    EXPECT_EQ(Envelope(bad)["message"], c.message);
  }
}

// Disabled from outside the service while its connection is pooled: every route that opens it by name answers
// as for a disabled database from the next request on, with no restart and no request bound to it in between.
TEST_P(DatabaseRoutesTest, DisabledWhilePooledIsRefusedByEveryRouteAtOnce) {
  auto cur = database::CreateGameDatabase(U("cur"), "", "S1", "", "", "3", 1);
  auto off = database::CreateGameDatabase(U("off"), "", "S1", "", "", "3", 1);
  ASSERT_TRUE(cur && off);
  auto cur_db = database::GetGameDB(cur->Name);
  auto off_db = database::GetGameDB(off->Name);
  ASSERT_TRUE(cur_db && off_db);
  fixtures::InsertMember(**cur_db, 1, "a", "A");
  fixtures::InsertMember(**off_db, 2, "b", "A");
  const std::string bound = Login(2, "user", {{http::middleware::kSessionDatabaseID, cur->ID}});
  const std::string info = "/v1/databases/" + std::to_string(off->ID);
  auto peers = [&] {
    auto r = Call("GET", "/v1/getTeamUser?scope=peers", bound);
    EXPECT_EQ(r.status, 200) << r.body;
    const ordered_json env = Envelope(r);
    std::vector<int64_t> ids;
    for (const auto& row : env["data"]["list"]) ids.push_back(row["id"].get<int64_t>());
    return ids;
  };

  // Served while enabled, so the pool holds both connections.
  auto exported = Call("GET", info + "/export", admin_);
  ASSERT_EQ(exported.status, 200) << exported.body.substr(0, 200);
  EXPECT_EQ(Envelope(Call("GET", info, user_))["data"]["stats"]["team_user_count"], 1);
  EXPECT_EQ(peers(), (std::vector<int64_t>{1, 2}));

  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", off->ID), {{"status", 0}}));
  fixtures::InsertMember(**off_db, 3, "written after disabling", "A");
  auto refused = Call("GET", info + "/export", admin_);
  EXPECT_EQ(refused.status, 500) << refused.body.substr(0, 200);
  EXPECT_EQ(Envelope(refused)["message"], "数据库已禁用");
  auto data = Envelope(Call("GET", info, user_))["data"];
  EXPECT_EQ(data["database"]["status"], 0);
  EXPECT_EQ(data["stats"],
            ordered_json::parse(R"({"team_user_count":0,"task_count":0,"report_count":0,"battle_report_count":0})"));
  EXPECT_EQ(peers(), (std::vector<int64_t>{1}));

  // Enabled again, it serves again, the row written meanwhile included.
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", off->ID), {{"status", 1}}));
  EXPECT_EQ(Call("GET", info + "/export", admin_).status, 200);
  EXPECT_EQ(Envelope(Call("GET", info, user_))["data"]["stats"]["team_user_count"], 2);
  EXPECT_EQ(peers(), (std::vector<int64_t>{1, 2, 3}));
}

TEST_P(DatabaseRoutesTest, CreateTakesFormQueryAndJSONInThatOrder) {
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    std::string content_type;
    int status;
    std::string message;
    std::string want_name, want_display;
  };
  const std::string q = "/v1/databases/create";
  const std::string boundary = "XyZ";
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + U("mp") +
                                "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"season\"\r\n\r\nX9\r\n--XyZ--\r\n";
  const std::vector<Case> cases = {
      {"state alone", q + "?state=S", "", "", 400, "请至少填写名称、显示名、区服、赛季或同盟之一", "", ""},
      {"query and JSON", q + "?name=" + U("q"), R"({"display_name":" 显示 ","NAME":"ignored","x":5})",
       "application/json", 200, "创建成功", U("q"), "显示"},
      {"blank form falls back to the query", q + "?name=" + U("A"), "name=%20%20", "application/x-www-form-urlencoded",
       200, "创建成功", U("A"), U("A")},
      {"form body keeps JSON out", q, R"({"name":"from-json"})", "application/x-www-form-urlencoded", 400,
       "请至少填写名称、显示名、区服、赛季或同盟之一", "", ""},
      {"JSON member of the wrong kind", q + "?server=" + U("s"), R"({"name":5})", "application/json", 200, "创建成功",
       U("s"), U("s")},
      {"multipart form", q, multipart, "multipart/form-data; boundary=" + boundary, 200, "创建成功", U("mp"), U("mp")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", c.target, user_, c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["message"], c.message);
    if (c.status != 200) continue;
    const auto& rec = env["data"];
    EXPECT_EQ(rec["name"], c.want_name);
    EXPECT_EQ(rec["display_name"], c.want_display);
    EXPECT_EQ(rec["owner_id"], 2);
    std::vector<std::string> keys;
    for (auto it = rec.begin(); it != rec.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "display_name", "db_name", "owner_id", "status", "server",
                                              "season", "state", "alliance_name", "bind_ip", "priority", "created_at",
                                              "updated_at"}));
  }
  EXPECT_EQ(Load(Envelope(Call("GET", "/v1/databases?page_size=1", user_))["data"]["list"][0]["id"]).Season, "X9");
}

TEST_P(DatabaseRoutesTest, AutoGenerateIsCreateForAdministrators) {
  auto refused = Call("POST", "/v1/databases/autoGenerate?name=" + U("auto"), user_);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Envelope(refused)["message"], "需要管理员权限");
  auto r = Call("POST", "/v1/databases/autoGenerate?name=" + U("auto"), admin_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Envelope(r)["message"], "创建成功");
  EXPECT_EQ(Envelope(r)["data"]["owner_id"], 1);
}

TEST_P(DatabaseRoutesTest, UpdateSendsOnlyTheKeysPresent) {
  auto rec = Record(U("upd"), "S1", "X1");
  const std::string path = "/v1/databases/" + std::to_string(rec.ID);
  const std::string form = "application/x-www-form-urlencoded";
  auto r =
      Call("PUT", path + "?display_name=%20spaced%20", admin_, "priority=abc&bind_ip=10.0.0.1:80,%2010.0.0.2", form);
  ASSERT_EQ(r.status, 200) << r.body;
  auto env = Envelope(r);
  EXPECT_EQ(env["message"], "更新成功");
  EXPECT_EQ(env["data"]["display_name"], " spaced ");
  EXPECT_EQ(env["data"]["season"], "X1");  // no season key: unchanged
  EXPECT_EQ(env["data"]["priority"], 0);
  EXPECT_EQ(env["data"]["bind_ip"], "10.0.0.1,10.0.0.2");

  Call("PUT", path + "?season=X5&priority=7", admin_, "season=", form);  // the form's empty season wins
  auto now = Load(rec.ID);
  EXPECT_EQ(now.Season, "");
  EXPECT_EQ(now.Priority, 7);

  auto denied = Call("PUT", path + "?season=X5", user_);
  EXPECT_EQ(denied.status, 403);
  auto bad = Call("PUT", "/v1/databases/x1", admin_);
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Envelope(bad)["message"], "无效的ID");
  auto missing = Call("PUT", "/v1/databases/999999?server=1", admin_);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Envelope(missing)["message"], "更新失败: record not found");
}

TEST_P(DatabaseRoutesTest, ClaimReleaseAndDelete) {
  auto free = database::CreateGameDatabase(U("free"), "", "", "", "", "", 0);
  auto taken = Record(U("taken"), "", "", 3);
  ASSERT_TRUE(free);
  const std::string p = "/v1/databases/";
  struct Case {
    std::string method, path, sid;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"POST", p + std::to_string(free->ID) + "/claim", user_, 403, "需要管理员权限"},
      {"POST", p + std::to_string(free->ID) + "/claim", admin_, 200, "认领成功"},
      {"POST", p + std::to_string(taken.ID) + "/claim", admin_, 500, "认领失败: 该数据库已被其他用户认领(owner_id=3)"},
      {"POST", p + "nope/claim", admin_, 400, "无效的ID"},
      {"POST", p + std::to_string(free->ID) + "/release", admin_, 200, "释放成功"},
      {"POST", p + "999999/release", admin_, 500, "释放失败: record not found"},
      {"DELETE", p + std::to_string(free->ID), user_, 403, "需要管理员权限"},
      {"DELETE", p + std::to_string(free->ID), admin_, 200, "删除成功"},
      {"DELETE", p + std::to_string(free->ID), admin_, 500, "删除失败: record not found"},
      {"DELETE", p + "1.5", admin_, 400, "无效的ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = Call(c.method, c.path, c.sid);
    EXPECT_EQ(r.status, c.status) << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["message"], c.message);
    if (c.status != 200) continue;
    EXPECT_TRUE(env["data"].is_null());
    if (c.path.ends_with("/claim")) {
      EXPECT_EQ(Load(free->ID).OwnerID, 1u);
    } else if (c.path.ends_with("/release")) {
      EXPECT_EQ(Load(free->ID).OwnerID, 0u);
    }
  }
  EXPECT_FALSE(database::GetGameDatabaseRecordByID(free->ID));
}

std::string Repeat(const std::string& ch, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += ch;
  return out;
}

// Lengths count characters (code points): 255 CJK characters are 765 bytes and fit.
TEST_P(DatabaseRoutesTest, CreateRefusesTextsLongerThanTheirColumns) {
  const size_t token = U("").size();
  const std::string fits = U(Repeat("名", 255 - token)), form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name, body, content_type, message;
  };
  const std::vector<Case> cases = {
      {"name", "name=" + U(Repeat("名", 256 - token)), form, "名称过长，最多255个字符"},
      {"display name", "name=" + U("d") + "&display_name=" + Repeat("a", 256), form, "显示名过长，最多255个字符"},
      {"server", "server=" + Repeat("s", 51), form, "区服过长，最多50个字符"},
      {"state", "name=" + U("st") + "&state=" + Repeat("s", 51), form, "州过长，最多50个字符"},
      {"alliance", "name=" + U("al") + "&alliance_name=" + Repeat("盟", 256), form, "同盟过长，最多255个字符"},
      {"season", "season=" + Repeat("9", 65), form, "赛季过长，最多64个字符"},
      {"name built from parts",
       "server=" + Repeat("s", 50) + "&season=" + Repeat("9", 64) + "&alliance_name=" + Repeat("a", 200), form,
       "名称过长，最多255个字符"},
      {"huge display name in JSON", R"({"name":")" + U("j") + R"(","display_name":")" + Repeat("x", 1 << 20) + "\"}",
       "application/json", "显示名过长，最多255个字符"},
  };
  const int64_t before = RecordCount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", "/v1/databases/create", user_, c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(Envelope(r)["message"], c.message);
  }
  EXPECT_EQ(RecordCount(), before);
  auto list = Call("GET", "/v1/databases", user_);
  EXPECT_LT(list.body.size(), 16u << 10);

  auto ok = Call("POST", "/v1/databases/create", user_, "name=" + fits + "&display_name=" + Repeat("显", 255), form);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Envelope(ok)["data"]["name"], fits);
  // The same name again needs a suffix, and the suffixed name no longer fits.
  auto again = Call("POST", "/v1/databases/create", user_, "name=" + fits, form);
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(Envelope(again)["message"], "名称过长，最多255个字符");
}

TEST_P(DatabaseRoutesTest, UpdateRefusesOverlongTextsAndKeepsTheRecord) {
  auto rec = Record(U("long"), "S1", "X1");
  const std::string path = "/v1/databases/" + std::to_string(rec.ID), form = "application/x-www-form-urlencoded";
  struct Case {
    std::string body, message;
  };
  for (const auto& c : {Case{"display_name=" + Repeat("显", 256), "显示名过长，最多255个字符"},
                        Case{"server=S2&season=" + Repeat("9", 65), "赛季过长，最多64个字符"},
                        Case{"alliance_name=" + Repeat("a", 256), "同盟过长，最多255个字符"}}) {
    SCOPED_TRACE(c.message);
    auto r = Call("PUT", path, admin_, c.body, form);
    EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
    EXPECT_EQ(Envelope(r)["message"], c.message);
  }
  auto now = Load(rec.ID);
  EXPECT_EQ(now.DisplayName, rec.DisplayName);
  EXPECT_EQ(now.Server, "S1");
  EXPECT_EQ(now.Season, "X1");

  auto ok =
      Call("PUT", path, admin_, "display_name=" + Repeat("显", 255) + "&season=%20" + Repeat("9", 64) + "%20", form);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Load(rec.ID).Season, Repeat("9", 64));
}

// Invalid UTF-8 becomes U+FFFD on every way in, so what is stored, listed and exported is the same text.
TEST_P(DatabaseRoutesTest, InvalidUTF8IsRepairedWhereItEnters) {
  const std::string bad = "\xFF", fffd = "\xEF\xBF\xBD";
  const std::string q = "/v1/databases/create", form = "application/x-www-form-urlencoded";
  struct Case {
    std::string name, target, body, content_type, want;
  };
  const std::vector<Case> cases = {
      {"url-encoded form", q, "name=" + U("f") + "%FFx" + bad, form, U("f") + fffd + "x" + fffd},
      {"query", q + "?name=" + U("q") + "%C3", "", "", U("q") + fffd},
      {"multipart form", q,
       "--B\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n" + U("m") + bad + "\r\n--B--\r\n",
       "multipart/form-data; boundary=B", U("m") + fffd},
      {"JSON body", q, R"({"name":")" + U("j") + bad + R"("})", "application/json", U("j") + fffd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Call("POST", c.target, user_, c.body, c.content_type);
    ASSERT_EQ(r.status, 200) << r.body;
    const auto rec = Load(Envelope(r)["data"]["id"]);
    EXPECT_EQ(rec.Name, c.want);
    EXPECT_EQ(rec.DisplayName, c.want);
    if (!IsMySQL()) {
      EXPECT_EQ(rec.DBName, c.want);
    }
  }
  auto rec = Record(U("upd8"));
  auto r = Call("PUT", "/v1/databases/" + std::to_string(rec.ID), admin_, "display_name=a%FE&server=" + bad, form);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Load(rec.ID).DisplayName, "a" + fffd);
  EXPECT_EQ(Load(rec.ID).Server, fffd);
}

// A record stored before names were bounded is logged on every request: each line stays short.
TEST_P(DatabaseRoutesTest, AStoredHugeNameLogsBoundedLines) {
  if (IsMySQL()) GTEST_SKIP() << "MySQL's column refuses such a name";
  const std::string huge = U(Repeat("h", 2 << 20));
  auto rec = Record(huge);
  const std::string sid = Login(4, "user", {{http::middleware::kSessionDatabaseID, rec.ID}});
  const std::string path = service::RuntimeLogPath();
  const auto size_before = std::filesystem::file_size(path);
  constexpr int kRequests = 5;
  for (int i = 0; i < kRequests; ++i) Call("GET", "/v1/databases/seasons", sid);
  const auto growth = std::filesystem::file_size(path) - size_before;
  EXPECT_LT(growth, kRequests * (32u << 10));
  auto lines = service::RuntimeBuffer().Snapshot(0, U("hhhh"));
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) EXPECT_LT(line.size(), 9u << 10);
}

INSTANTIATE_TEST_SUITE_P(Backends, DatabaseRoutesTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

}  // namespace
