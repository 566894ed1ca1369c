#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/timeutil.h"
#include "fixtures/xlsx_expect.h"
#include "http/export_text.h"
#include "http/handle/game_api_fixture.h"
#include "http/sheet_row_batches.h"
#include "http/workbook.h"
#include "model/game_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

class LandTest : public apitest::GameApiTest {
 protected:
  void SetUp() override {
    GameApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::vector<model::TeamUser> members(3);
    const std::vector<std::pair<std::string, std::string>> names = {{"甲", "一组"}, {"乙", "二组"}, {"'戊", "'引号组"}};
    for (size_t i = 0; i < members.size(); ++i) {
      members[i].Id = static_cast<int64_t>(i) + 1;
      std::tie(members[i].Name, members[i].Group) = names[i];
    }
    ASSERT_TRUE(orm::InsertMany(*game_, members));
    // battle_id names each record; attack_time orders them.
    Land(1, 1, "甲", 1, 100);
    Land(2, 1, "甲", 0, 200);
    Land(3, 2, "乙", 1, 300);
    Land(4, 9, "丙", 1, 400);  // no longer a member
    Land(5, 0, "丁", 0, 500);  // never matched a member
  }
  void Land(int64_t battle, int64_t player, const std::string& name, int64_t ok, int64_t time) {
    model::LandRecord r;
    r.BattleId = battle;
    r.PlayerId = player;
    r.PlayerName = name;
    r.IsSuccess = ok;
    r.AttackTime = time;
    r.LandPos = 1230045;
    r.LandName = "土地" + std::to_string(battle);
    r.LandLevel = battle + 2;
    r.DefenderName = "守" + std::to_string(battle);
    ASSERT_TRUE(orm::Insert(*game_, r));
  }
  static std::vector<int64_t> Battles(const ordered_json& list) {
    std::vector<int64_t> out;
    for (const auto& row : list) out.push_back(row["battle_id"].get<int64_t>());
    return out;
  }
  testhttp::Reply Export(const std::string& query) { return Call("GET", "/v1/land/records/export?" + query, bound_); }
  static testxlsx::Book Book(const testhttp::Reply& r) { return testxlsx::OpenDownload(r); }
};

TEST_P(LandTest, EachFilter) {
  struct Case {
    std::string query;
    std::vector<int64_t> battles;
  };
  const std::vector<Case> cases = {
      {"", {3, 2, 1}},  // members only by default
      {"only_members=1", {3, 2, 1}},
      {"only_members=0", {5, 4, 3, 2, 1}},
      {"only_members=", {5, 4, 3, 2, 1}},
      {"only_members=yes", {5, 4, 3, 2, 1}},
      {"player_name=%E7%94%B2", {2, 1}},              // 甲
      {"only_members=0&player_name=%E4%B8%99", {4}},  // 丙, a former member
      {"player_name=%E4%B8%99", {}},
      {"is_success=1", {3, 1}},
      {"is_success=0&only_members=0", {5, 2}},
      {"is_success=abc", {2}},                    // reads as 0
      {"group_name=%E4%B8%80%E7%BB%84", {2, 1}},  // 一组
      {"group_name=%E4%B8%80%E7%BB%84&only_members=0", {2, 1}},
      {"group_name=%E4%B8%80", {}},  // exact group names
      {"start_time=200", {3, 2}},
      {"end_time=200", {2, 1}},
      {"start_time=150&end_time=350", {3, 2}},
      {"start_time=abc&end_time=1.5", {3, 2, 1}},  // not integers: ignored
      {"start_time=%20200", {3, 2, 1}},
      {"only_members=0&is_success=1&start_time=300&player_name=%E4%B8%99", {4}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Data("/v1/land/records?" + tc.query);
    EXPECT_EQ(Battles(data["list"]), tc.battles);
    EXPECT_EQ(data["total"], static_cast<int64_t>(tc.battles.size()));
    EXPECT_EQ(data["page"], 1);
    EXPECT_FALSE(data.contains("page_size"));

    // The download takes the same filters.
    auto book = Book(Export(tc.query));
    const std::string sheet = book.SheetNames().empty() ? "" : book.SheetNames().front();
    std::vector<std::string> names;
    for (int row = 2; row <= 1 + static_cast<int>(tc.battles.size()); ++row)
      names.push_back(book.Row(sheet, row).at(2));
    std::vector<std::string> want;
    for (int64_t b : tc.battles) want.push_back("土地" + std::to_string(b));
    EXPECT_EQ(names, want);
    EXPECT_EQ(book.Find(sheet)->max_row, 1 + static_cast<int>(tc.battles.size()));
  }
}

TEST_P(LandTest, Paging) {
  struct Case {
    std::string query;
    int64_t page;
    std::vector<int64_t> battles;
  };
  const std::vector<Case> cases = {
      {"only_members=0&page=2&page_size=2", 2, {3, 2}},
      {"only_members=0&page=0&page_size=2", 1, {5, 4}},
      {"only_members=0&page=x&page_size=2", 1, {5, 4}},
      {"only_members=0&page=4&page_size=2", 4, {}},
      {"only_members=0&page_size=0", 1, {}},
      {"only_members=0&page_size=abc", 1, {}},
      {"only_members=0&page_size=-1&page=2", 2, {5, 4, 3, 2, 1}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto data = Data("/v1/land/records?" + tc.query);
    EXPECT_EQ(Battles(data["list"]), tc.battles);
    EXPECT_EQ(data["total"], 5);
    EXPECT_EQ(data["page"], tc.page);
  }
  auto row = Data("/v1/land/records?page_size=1")["list"][0];
  std::vector<std::string> keys;
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "player_id", "player_name", "land_pos", "land_name", "land_level",
                                            "attack_time", "battle_id", "is_success", "defender_name", "created_at"}));
  EXPECT_EQ(row["land_pos"], 1230045);
}

