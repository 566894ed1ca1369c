#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "database/game_db.h"
#include "database/registry.h"
#include "http/handle/api_fixture.h"
#include "service/points_settings.h"
#include "service/settings.h"

namespace {
using model::PointsRules;
using nlohmann::ordered_json;
using testdb::Backend;

constexpr const char* kForm = "application/x-www-form-urlencoded";
constexpr const char* kJSON = "application/json";

class PointsSettingsApiTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("points"), "", "", "", "", "", 1);
    ASSERT_TRUE(rec) << rec.error().message();
    ASSERT_TRUE(database::GetGameDB(rec->Name));
    bound_admin_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec->ID}});
    bound_user_ = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec->ID}});
  }

  struct Answer {
    int status = 0;
    ordered_json env;
  };
  Answer Post(const std::string& path, const std::string& body, const std::string& type, const std::string& query = "",
              const std::string& sid = "") {
    auto r = Call("POST", "/v1/points/" + path + (query.empty() ? "" : "?" + query), sid.empty() ? bound_admin_ : sid,
                  body, type);
    return {r.status, Envelope(r)};
  }
  ordered_json Get(const std::string& path, const std::string& sid = "") {
    auto r = Call("GET", "/v1/points/" + path, sid.empty() ? bound_user_ : sid);
    EXPECT_EQ(r.status, 200) << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["message"], "ok");
    return env["data"];
  }
  void Store(const char* key, const std::string& text) { ASSERT_TRUE(service::SetSystemConfigValue(key, text)); }
  std::string Stored(const char* key) {
    auto v = service::GetSystemConfigValue(key);
    return v && v->found ? v->value : "<none>";
  }

  // Posts one case over the base text; a refusal must leave that text stored. True when the save went through.
  template <class Case>
  bool SavedOver(const char* key, const std::string& base_text, const char* path, const Case& c) {
    Store(key, base_text);
    auto a = Post(path, c.body, c.type, c.query);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.env.dump();
    EXPECT_EQ(a.env["message"], c.message) << c.name;
    if (c.status != 200) {
      EXPECT_TRUE(a.env["data"].is_null()) << c.name;
      EXPECT_EQ(Stored(key), base_text) << c.name;
      return false;
    }
    data_ = a.env["data"];
    return true;
  }

  std::string bound_admin_, bound_user_;
  ordered_json data_;  // of the last save that went through
};

TEST_P(PointsSettingsApiTest, ReadsAnswerTheDefaultsBeforeAnySave) {
  auto presets = Get("presets");
  ASSERT_EQ(presets["reasons"].size(), 11u);
  EXPECT_EQ(presets["reasons"][0], (ordered_json{{"category", "奖励"}, {"reason", "特殊任务完成"}}));
  EXPECT_EQ(presets["reasons"][5], (ordered_json{{"category", "惩罚"}, {"reason", "无故缺席"}}));
  EXPECT_EQ(presets["reasons"][10], (ordered_json{{"category", "转移"}, {"reason", "积分转移"}}));
  EXPECT_EQ(presets["default_rules"], model::DefaultPointsRules().RulesPayload());
  EXPECT_EQ(presets["default_levels"], model::ToJSON(model::DefaultPointsLevels()));

  EXPECT_EQ(Get("rules"), model::DefaultPointsRules().RulesPayload());
  auto levels = Get("levels");
  EXPECT_EQ(levels["enabled"], true);
  ASSERT_EQ(levels["levels"].size(), 6u);
  EXPECT_EQ(levels["levels"][5],
            (ordered_json{{"name", "战神"}, {"min_points", 200.0}, {"color", "#ef4444"}, {"icon", "god"}}));
  EXPECT_EQ(Get("season"), (ordered_json{{"current_key", ""}, {"seasons", ordered_json::array()}}));
  EXPECT_EQ(Stored(service::kPointsRulesKey), "<none>");
}

