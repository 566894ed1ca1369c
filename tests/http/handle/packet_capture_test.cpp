#include "http/handle/packet_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixtures/frame_builder.h"
#include "fixtures/http_client.h"
#include "fixtures/signed_in.h"
#include "fixtures/system_db_env.h"
#include "http/middleware/auth.h"
#include "http/middleware/db_access.h"
#include "http/server.h"
#include "service/capture_store.h"
#include "service/protocol_dict.h"

namespace {

using testhttp::Fetch;
using json = nlohmann::json;

constexpr const char* kSrc = "10.0.0.1:8001";
constexpr const char* kDst = "192.168.1.5:50000";

void Ingest(uint32_t cmd, std::string_view payload) {
  const fixtures::Bytes frame = fixtures::Frame(cmd, 2, payload);
  service::IngestReassembledFrame(cmd, static_cast<int64_t>(frame.size()) - 4, kSrc, kDst, frame);
}

// The packet-capture routes over the real router, with admins and users of a real system database.
class CaptureRoutesTest : public testdb::SystemDBTest {
 protected:
  static void SetUpTestSuite() {
    testhttp::EnsureRuntimeLog();
    server_ = new testhttp::ServerFixture(http::NewRouter());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    SystemDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    testhttp::InsertUser(*sys_, 1, "boss", "admin");
    testhttp::InsertUser(*sys_, 2, "member", "user");
    http::middleware::InstallDatabaseAccessBackend();
    admin_ = sessions_.SignIn(1, "boss");
    user_ = sessions_.SignIn(2, "member");
  }
  void TearDown() override {
    service::StopCapture();
    http::middleware::SetAccessBackend(nullptr);
    SystemDBTest::TearDown();
  }
  testhttp::Reply Call(const std::string& method, const std::string& target, const std::string& sid = "") {
    return Fetch(server_->port(), method, target,
                 sid.empty() ? testhttp::Headers{} : testhttp::Headers{{"X-Session-ID", sid}});
  }
  testhttp::Reply Admin(const std::string& method, const std::string& target) { return Call(method, target, admin_); }
  static json Body(const testhttp::Reply& r) { return json::parse(r.body); }
  // Listing as the page asks for it.
  json Packets(const std::string& query) {
    auto r = Admin("GET", "/v1/packet-capture/packets" + query);
    EXPECT_EQ(r.status, 200);
    return Body(r)["data"];
  }

  static testhttp::ServerFixture* server_;
  testhttp::Sessions sessions_;
  std::string admin_, user_;
};
testhttp::ServerFixture* CaptureRoutesTest::server_ = nullptr;

TEST_P(CaptureRoutesTest, OnlyAdministratorsReachTheRoutes) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"POST", "/v1/packet-capture/start"},     {"POST", "/v1/packet-capture/stop"},
      {"GET", "/v1/packet-capture/stats"},      {"GET", "/v1/packet-capture/packets"},
      {"GET", "/v1/packet-capture/export/csv"}, {"GET", "/v1/packet-capture/export/json"},
  };
  for (const auto& [method, path] : routes) {
    SCOPED_TRACE(method + " " + path);
    auto anonymous = Call(method, path);
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(Body(anonymous)["message"], "请先登录");
    auto user = Call(method, path, user_);
    EXPECT_EQ(user.status, 403);
    EXPECT_EQ(Body(user)["message"], "需要管理员权限");
    EXPECT_EQ(Admin(method, path).status, 200);
  }
  EXPECT_EQ(Admin("GET", "/v1/packet-capture/start").status, 404);
}