TEST_P(LandTest, Statistics) {
  auto stats = [&](const std::string& query) {
    std::map<std::string, ordered_json> out;
    auto list = Data("/v1/land/records/stats?" + query)["list"];
    EXPECT_TRUE(list.is_array());
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) {
        EXPECT_GE(list[i - 1]["total_count"].get<int64_t>(), list[i]["total_count"].get<int64_t>());
      }
      out[list[i]["player_name"].get<std::string>()] = list[i];
    }
    return out;
  };
  auto all = stats("");  // former members too, and no other filter applies
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all["甲"],
            (ordered_json{
                {"player_id", 1}, {"player_name", "甲"}, {"total_count", 2}, {"success_count", 1}, {"fail_count", 1}}));
  EXPECT_EQ(all["丙"]["success_count"], 1);
  EXPECT_EQ(all["丁"]["fail_count"], 1);
  EXPECT_EQ(stats("only_members=1&is_success=0").size(), 4u);
  auto one = stats("player_name=%E7%94%B2");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.begin()->first, "甲");
  EXPECT_TRUE(stats("player_name=nobody").empty());
}

TEST_P(LandTest, TheWorkbook) {
  Land(6, 2, "乙", 0, 0);                            // a zero time is shown as such
  auto r = Export("group_name=%E4%BA%8C%E7%BB%84");  // 二组
  auto book = Book(r);
  const std::string sheet = "二组-翻地记录";
  EXPECT_EQ(book.SheetNames(), std::vector<std::string>{sheet});
  EXPECT_EQ(book.Row(sheet, 1),
            (std::vector<std::string>{"玩家名称", "土地位置", "土地名称", "土地等级", "结果", "防守方", "时间"}));
  EXPECT_EQ(book.Row(sheet, 2),
            (std::vector<std::string>{"乙", "123,45", "土地3", "5", "成功", "守3", "1970-01-01 08:05:00"}));
  EXPECT_EQ(book.Row(sheet, 3),
            (std::vector<std::string>{"乙", "123,45", "土地6", "8", "失败", "守6", "1970-01-01 08:00:00"}));
  EXPECT_EQ(book.Find(sheet)->max_row, 3);
  EXPECT_TRUE(book.At(sheet, "D2")->type.empty() || book.At(sheet, "D2")->type == "n");
  EXPECT_NE(book.At(sheet, "B2")->type, "n");

  testxlsx::ExpectHeaderRowStyle(book, sheet, "FFCCCCCC", {"A1", "D1", "G1"});
  testxlsx::ExpectColumnWidths(book, sheet, {15, 12, 20, 10, 8, 15, 20});

  testxlsx::ExpectStampedFileName(r.Header("Content-Disposition"), "%E7%BF%BB%E5%9C%B0%E8%AE%B0%E5%BD%95");
}

