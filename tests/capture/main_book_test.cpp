#include "capture/main_book.h"

#include <gtest/gtest.h>

#include "fixtures/fake_game_backend.h"
#include "fixtures/log_capture.h"
#include "global/global.h"
#include "model/conn.h"

namespace {

using nlohmann::json;

// ---- value texts ----

struct TextCase {
  const char* json_text;
  const char* want;
};

TEST(MainBookText, AsString) {
  const TextCase cases[] = {
      {"null", ""},
      {"\"  Red Sun \\t\"", "Red Sun"},
      {"1001", "1001"},
      {"-5", "-5"},
      {"1001.0", "1001"},
      {"1.5", "1.5"},
      {"1234567.5", "1.2345675e+06"},
      {"0.00001", "1e-05"},
      {"0.0001", "0.0001"},
      {"123456.5", "123456.5"},
      {"-1.5", "-1.5"},
      {"-0.0000001", "-1e-07"},
      {"1e100", "1e+100"},
      {"1e20", "1e+20"},  // integral but past the 64-bit range
      {"18446744073709551615", "1.8446744073709552e+19"},
      {"9223372036854775807", "9223372036854775807"},
      {"true", "true"},
      {"false", "false"},
      {"{\"b\":1,\"a\":\" x \"}", "map[a: x  b:1]"},  // keys ascending, nested texts untrimmed
      {"[null,\"S3\",12345678,2.5,{\"k\":[]}]", "[<nil> S3 1.2345678e+07 2.5 map[k:[]]]"},
      {"[\" a\"]", "[ a]"},
      {"{}", "map[]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::asString(json::parse(c.json_text)), c.want) << c.json_text;
  }
}

TEST(MainBookText, PathsAndFirstUsable) {
  const json d = json::parse(R"({"role":{"name":" Li Lei ","lv":{"x":1}},"flat":"v","player":"text"})");
  EXPECT_EQ(capture::mapPathString(d, {"role", "name"}), "Li Lei");
  EXPECT_EQ(capture::mapPathString(d, {"flat"}), "v");
  EXPECT_EQ(capture::mapPathString(d, {"player", "name"}), "") << "a step that is not an object";
  EXPECT_EQ(capture::mapPathString(d, {"role", "missing"}), "");
  EXPECT_EQ(capture::mapPathString(d, {"role", "lv", "x"}), "1");
  EXPECT_EQ(capture::mapPathString(d, {}), "");

  EXPECT_EQ(capture::firstNonEmptyString({"", "  ", " <nil> ", "  a  ", "b"}), "a");
  EXPECT_EQ(capture::firstNonEmptyString({"<nil>"}), "");
  EXPECT_EQ(capture::firstNonEmptyString({}), "");
}

TEST(MainBookText, SeasonTestAndLabel) {
  const std::pair<const char*, bool> seasons[] = {
      {"S3", true},         {"pk12", true},  {"s12", true},  {"第二赛季", true}, {"Season 2", true},
      {"the SEASON", true}, {"2024", false}, {"abc", false}, {"荆州", false},    {"abc1234567890", false},
      {"", false},          {"   ", false},  {" S3 ", true},
  };
  for (auto [s, want] : seasons) EXPECT_EQ(capture::looksLikeSeason(s), want) << "'" << s << "'";

  const std::pair<const char*, const char*> labels[] = {
      {"赛季 3", "S3"}, {"第3赛季", "第3S"}, {"<nil>", ""}, {" <nil> ", ""}, {"", ""}, {" S 4 ", "S4"}, {"pk2", "pk2"},
  };
  for (auto [in, want] : labels) EXPECT_EQ(capture::normalizeSeasonLabel(in), want) << "'" << in << "'";
}

// ---- facts of a main book ----

struct MetaCase {
  const char* name;
  const char* section;  // the data section, item [1] of the payload
  capture::mainBookMeta want;
};

TEST(MainBookMeta, Extraction) {
  auto meta = [](std::string role, std::string server, std::string season, std::string state, std::string alliance,
                 std::string alliance_id) {
    capture::mainBookMeta m;
    m.RoleName = role, m.Server = server, m.Season = season, m.State = state, m.AllianceName = alliance;
    m.AllianceID = alliance_id;
    return m;
  };
  const MetaCase cases[] = {
      {"server list: server, season, state", R"({"server":["1001","S3","荆州"],"role_name":"Li"})",
       meta("Li", "1001", "S3", "荆州", "", "")},
      {"server list: number, state, season", R"({"server":[1001,"荆州","赛季3"],"role_name":"Li"})",
       meta("Li", "1001", "S3", "荆州", "", "")},
      {"season-like third item becomes the state", R"({"server":["1001","S3","S4"],"role_name":"Li"})",
       meta("Li", "1001", "S3", "S4", "", "")},
      {"null server falls to the second item, which is also the state", R"({"server":[null,"1002"],"role_name":"Li"})",
       meta("Li", "1002", "", "1002", "", "")},
      {"server object", R"({"server":{"server_name":" 1001 ","season":"赛季 5","zhou":"冀州"},"role_name":"Li"})",
       meta("Li", "1001", "S5", "冀州", "", "")},
      {"server as plain text is not accepted", R"({"server":"1001","role_name":"Li"})", meta("Li", "", "", "", "", "")},
      {"empty server list", R"({"server":[],"role_name":"Li"})", meta("Li", "", "", "", "", "")},
      {"union object", R"({"server":["1001"],"role_name":"Li","union":{"name":"Red Sun","id":42}})",
       meta("Li", "1001", "", "", "Red Sun", "42")},
      {"alliance name only in the deep search",
       R"({"server":["1001"],"role_name":"Li","info":{"myUnionName":"Red Sun"}})",
       meta("Li", "1001", "", "", "Red Sun", "")},
      {"season <nil> counts as missing", R"({"server":["1001"],"role_name":"Li","season":"<nil>"})",
       meta("Li", "1001", "", "", "", "")},
      {"server list item <nil> counts as missing", R"({"server":["1001","<nil>"],"role_name":"Li"})",
       meta("Li", "1001", "", "", "", "")},
      {"log section first, then the data section",
       R"({"server":["1001"],"log":{"roleName":" Han ","union_name":"Blue","union_id":7,"season_name":"赛季 9",
           "province":"益州"},"role_name":"Other","union_name":"Other","season":"S1","state":"Other"})",
       meta("Han", "1001", "S9", "益州", "Blue", "7")},
      {"dotted paths of the data section; an object under a plain key is passed over",
       R"({"server":["1001"],"player":{"name":"Wu"},"guild":{"name":"G"},"league":{"id":"9"},
           "season":{"name":"赛季 2"},"area":{"name":"凉州"}})",
       meta("Wu", "1001", "S2", "凉州", "G", "9")},
      {"deep search: season by key name, state by 州, alliance id",
       R"({"server":["1001"],"role_name":"Li","a":[{"cur_season_id":"7","my州":"荆州","b":{"unionId":55}}]})",
       meta("Li", "1001", "7", "荆州", "", "55")},
      {"deep search: a season key whose value is not season-like and names no name or id",
       R"({"server":["1001"],"role_name":"Li","x":{"seasonal":"2024"}})", meta("Li", "1001", "", "", "", "")},
      {"deep search: a container is no name", R"({"server":["1001"],"role_name":"Li","union":{"id":42}})",
       meta("Li", "1001", "", "", "", "42")},
      {"deep search reaches five levels below the data section",
       R"({"server":["1001"],"role_name":"Li","a":{"b":{"c":{"d":{"e":{"union_name":"Deep"}}}}}})",
       meta("Li", "1001", "", "", "Deep", "")},
      {"and no further (an array counts as a level)",
       R"({"server":["1001"],"role_name":"Li","a":{"b":{"c":{"d":{"e":[{"union_name":"Deep"}]}}}}})",
       meta("Li", "1001", "", "", "", "")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = capture::extractMainBookMeta(json::parse(c.section));
    EXPECT_EQ(got.RoleName, c.want.RoleName);
    EXPECT_EQ(got.Server, c.want.Server);
    EXPECT_EQ(got.Season, c.want.Season);
    EXPECT_EQ(got.State, c.want.State);
    EXPECT_EQ(got.AllianceName, c.want.AllianceName);
    EXPECT_EQ(got.AllianceID, c.want.AllianceID);
  }
}