TEST_P(PointsSettingsApiTest, RulesSave) {
  // Stored before each case: wu and siege off, the rest default.
  PointsRules base;
  base.WuEnabled = false;
  base.SiegeEnabled = false;
  const std::string base_text = *model::EncodePointsRules(base);
  struct Case {
    const char* name;
    std::string body, type, query;
    int status;
    std::string message;
    std::function<void(PointsRules&)> want;  // change to the base; none when nothing may be stored
  };
  const auto unchanged = nullptr;
  const std::string refused = "规则参数不合法";
  const std::string ok = "积分规则已保存";
  const Case cases[] = {
      {"form wu_unit turns wu on", "wu_unit=5000", kForm, "", 200, ok,
       [](auto& r) {
         r.WuUnit = 5000;
         r.WuEnabled = true;
       }},
      {"json wu_unit with its switch off", R"({"wu_unit":5000,"wu_enabled":false})", kJSON, "", 200, ok,
       [](auto& r) { r.WuUnit = 5000; }},
      {"siege_points turns siege on", "siege_points=0.25", kForm, "", 200, ok,
       [](auto& r) {
         r.SiegePoints = 0.3;
         r.SiegeEnabled = true;
       }},
      {"text TRUE", "siege_enabled=TRUE", kForm, "", 200, ok, [](auto& r) { r.SiegeEnabled = true; }},
      {"text yes", "siege_enabled=yes", kForm, "", 200, ok, [](auto& r) { r.SiegeEnabled = true; }},
      {"text 1", "siege_enabled=1", kForm, "", 200, ok, [](auto& r) { r.SiegeEnabled = true; }},
      {"text on", "land_enabled=on", kForm, "", 200, ok, [](auto&) {}},
      {"text Yes is off", "land_enabled=Yes", kForm, "", 200, ok, [](auto& r) { r.LandEnabled = false; }},
      {"text off", "land_enabled=off", kForm, "", 200, ok, [](auto& r) { r.LandEnabled = false; }},
      {"text 0", "land_enabled=0", kForm, "", 200, ok, [](auto& r) { r.LandEnabled = false; }},
      {"empty text", "land_enabled=", kForm, "", 200, ok, [](auto& r) { r.LandEnabled = false; }},
      {"text with a blank is off", "land_enabled=%20true", kForm, "", 200, ok, [](auto& r) { r.LandEnabled = false; }},
      {"json null leaves the switch", R"({"land_enabled":null,"manual_enabled":0})", kJSON, "", 200, ok,
       [](auto& r) { r.ManualEnabled = false; }},
      {"json number 2 is on, list and object are ignored but still name their key",
       R"({"defense_enabled":2,"power_unit":[5],"siege_points":{"x":1}})", kJSON, "", 200, ok,
       [](auto& r) {
         r.DefenseEnabled = true;
         r.SiegeEnabled = true;
       }},
      {"text 2.5 for a whole number is ignored", "wu_unit=2.5&wu_enabled=0", kForm, "", 200, ok, [](auto&) {}},
      {"json 2.5 is cut to 2", R"({"wu_unit":2.5})", kJSON, "", 200, ok,
       [](auto& r) {
         r.WuUnit = 2;
         r.WuEnabled = true;
       }},
      {"json -2.9 is cut toward zero and refused", R"({"power_unit":-2.9})", kJSON, "", 400, refused, unchanged},
      {"a trimmed whole number with a sign", "power_unit=%20%2B250%20", kForm, "", 200, ok,
       [](auto& r) { r.PowerUnit = 250; }},
      {"json beyond 64 bits takes the bound", R"({"wu_unit":1e30})", kJSON, "", 400, refused, unchanged},
      {"json huge unit without a bound", R"({"power_unit":18446744073709551615})", kJSON, "", 200, ok,
       [](auto& r) { r.PowerUnit = INT64_MAX; }},
      {"decimal with an exponent", "ice_points=%202.5e1%20", kForm, "", 200, ok, [](auto& r) { r.IcePoints = 25; }},
      {"decimal text that is no number", "siege_points=abc", kForm, "", 200, ok,
       [](auto& r) { r.SiegeEnabled = true; }},
      {"hex text is no decimal", "ice_points=0x10", kForm, "", 200, ok, [](auto&) {}},
      {"10000 passes", "max_total=10000", kForm, "", 200, ok, [](auto& r) { r.MaxTotal = 10000; }},
      {"10000.04 rounds into the bound", "max_total=10000.04", kForm, "", 200, ok, [](auto& r) { r.MaxTotal = 10000; }},
      {"10000.05 is refused", "max_total=10000.05", kForm, "", 400, refused, unchanged},
      {"10001 is refused", R"({"siege_points":10001})", kJSON, "", 400, refused, unchanged},
      {"min above max", "min_total=50&max_total=40", kForm, "", 400, refused, unchanged},
      {"wu_unit above ten million", "wu_unit=10000001", kForm, "", 400, refused, unchanged},
      {"negative unit", "contribute_week_unit=-1", kForm, "", 400, refused, unchanged},
      {"infinity text", "leave_penalty=Inf", kForm, "", 400, refused, unchanged},
      {"negative infinity text", "min_total=-infinity", kForm, "", 400, refused, unchanged},
      {"json text NaN can't be stored", R"({"land_points":"NaN"})", kJSON, "", 500, "", unchanged},
      {"body field wins over the query", "wu_unit=3000", kForm, "wu_unit=4000&power_unit=7", 200, ok,
       [](auto& r) {
         r.WuUnit = 3000;
         r.WuEnabled = true;
         r.PowerUnit = 7;
       }},
      {"json body is never merged with the query", R"({"wu_unit":3000})", kJSON, "power_unit=7", 200, ok,
       [](auto& r) {
         r.WuUnit = 3000;
         r.WuEnabled = true;
       }},
      {"json sent as plain text is read", R"({"wu_unit":3000})", "text/plain", "", 200, ok,
       [](auto& r) {
         r.WuUnit = 3000;
         r.WuEnabled = true;
       }},
      {"json sent as plain text with a query: only the query", R"({"wu_unit":3000})", "text/plain", "power_unit=7", 200,
       ok, [](auto& r) { r.PowerUnit = 7; }},
      {"query alone", "", "", "fortress_points=2", 200, ok, [](auto& r) { r.FortressPoints = 2; }},
      {"json declared but broken falls back to the query", "{oops", kJSON, "power_unit=7", 200, ok,
       [](auto& r) { r.PowerUnit = 7; }},
  };
  for (const auto& c : cases) {
    Store(service::kPointsRulesKey, base_text);
    auto a = Post("rules", c.body, c.type, c.query);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.env.dump();
    const std::string message = a.env["message"].get<std::string>();
    if (c.status == 500) {
      EXPECT_TRUE(message.starts_with("保存失败: ")) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    if (!c.want) {
      EXPECT_TRUE(a.env["data"].is_null()) << c.name;
      EXPECT_EQ(Stored(service::kPointsRulesKey), base_text) << c.name;
      continue;
    }
    PointsRules want = base;
    c.want(want);
    EXPECT_EQ(service::GetPointsRules(), want) << c.name;
    EXPECT_EQ(a.env["data"], want.RulesPayload()) << c.name;
  }
}

TEST_P(PointsSettingsApiTest, RulesSaveFromTheDefaultsAndAnOversizedBody) {
  auto a = Post("rules", "leave_enabled=true&leave_penalty=2", kForm);
  ASSERT_EQ(a.status, 200);
  PointsRules want;
  want.LeaveEnabled = true;
  want.LeavePenalty = 2;
  EXPECT_EQ(service::GetPointsRules(), want);
  EXPECT_EQ(Get("rules")["formula"],
            "总积分 = floor(武勋/10000) + 攻城*0.5 + 请假*-2 + 翻地成功*0.5 + 要塞*1+冰城*0.5 + 手动积分");

  const std::string before = Stored(service::kPointsRulesKey);
  const std::string big = "wu_unit=5000&pad=" + std::string(http::Context::kMaxFormBody, 'x');
  auto r = Call("POST", "/v1/points/rules", bound_admin_, big, kForm);
  EXPECT_EQ(r.status, 413) << r.body;
  EXPECT_EQ(Envelope(r)["message"], "请求体过大");
  EXPECT_EQ(Stored(service::kPointsRulesKey), before);
}

TEST_P(PointsSettingsApiTest, LevelsSave) {
  const std::string base_text = R"({"enabled":true,"levels":[{"name":"新兵","min_points":0,"color":"","icon":""}]})";
  using Levels = std::vector<std::pair<std::string, double>>;
  struct Case {
    const char* name;
    std::string body, type, query;
    int status;
    std::string message;
    bool enabled = false;
    Levels levels = {};
  };
  const std::string ok = "等级配置已保存";
  const Levels defaults = {{"新兵", 0}, {"精锐", 10}, {"校尉", 30}, {"将军", 60}, {"大都督", 100}, {"战神", 200}};
  const Case cases[] = {
      {"json levels without enabled: off",
       R"({"levels":[{"name":"a","min_points":10},{"name":"b","min_points":5}]})",
       kJSON,
       "",
       200,
       ok,
       false,
       {{"新兵", 0}, {"b", 5}, {"a", 10}}},
      {"json with an empty list: the defaults, on", R"({"enabled":false,"levels":[]})", kJSON, "", 200, ok, true,
       defaults},
      {"json sent as text is read too",
       R"({"enabled":true,"levels":[{"name":"a","min_points":12.25}]})",
       "text/plain",
       "",
       200,
       ok,
       true,
       {{"新兵", 0}, {"a", 12.3}}},
      {"form list without enabled: on",
       R"(levels=[{"name":"a","min_points":0}])",
       kForm,
       "",
       200,
       ok,
       true,
       {{"a", 0}}},
      {"form list with enabled 0: off", R"(levels=[{"name":"a"}]&enabled=0)", kForm, "", 200, ok, false, {{"a", 0}}},
      {"form list with enabled TRUE", R"(levels=[{"name":"a"}]&enabled=TRUE)", kForm, "", 200, ok, true, {{"a", 0}}},
      {"form table keeps its own switch",
       R"(levels={"levels":[{"name":"a"}]}&enabled=1)",
       kForm,
       "",
       200,
       ok,
       false,
       {{"a", 0}}},
      {"query levels", "", "", R"(levels=[{"name":"q"}])", 200, ok, true, {{"q", 0}}},
      {"form wins over the query",
       R"(levels=[{"name":"f"}])",
       kForm,
       R"(levels=[{"name":"q"}])",
       200,
       ok,
       true,
       {{"f", 0}}},
      {"no levels at all", "enabled=1", kForm, "", 400, "请提供 levels 配置"},
      {"blank levels", "levels=%20%20", kForm, "", 400, "请提供 levels 配置"},
      {"levels text is no JSON", "levels=abc", kForm, "", 400, "levels JSON 无效"},
      {"levels text of the wrong kind", R"(levels="x")", kForm, "", 400, "levels JSON 无效"},
      {"declared json that is no table", R"({"levels":"x"})", kJSON, R"(levels=[{"name":"q"}])", 400,
       "levels JSON 无效"},
      {"a blank name", R"({"levels":[{"name":"  "}]})", kJSON, "", 400, "等级配置不合法"},
      {"a negative minimum", R"(levels=[{"name":"a","min_points":-1}])", kForm, "", 400, "等级配置不合法"},
  };
  for (const auto& c : cases) {
    if (!SavedOver(service::kPointsLevelsKey, base_text, "levels", c)) continue;
    auto got = service::GetPointsLevels();
    EXPECT_EQ(got.Enabled, c.enabled) << c.name;
    Levels levels;
    for (const auto& l : got.Levels) levels.emplace_back(l.Name, l.MinPoints);
    EXPECT_EQ(levels, c.levels) << c.name;
    EXPECT_EQ(data_, model::ToJSON(got)) << c.name;
  }
}

TEST_P(PointsSettingsApiTest, SeasonSave) {
  const std::string base_text =
      R"({"current_key":"s1","seasons":[{"key":"s1","name":"One","start_at":0,"end_at":0,"active":true,"note":"",)"
      R"("created_at":0},{"key":"s2","name":"Two","start_at":0,"end_at":0,"active":false,"note":"",)"
      R"("created_at":0}]})";
  struct Case {
    const char* name;
    std::string body, type, query;
    int status;
    std::string message;
    std::string current = {};
    std::vector<std::string> keys = {};
  };
  const std::string ok = "赛季配置已保存";
  const std::string invalid = "赛季配置不合法（key 唯一、时间范围正确）";
  const std::vector<std::string> stored_keys = {"s1", "s2"};
  const Case cases[] = {
      {"json table replaces all", R"({"current_key":"x","seasons":[{"key":" x "}]})", kJSON, "", 200, ok, "x", {"x"}},
      {"json without seasons", R"({})", kJSON, "", 200, ok, "", {}},
      {"form current_key of a stored season", "current_key=s2", kForm, "", 200, ok, "s2", stored_keys},
      {"query current_key", "", "", "current_key=s2", 200, ok, "s2", stored_keys},
      {"form current_key present and empty clears", "current_key=", kForm, "", 200, ok, "", stored_keys},
      {"form current_key of blanks keeps", "current_key=%20", kForm, "", 200, ok, "s1", stored_keys},
      {"query current_key of blanks clears", "", "", "current_key=%20", 200, ok, "", stored_keys},
      {"empty query current_key keeps", "", "", "current_key=", 200, ok, "s1", stored_keys},
      {"nothing named keeps the table", "", "", "", 200, ok, "s1", stored_keys},
      {"form seasons replace the list",
       R"(seasons=[{"key":"s1"},{"key":"s3"}])",
       kForm,
       "",
       200,
       ok,
       "s1",
       {"s1", "s3"}},
      {"form payload", R"(payload={"current_key":"p","seasons":[{"key":"p"}]})", kForm, "", 200, ok, "p", {"p"}},
      {"form season as payload", R"(season={"seasons":[{"key":"q"}]})", kForm, "", 200, ok, "", {"q"}},
      {"query payload", "", "", R"(payload={"seasons":[{"key":"r"}]})", 200, ok, "", {"r"}},
      {"unknown current_key", "current_key=nope", kForm, "", 400, invalid},
      {"current_key with a leading blank", "current_key=%20s1", kForm, "", 400, invalid},
      {"duplicate keys", R"({"seasons":[{"key":"a"},{"key":" a"}]})", kJSON, "", 400, invalid},
      {"start after end", R"({"seasons":[{"key":"a","start_at":200,"end_at":100}]})", kJSON, "", 400, invalid},
      {"payload that is no table", "payload=[1]", kForm, "", 400, "赛季配置 JSON 无效"},
      {"seasons that are no list", R"(seasons={"key":"a"})", kForm, "", 400, "seasons JSON 无效"},
      {"declared json that is no table", R"({"seasons":"x"})", kJSON, "current_key=s2", 400, "赛季配置 JSON 无效"},
  };
  for (const auto& c : cases) {
    if (!SavedOver(service::kPointsSeasonKey, base_text, "season", c)) continue;
    auto got = service::GetPointsSeason();
    EXPECT_EQ(got.CurrentKey, c.current) << c.name;
    std::vector<std::string> keys;
    for (const auto& s : got.Seasons) {
      keys.push_back(s.Key);
      EXPECT_EQ(s.Active, s.Key == c.current) << c.name;
      EXPECT_FALSE(s.Name.empty()) << c.name;
    }
    EXPECT_EQ(keys, c.keys) << c.name;
    EXPECT_EQ(data_, model::ToJSON(got)) << c.name;
  }
}

// Both tables are walked for every member of every ranking and sent with every page: their size is bounded.
TEST_P(PointsSettingsApiTest, TablesOverTheirBoundsAreRefused) {
  auto levels = [](size_t n) {
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < n; ++i) list.push_back({{"name", "l" + std::to_string(i)}, {"min_points", i}});
    return ordered_json{{"enabled", true}, {"levels", list}}.dump();
  };
  auto seasons = [](size_t n, const std::string& key_stem = "s") {
    ordered_json list = ordered_json::array();
    for (size_t i = 0; i < n; ++i) list.push_back({{"key", key_stem + std::to_string(i)}});
    return ordered_json{{"seasons", list}}.dump();
  };
  const std::string key_of_64(63, 'k');  // with the index 0 appended: 64 characters
  struct Case {
    const char* name;
    const char* key;
    const char* path;
    std::string body, type = kJSON, query = {};
    int status = 200;
    std::string message = {};
    size_t kept = 0;  // entries of the saved table
  };
  const Case cases[] = {
      {"500 levels", service::kPointsLevelsKey, "levels", levels(500), kJSON, "", 200, "等级配置已保存", 500},
      {"501 levels", service::kPointsLevelsKey, "levels", levels(501), kJSON, "", 400,
       "等级配置不合法（最多 500 个等级）"},
      {"501 levels as a form list", service::kPointsLevelsKey, "levels",
       "levels=" + ordered_json::parse(levels(501))["levels"].dump(), kForm, "", 400,
       "等级配置不合法（最多 500 个等级）"},
      {"500 seasons", service::kPointsSeasonKey, "season", seasons(500), kJSON, "", 200, "赛季配置已保存", 500},
      {"501 seasons", service::kPointsSeasonKey, "season", seasons(501), kJSON, "", 400,
       "赛季配置不合法（最多 500 个赛季）"},
      {"a key of 64 characters", service::kPointsSeasonKey, "season", seasons(1, key_of_64), kJSON, "", 200,
       "赛季配置已保存", 1},
      {"a key of 65 characters", service::kPointsSeasonKey, "season", seasons(1, key_of_64 + "k"), kJSON, "", 400,
       "赛季配置不合法（key 最多 64 个字符）"},
  };
  const std::string base_text = "{}";
  for (const auto& c : cases) {
    if (!SavedOver(c.key, base_text, c.path, c)) continue;
    const size_t n = c.key == std::string(service::kPointsLevelsKey) ? service::GetPointsLevels().Levels.size()
                                                                     : service::GetPointsSeason().Seasons.size();
    EXPECT_EQ(n, c.kept) << c.name;
  }
  // A table stored over the bound before it existed reads as the default one.
  Store(service::kPointsLevelsKey, levels(501));
  EXPECT_EQ(service::GetPointsLevels(), model::DefaultPointsLevels());
}

TEST_P(PointsSettingsApiTest, AccessChecks) {
  for (const char* path : {"rules", "levels", "season"}) {
    Store(service::kPointsRulesKey, "");
    auto a = Post(path, R"({"wu_unit":5000})", kJSON, "", bound_user_);
    EXPECT_EQ(a.status, 403) << path;
    EXPECT_EQ(a.env["message"], "需要管理员权限") << path;
    EXPECT_EQ(Stored(service::kPointsRulesKey), "") << path;
    EXPECT_EQ(Call("POST", std::string("/v1/points/") + path, "", "{}", kJSON).status, 401) << path;
  }
  EXPECT_EQ(Stored(service::kPointsLevelsKey), "<none>");
  EXPECT_EQ(Stored(service::kPointsSeasonKey), "<none>");
  for (const char* path : {"presets", "rules", "levels", "season"}) {
    EXPECT_EQ(Call("GET", std::string("/v1/points/") + path, "").status, 401) << path;
    auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
    auto r = Call("GET", std::string("/v1/points/") + path, cleared);
    EXPECT_EQ(r.status, 400) << path;
    EXPECT_EQ(Envelope(r)["message"], "请先选择数据库") << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PointsSettingsApiTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