TEST_P(LandTest, SheetNamesTheLibraryRefuses) {
  struct Case {
    std::string query, sheet;
  };
  const std::vector<Case> cases = {
      {"", "翻地记录"}, {"group_name=%27%E5%BC%95%E5%8F%B7%E7%BB%84", "翻地记录"},  // a leading apostrophe
  };
  Land(7, 3, "'戊", 1, 700);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto book = Book(Export(tc.query));
    EXPECT_EQ(book.SheetNames(), std::vector<std::string>{tc.sheet});
  }
  // The rows go into the sheet that was made, not into one that never was.
  auto book = Book(Export("group_name=%27%E5%BC%95%E5%8F%B7%E7%BB%84"));
  EXPECT_EQ(book.Row("翻地记录", 2).at(0), "'戊");
  EXPECT_EQ(book.Find("翻地记录")->max_row, 2);
  // A long group name is cut to the format's 31 characters.
  std::string group;
  for (int i = 0; i < 30; ++i) group += "组";
  ASSERT_TRUE(game_->Exec("UPDATE team_user SET `group` = ? WHERE id = 1", {group}));
  std::string encoded;
  for (int i = 0; i < 30; ++i) encoded += "%E7%BB%84";
  auto cut = Book(Export("group_name=" + encoded));
  EXPECT_EQ(cut.SheetNames(), std::vector<std::string>{group + "-"});
  EXPECT_EQ(cut.Find(group + "-")->max_row, 3);
}

// Captured names with characters XML can't carry, in the group that names the sheet and in the cells: the file opens
// in both readers; the sheet name shows U+FFFD in their place, the cells hold each control character as the
// format's escape.
TEST_P(LandTest, TextXMLCannotCarryOpensEverywhere) {
  const std::string group = "控" + testxlsx::kUnXMLText;
  ASSERT_TRUE(game_->Exec("UPDATE team_user SET `group` = ?, name = ? WHERE id = 1", {group, testxlsx::kUnXMLText}));
  Land(8, 1, testxlsx::kUnXMLText, 1, 800);
  auto r = Export("group_name=" + http::PercentEncodeSegment(group));
  const std::string sheet = "控" + testxlsx::kUnXMLShown + "-翻地记录";
  EXPECT_EQ(Book(r).SheetNames(), std::vector<std::string>{sheet});
  testxlsx::ExpectTextShown(r, sheet, testxlsx::kUnXMLCellRead, testxlsx::kUnXMLEscaped);
}

TEST_P(LandTest, NeedsAGameDatabase) {
  auto cleared = Login(2, "user", {{http::middleware::kSessionDatabaseCleared, true}});
  for (const char* path : {"/v1/land/records", "/v1/land/records/stats", "/v1/land/records/export"}) {
    EXPECT_EQ(Call("GET", path, cleared).status, 400) << path;
    EXPECT_EQ(Call("GET", path, "").status, 401) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LandTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL), testdb::BackendName);

// More rows than a sheet holds are refused, not cut short (SQLite: a million rows are quick to make there).
class LandExportLimitTest : public apitest::GameApiTest {};

TEST_P(LandExportLimitTest, RowsPastTheSheetLimitAreRefused) {
  const int64_t max_records = http::kSheetMaxRows - 1;
  ASSERT_TRUE(game_->Exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
      "INSERT INTO land_record (player_id, player_name, land_pos, land_name, land_level, attack_time, battle_id, "
      "is_success, defender_name, created_at) SELECT 0, 'p', 1, 'l', 1, x, x, 1, 'd', '2024-01-01 00:00:00' FROM n",
      {max_records + 1}));
  auto r = Call("GET", "/v1/land/records/export?only_members=0", bound_);
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(Envelope(r)["message"].get<std::string>().find("超过工作表上限"), std::string::npos);
  // The limit applies to the filtered rows: the members-only list of the same table is empty.
  EXPECT_EQ(Call("GET", "/v1/land/records/export", bound_).status, 200);
}