TEST_P(CaptureRoutesTest, StartingTwiceIsRefusedAndStoppingIsAlwaysFine) {
  auto first = Admin("POST", "/v1/packet-capture/start");
  ASSERT_EQ(first.status, 200);
  const json started = Body(first);
  EXPECT_EQ(started["message"], "开始捕获数据包");
  ASSERT_TRUE(started["data"]["interfaces"].is_number_integer());
  EXPECT_EQ(started["data"].size(), 1u);
  EXPECT_EQ(started["data"]["interfaces"], service::GetStats().Interfaces);

  auto again = Admin("POST", "/v1/packet-capture/start");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(Body(again), json({{"code", 400}, {"message", "捕获已在运行中"}, {"data", nullptr}}));

  for (int i = 0; i < 2; ++i) {
    auto stop = Admin("POST", "/v1/packet-capture/stop");
    EXPECT_EQ(stop.status, 200);
    EXPECT_EQ(Body(stop), json({{"code", 200}, {"message", "已停止捕获"}, {"data", nullptr}}));
  }
}

TEST_P(CaptureRoutesTest, StatsAndListingWithTheirFallbacks) {
  ASSERT_EQ(Admin("POST", "/v1/packet-capture/start").status, 200);
  Ingest(103, "members");
  for (int i = 1; i <= 30; ++i) Ingest(700, "row " + std::to_string(i));
  Ingest(1, "");

  auto stats = Admin("GET", "/v1/packet-capture/stats");
  ASSERT_EQ(stats.status, 200);
  const json s = Body(stats)["data"];
  EXPECT_EQ(s["total_packets"], 32);
  EXPECT_EQ(s["is_running"], true);
  ASSERT_EQ(s["by_cmd"].size(), 3u);
  EXPECT_EQ(s["by_cmd"][0]["cmd_id"], 1);
  EXPECT_EQ(s["by_cmd"][0]["name"], "协议 1");
  EXPECT_EQ(s["by_cmd"][2]["cmd_id"], 700);
  EXPECT_EQ(s["by_cmd"][2]["count"], 30);

  struct Case {
    std::string query;
    size_t count;
    int64_t first_cmd;
  };
  const std::string category_700(service::CmdCategoryKey(700));
  const std::vector<Case> cases = {
      {"", 32, 103},
      {"?limit=20", 20, 700},
      {"?limit=%2020", 32, 103},  // blanks are not trimmed: the default 100 applies
      {"?limit=0", 32, 103},
      {"?limit=abc", 32, 103},
      {"?cmd_id=-5", 32, 103},
      {"?cmd_id=x", 32, 103},
      {"?cmd_id=%20103%20", 1, 103},
      {"?cmd_id=700&limit=5", 5, 700},
      {"?category=union", category_700 == "union" ? 31u : 1u, 103},
      {"?category=%E5%90%8C%E7%9B%9F%E6%B0%8F%E6%97%8F", 0, 0},  // the label is no category key
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    const json list = Packets(tc.query);
    ASSERT_TRUE(list.is_array());
    ASSERT_EQ(list.size(), tc.count);
    if (tc.count > 0) {
      EXPECT_EQ(list[0]["cmd_id"], tc.first_cmd);
    }
  }
  // The newest frames are kept, oldest first.
  const json newest = Packets("?limit=2&cmd_id=700");
  EXPECT_EQ(newest[0]["parsed"], "row 29");
  EXPECT_EQ(newest[1]["parsed"], "row 30");
  const json row = Packets("?cmd_id=103")[0];
  EXPECT_EQ(row["src_ip"], kSrc);
  EXPECT_EQ(row["dst_ip"], kDst);
  EXPECT_EQ(row["size"], 9 + 7);
  EXPECT_EQ(row["category"], "union");
  EXPECT_EQ(row["summary"], "members");

  // Recording off: nothing new is stored, the window stays readable.
  ASSERT_EQ(Admin("POST", "/v1/packet-capture/stop").status, 200);
  Ingest(103, "after stop");
  EXPECT_EQ(Packets("").size(), 32u);
  EXPECT_EQ(Body(Admin("GET", "/v1/packet-capture/stats"))["data"]["is_running"], false);
}