TEST(MainBookMeta, Names) {
  struct Case {
    capture::mainBookMeta meta;
    const char* logical;
    const char* display;
  };
  auto meta = [](std::string role, std::string server, std::string season, std::string alliance, std::string id) {
    capture::mainBookMeta m;
    m.RoleName = role, m.Server = server, m.Season = season, m.AllianceName = alliance, m.AllianceID = id;
    return m;
  };
  const Case cases[] = {
      {meta("Li Lei", "1001", "S3", "", "42"), "同盟42_1001_S3", "Li Lei#1001#S3"},
      {meta("Li Lei", "1001", "", "Red Sun", ""), "RedSun_1001", "Red Sun#1001"},
      {meta("Li Lei", "1001", "S3", "Red Sun", "42"), "RedSun_1001_S3", "Red Sun#1001#S3"},
      {meta("Li Lei", "1001", "", "", "42"), "同盟42_1001", "Li Lei#1001"},
      {meta("Li Lei", "1001", "", "", ""), "LiLei_1001", "Li Lei#1001"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(capture::buildMainBookDatabaseName(c.meta), c.logical);
    EXPECT_EQ(capture::buildMainBookDisplayName(c.meta), c.display);
  }
}

// ---- binding ----

constexpr const char* kServerIP = "10.0.0.1:8001";

std::string Book(const std::string& section) { return "[3686," + section + "]"; }

class MainBookBinding : public ::testing::Test {
 protected:
  void SetUp() override {
    model::SetConn(nullptr);
    global::SetOnlyDevice("");
  }
  void TearDown() override { model::SetConn(nullptr); }

  fixtures::FakeGameBackend registry;
  capture::MainBookBinder binder{registry.Backend()};
  fixtures::LogCapture log;
};

TEST_F(MainBookBinding, RefusedPayloadsChangeNothing) {
  struct Case {
    const char* payload;
    const char* line;  // "" : no line at all
  };
  const Case cases[] = {
      {"", ""},
      {R"({"server":["1001"],"role_name":"Li"})",
       "[pcap] skip cmd3686 invalid json: cannot read a JSON object as an array"},
      {"[1]", "[pcap] skip cmd3686 invalid payload length=1"},
      {"[]", "[pcap] skip cmd3686 invalid payload length=0"},
      {R"([1,"text"])", "[pcap] skip cmd3686 invalid data section type=string"},
      {"[1,[2]]", "[pcap] skip cmd3686 invalid data section type=array"},
      {"[1,null]", "[pcap] skip cmd3686 invalid data section type=null"},
      {R"([1,{"server":"1001","role_name":"Li"}])", "[pcap] skip cmd3686 missing server info"},
      {R"([1,{"server":["1001"],"name":"Li","role":"Li"}])", "[pcap] skip cmd3686 missing role_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    log.Clear();
    binder.bindGameDatabaseFromMainBook(c.payload, kServerIP, "192.168.61.2:50123", "eth0");
    if (*c.line) {
      EXPECT_EQ(log.Lines(), std::vector<std::string>{c.line});
    } else {
      EXPECT_TRUE(log.Lines().empty());
    }
  }
  EXPECT_TRUE(registry.create_calls.empty());
  EXPECT_EQ(global::GetUserDBName("192.168.61.2"), "");
  EXPECT_EQ(global::GetOnlyDevice(), "");
  EXPECT_FALSE(binder.DatabaseSelected());
}

TEST_F(MainBookBinding, NotJSONLogsTheParserError) {
  binder.bindGameDatabaseFromMainBook("not json", kServerIP, "192.168.61.2:50123", "eth0");
  auto lines = log.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[pcap] skip cmd3686 invalid json: [json.exception.parse_error")) << lines[0];
}

TEST_F(MainBookBinding, FirstBindingThenTheSameBookAgain) {
  const std::string book = Book(R"({"server":["1001","S3","荆州"],"role_name":"Li Lei","union_name":"Red Sun"})");
  binder.bindGameDatabaseFromMainBook(book, kServerIP, "192.168.62.2:50123", "eth0");
  EXPECT_EQ(log.Lines(), (std::vector<std::string>{
                             "server info: [1001 S3 荆州]",
                             "main-book meta: role=Li Lei server=1001 season=S3 state=荆州 alliance=Red Sun",
                             "local IP: 192.168.62.2:50123",
                             "game server IP: 10.0.0.1:8001",
                             "capture device: eth0",
                             "received main-book data, opening database RedSun_1001_S3",
                             "game database physical name: logical=RedSun_1001_S3 physical=game_RedSun_1001_S3",
                             "game database connected: RedSun_1001_S3, device IP: 192.168.62.2 (server=1001 "
                             "season=S3 alliance=Red Sun)",
                         }));
  ASSERT_TRUE(registry.records.contains("RedSun_1001_S3"));
  const auto rec = registry.records["RedSun_1001_S3"];
  EXPECT_EQ(rec.DisplayName, "Red Sun#1001#S3");
  EXPECT_EQ(rec.State, "荆州");
  EXPECT_EQ(global::GetUserDBName("192.168.62.2"), "RedSun_1001_S3");
  EXPECT_EQ(model::Conn(), registry.Handle("RedSun_1001_S3"));
  EXPECT_EQ(global::GetOnlyDevice(), "eth0");
  EXPECT_TRUE(binder.DatabaseSelected());

  // The same book again, seen on another device: the record is reused unchanged, no address lines.
  log.Clear();
  binder.bindGameDatabaseFromMainBook(book, kServerIP, "192.168.62.2:50124", "wlan0");
  EXPECT_EQ(registry.records.size(), 1u);
  EXPECT_EQ(registry.upsert_changes, 0);
  EXPECT_EQ(log.Count("local IP: "), 0u);
  EXPECT_EQ(log.Count("capture device: "), 0u);
  EXPECT_EQ(global::GetOnlyDevice(), "eth0") << "kept from the attempt before the first success";
  EXPECT_EQ(global::GetUserDBName("192.168.62.2"), "RedSun_1001_S3");
  EXPECT_EQ(model::Conn(), registry.Handle("RedSun_1001_S3"));
}

TEST_F(MainBookBinding, ConfiguredBindAddressWinsAndTakesTheBooksMetadata) {
  auto& rec = registry.Add("officers", "old name", "192.168.63.9, 192.168.63.2");
  rec.DBName = "officers_db";
  rec.Server = "999";
  rec.Season = "S1";
  binder.bindGameDatabaseFromMainBook(
      Book(R"({"server":["1001","S3","荆州"],"role_name":"Li","union_name":"Red Sun"})"), kServerIP,
      "192.168.63.2:50123", "eth0");
  EXPECT_TRUE(log.Has("matched configured bind IP: 192.168.63.2 -> officers"));
  EXPECT_EQ(log.Count("received main-book data"), 0u);
  EXPECT_TRUE(log.Has("game database physical name: logical=officers physical=officers_db"));
  EXPECT_TRUE(log.Has("game database bound by configured IP: officers, device IP: 192.168.63.2"));
  EXPECT_EQ(registry.create_calls, std::vector<std::string>{"officers"});
  const auto& now = registry.records["officers"];
  EXPECT_EQ(now.DisplayName, "Red Sun#1001#S3");
  EXPECT_EQ(now.Server, "1001");
  EXPECT_EQ(now.Season, "S3");
  EXPECT_EQ(now.State, "荆州");
  EXPECT_EQ(now.AllianceName, "Red Sun");
  EXPECT_EQ(global::GetUserDBName("192.168.63.2"), "officers");
  EXPECT_EQ(model::Conn(), registry.Handle("officers"));
}

TEST_F(MainBookBinding, RecordFoundByDisplayNameBindsUnderItsOwnName) {
  registry.Add("renamed_by_admin", "Red Sun#1001#S3");
  binder.bindGameDatabaseFromMainBook(Book(R"({"server":["1001","S3"],"role_name":"Li","union_name":"Red Sun"})"),
                                      kServerIP, "192.168.64.2:50123", "eth0");
  EXPECT_TRUE(log.Has("game database matched by display name: requested=RedSun_1001_S3 logical=renamed_by_admin"));
  EXPECT_EQ(registry.open_calls, std::vector<std::string>{"renamed_by_admin"});
  EXPECT_EQ(registry.records.size(), 1u);
  EXPECT_EQ(global::GetUserDBName("192.168.64.2"), "renamed_by_admin");
  EXPECT_EQ(model::Conn(), registry.Handle("renamed_by_admin"));
}

TEST_F(MainBookBinding, FailuresLeaveEarlierBindingsInPlace) {
  const std::string red = Book(R"({"server":["1001"],"role_name":"Li","union_name":"Red"})");
  const std::string blue = Book(R"({"server":["1001"],"role_name":"Li","union_name":"Blue"})");
  binder.bindGameDatabaseFromMainBook(red, kServerIP, "192.168.65.2:50123", "eth0");
  ASSERT_EQ(global::GetUserDBName("192.168.65.2"), "Red_1001");

  registry.fail_create = true;
  binder.bindGameDatabaseFromMainBook(blue, kServerIP, "192.168.65.2:50123", "eth0");
  EXPECT_TRUE(log.Has("prepare game database failed: logical=Blue_1001 err=CREATE command denied to user 'velk'"));
  EXPECT_EQ(global::GetUserDBName("192.168.65.2"), "Red_1001");
  EXPECT_EQ(model::Conn(), registry.Handle("Red_1001"));

  registry.fail_create = false;
  registry.failing_opens.insert("Blue_1001");
  binder.bindGameDatabaseFromMainBook(blue, kServerIP, "192.168.65.2:50123", "eth0");
  EXPECT_TRUE(log.Has("connect game database failed: logical=Blue_1001 err=open Blue_1001: disk I/O error"));
  EXPECT_TRUE(registry.records.contains("Blue_1001")) << "the record is made before the open fails";
  EXPECT_EQ(global::GetUserDBName("192.168.65.2"), "Red_1001");
  EXPECT_EQ(model::Conn(), registry.Handle("Red_1001"));
}

TEST_F(MainBookBinding, FailedAttemptsBeforeTheFirstSuccessRecordTheirDevice) {
  registry.fail_create = true;
  const std::string book = Book(R"({"server":["1001"],"role_name":"Li"})");
  binder.bindGameDatabaseFromMainBook(book, kServerIP, "192.168.66.2:50123", "eth0");
  binder.bindGameDatabaseFromMainBook(book, kServerIP, "192.168.66.2:50123", "wlan0");
  EXPECT_EQ(log.Count("local IP: 192.168.66.2:50123"), 2u);
  EXPECT_EQ(global::GetOnlyDevice(), "wlan0");
  EXPECT_FALSE(binder.DatabaseSelected());
  EXPECT_EQ(model::Conn(), nullptr);
  EXPECT_EQ(global::GetUserDBName("192.168.66.2"), "");
}

TEST_F(MainBookBinding, TwoAddressesBindTwoDatabases) {
  binder.bindGameDatabaseFromMainBook(Book(R"({"server":["1001"],"role_name":"Li","union_name":"Red"})"), kServerIP,
                                      "192.168.67.2:50123", "eth0");
  binder.bindGameDatabaseFromMainBook(Book(R"({"server":["1002"],"role_name":"Wu","union_name":"Blue"})"), kServerIP,
                                      "192.168.67.3:40000", "eth0");
  EXPECT_EQ(global::GetUserDBName("192.168.67.2"), "Red_1001");
  EXPECT_EQ(global::GetUserDBName("192.168.67.3"), "Blue_1002");
  EXPECT_EQ(model::Conn(), registry.Handle("Blue_1002"));
  EXPECT_NE(registry.Handle("Red_1001"), registry.Handle("Blue_1002"));
}

}  // namespace