// A list longer than a batch of the writer's comes out whole and in order, row for row.
TEST_P(LandExportLimitTest, ALongListKeepsEveryRowInOrder) {
  const int64_t n = 2 * 8192 + 5;
  ASSERT_TRUE(game_->Exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
      "INSERT INTO land_record (player_id, player_name, land_pos, land_name, land_level, attack_time, battle_id, "
      "is_success, defender_name, created_at) SELECT 0, 'p' || x, 1230045, 'l' || x, x % 10, x, x, x % 2, 'd', "
      "'2024-01-01 00:00:00' FROM n",
      {n}));
  auto book = testxlsx::OpenDownload(Call("GET", "/v1/land/records/export?only_members=0", bound_));
  const std::string sheet = book.SheetNames().empty() ? "" : book.SheetNames().front();
  ASSERT_NE(book.Find(sheet), nullptr);
  EXPECT_EQ(book.Find(sheet)->max_row, 1 + n);
  int64_t wrong = 0;
  for (int64_t i = 0; i < n && wrong < 5; ++i) {
    const int64_t x = n - i;  // newest first
    const std::vector<std::string> want = {"p" + std::to_string(x),      http::splitPos(1230045),
                                           "l" + std::to_string(x),      std::to_string(x % 10),
                                           x % 2 == 1 ? "成功" : "失败", "d",
                                           common::FormatDateTime(x)};
    std::vector<std::string> got;
    for (const char* col : {"A", "B", "C", "D", "E", "F", "G"}) {
      got.push_back(book.Text(sheet, col + std::to_string(i + 2)));
    }
    if (got != want) {
      ++wrong;
      ADD_FAILURE() << "row " << i + 2 << ": " << testing::PrintToString(got);
    }
  }
}

// The process's threads alive now, by id.
std::set<int> ProcessThreadIds() {
  std::set<int> ids;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    ids.insert(std::stoi(e.path().filename().string()));
  }
  return ids;
}

// More downloads at once than there are writer threads: they queue for the shared ones, so the process gains a
// client and a server worker per download and the writers, not a thread for each batch of each download (a batch's
// thread lives only while it writes, so the threads ever seen are counted, not those alive at once); and every
// workbook comes out whole.
TEST_P(LandExportLimitTest, ManyExportsAtOnceShareTheWriterThreads) {
  const int64_t n = 4 * 8192 + 3;  // five batches each
  ASSERT_TRUE(game_->Exec(
      "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < ?) "
      "INSERT INTO land_record (player_id, player_name, land_pos, land_name, land_level, attack_time, battle_id, "
      "is_success, defender_name, created_at) SELECT 0, 'p' || x, 1, 'l', 1, x, x, 1, 'd', '2024-01-01 00:00:00' FROM "
      "n",
      {n}));
  const int exports = static_cast<int>(http::SheetWriterThreads()) + 4;
  const std::set<int> before = ProcessThreadIds();
  ASSERT_FALSE(before.empty());
  std::atomic<bool> running{true};
  std::set<int> seen;
  std::thread sampler([&] {
    while (running) {
      for (int id : ProcessThreadIds()) seen.insert(id);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<testhttp::Reply> replies(exports);
  std::vector<std::thread> clients;
  for (int i = 0; i < exports; ++i) {
    clients.emplace_back([&, i] { replies[i] = Call("GET", "/v1/land/records/export?only_members=0", bound_); });
  }
  for (auto& t : clients) t.join();
  running = false;
  sampler.join();
  size_t started = 0;
  for (int id : seen) started += before.count(id) == 0 ? 1 : 0;
  EXPECT_LE(started, static_cast<size_t>(1 + 2 * exports) + http::SheetWriterThreads());
  // The library's own reader: openpyxl reads a workbook of this writer in the tests above, and would take a
  // minute over these.
  for (int i = 0; i < exports; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(replies[i].status, 200) << replies[i].body;
    std::string why;
    auto book = testxlsx::Book::Parse(replies[i].body, &why);
    ASSERT_TRUE(book) << why;
    const std::string sheet = book->SheetNames().empty() ? "" : book->SheetNames().front();
    ASSERT_NE(book->Find(sheet), nullptr);
    EXPECT_EQ(book->Find(sheet)->max_row, 1 + n);
    for (int64_t row : {int64_t{2}, int64_t{8193}, int64_t{8194}, int64_t{4 * 8192 + 1}, n + 1}) {
      EXPECT_EQ(book->Text(sheet, "A" + std::to_string(row)), "p" + std::to_string(n + 2 - row)) << row;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, LandExportLimitTest, ::testing::Values(Backend::kSQLite), testdb::BackendName);

}  // namespace