TEST_P(CaptureRoutesTest, DownloadsNameTheirFileByTheCommandFilter) {
  ASSERT_EQ(Admin("POST", "/v1/packet-capture/start").status, 200);
  Ingest(103, "hello,\"w\"");
  Ingest(2200, "zone\nsecond line");
  struct Case {
    std::string path;
    std::string query;
    std::string file;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"csv", "?cmd_id=2200", "forbidden_zone_2200.csv", "text/csv; charset=utf-8"},
      {"csv", "?cmd_id=103", "packets_103.csv", "text/csv; charset=utf-8"},
      {"csv", "?category=union", "packets.csv", "text/csv; charset=utf-8"},
      {"csv", "", "packets.csv", "text/csv; charset=utf-8"},
      {"json", "?cmd_id=2200", "forbidden_zone_2200.json", "application/json; charset=utf-8"},
      {"json", "?cmd_id=103&category=union", "packets_103.json", "application/json; charset=utf-8"},
      {"json", "?cmd_id=-1", "packets.json", "application/json; charset=utf-8"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path + tc.query);
    auto r = Admin("GET", "/v1/packet-capture/export/" + tc.path + tc.query);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.Header("Content-Disposition"), "attachment; filename=" + tc.file);
    EXPECT_EQ(r.Header("Content-Type"), tc.type);
  }

  // The CSV: header, then one line per frame with label (not key), quoted and doubled where needed.
  auto csv = Admin("GET", "/v1/packet-capture/export/csv?cmd_id=103");
  const json listed = Packets("?cmd_id=103")[0];
  const service::CmdMetaInfo meta = service::CmdMeta(103);
  const std::string want = "时间戳,协议号,协议名称,分类,源IP,目标IP,数据包大小,摘要,解析内容\n" +
                           listed["timestamp"].get<std::string>() + ",103," + meta.Name + "," +
                           std::string(meta.CategoryLabel) + "," + kSrc + "," + kDst + ",18," +
                           "\"hello,\"\"w\"\"\",\"hello,\"\"w\"\"\"\n";
  EXPECT_EQ(csv.body, want);

  // The JSON: an indented array whose rows always name the command.
  auto js = Admin("GET", "/v1/packet-capture/export/json?cmd_id=2200");
  ASSERT_EQ(js.body.substr(0, 4), "[\n  ");
  EXPECT_NE(js.body.back(), '\n');
  const json rows = json::parse(js.body);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["cmd_id"], 2200);
  EXPECT_EQ(rows[0]["summary"], "zone");
  EXPECT_EQ(rows[0]["parsed"], "zone\nsecond line");
  EXPECT_TRUE(rows[0].contains("cmd_name") && rows[0].contains("category") && rows[0].contains("category_label"));

  auto empty = Admin("GET", "/v1/packet-capture/export/json?cmd_id=999999");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]");
  auto empty_csv = Admin("GET", "/v1/packet-capture/export/csv?category=nothing");
  EXPECT_EQ(empty_csv.body, "时间戳,协议号,协议名称,分类,源IP,目标IP,数据包大小,摘要,解析内容\n");
}

TEST(PacketQueryValues, FallBackToTheirDefaults) {
  using http::handle::packet_capture::PacketCmdFilter;
  using http::handle::packet_capture::PacketListLimit;
  EXPECT_EQ(PacketListLimit(std::nullopt), 100);
  EXPECT_EQ(PacketListLimit(""), 100);
  EXPECT_EQ(PacketListLimit(" 20"), 100);
  EXPECT_EQ(PacketListLimit("-1"), 100);
  EXPECT_EQ(PacketListLimit("5000"), 5000);  // no upper bound: the window holds 2000
  EXPECT_EQ(PacketCmdFilter(" 2200 "), 2200);
  EXPECT_EQ(PacketCmdFilter("0"), 0);
  EXPECT_EQ(PacketCmdFilter("1e3"), 0);
  EXPECT_EQ(http::handle::packet_capture::PacketExportFileName(0, "json"), "packets.json");
}

INSTANTIATE_TEST_SUITE_P(Backends, CaptureRoutesTest, ::testing::Values(testdb::Backend::kSQLite), testdb::BackendName);

}  // namespace
