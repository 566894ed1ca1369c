#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "common/strings.h"
#include "common/utf8.h"
#include "config/config.h"
#include "database/backup/backup.h"
#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/game_data.h"
#include "fixtures/log_capture.h"
#include "fixtures/temp_dir.h"
#include "http/handle/api_fixture.h"
#include "http/handle/databases.h"
#include "http/trim_after_reply.h"
#include "model/game_records.h"

namespace {
namespace fs = std::filesystem;
using nlohmann::ordered_json;

// The refusal of a bad upload names the cap, 4096 MiB unless set otherwise.
std::string BadUpload(uint64_t cap_mb) { return "请选择有效的 JSON 备份文件（最大 " + std::to_string(cap_mb) + "MB）"; }
const std::string kBadUpload = BadUpload(config::kDefaultBackupImportMaxMB);

std::string FilePart(const std::string& content, const std::string& field = "file",
                     const std::string& filename = "backup.json") {
  std::string disposition = "form-data; name=\"" + field + "\"";
  if (!filename.empty()) disposition += "; filename=\"" + filename + "\"";
  return "--BoUnDaRy\r\nContent-Disposition: " + disposition + "\r\nContent-Type: application/json\r\n\r\n" + content +
         "\r\n";
}
std::string Form(const std::string& parts) { return parts + "--BoUnDaRy--\r\n"; }
const std::string kMultipart = "multipart/form-data; boundary=BoUnDaRy";

// A wanted message ending in "…" gives only the message's start.
void ExpectMessage(const std::string& message, const std::string& want) {
  if (common::HasSuffix(want, "…")) {
    EXPECT_TRUE(common::HasPrefix(message, want.substr(0, want.size() - std::string("…").size()))) << message;
  } else {
    EXPECT_EQ(message, want);
  }
}

TEST(BackupFileName, CleanedDisplayNames) {
  const std::vector<std::tuple<std::string, uint64_t, std::string>> cases = {
      {"同盟#S1#X5", 3, "S1-X5"}, {"同盟", 7, "database-7"}, {"..a b..", 1, "a-b"}, {"Alpha_1.2-3", 1, "Alpha_1.2-3"},
      {"_-._", 9, "database-9"},  {"a//b\\\\c", 1, "a-b-c"}, {"", 4, "database-4"},
  };
  for (const auto& [display, id, want] : cases)
    EXPECT_EQ(http::handle::databases::BackupFileName(display, id), want) << display;
}

class BackupRoutesTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    env_.Set("TMPDIR", tmp_.str());
  }
  model::GameDatabase Filled(const std::string& display, uint64_t owner) {
    auto rec = database::CreateGameDatabase(U("src"), display, "S1", "", "盟", "X5", owner);
    EXPECT_TRUE(rec) << rec.error().message();
    auto db = database::GetGameDB(rec->Name);
    EXPECT_TRUE(db);
    fixtures::FillGameDatabase(*db);
    return *rec;
  }
  // Game databases outside the registry: files on SQLite, this test's schemas on MySQL.
  std::set<std::string> Leftovers() {
    std::set<std::string> out;
    if (IsMySQL()) {
      auto rows = sys_->Raw("SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
      const std::string prefix = "g_" + common::ToLower(token_);
      for (const auto& r : rows->rows) {
        if (common::HasPrefix(r[0].AsText(), prefix)) out.insert(r[0].AsText());
      }
    } else {
      std::error_code ec;
      for (const auto& e : fs::directory_iterator(dir_.path() / "game", ec)) out.insert(e.path().string());
    }
    return out;
  }
  size_t TempFiles() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(tmp_.path())) ++n;
    return n;
  }
  std::string Upload(const std::string& form) {
    auto r = Call("POST", "/v1/databases/import", user_, form, kMultipart);
    return r.body;
  }

  fixtures::TempDir tmp_;
  fixtures::ScopedEnv env_;
};

TEST_P(BackupRoutesTest, DownloadIsTheDocumentWithItsFileName) {
  auto rec = Filled(U("同盟 <A&B>#S1#X5"), 2);
  const std::string path = "/v1/databases/" + std::to_string(rec.ID) + "/export";
  auto r = Call("GET", path, user_);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(r.Header("Content-Disposition"),
            "attachment; filename=\"" + http::handle::databases::BackupFileName(U("同盟 <A&B>#S1#X5"), rec.ID) +
                "-backup.json\"");
  EXPECT_TRUE(common::HasSuffix(r.Header("Content-Disposition"), "-A-B-S1-X5-backup.json\""));
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.Header("Cache-Control"), "no-store");
  ASSERT_FALSE(r.body.empty());
  EXPECT_EQ(r.body.back(), '\n');
  EXPECT_EQ(r.body.find('\n'), r.body.size() - 1);                // compact: one line
  EXPECT_NE(r.body.find("同盟 <A&B>#S1#X5"), std::string::npos);  // "<", ">", "&" as they are
  auto doc = ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"product", "version", "exported_at", "metadata", "tables"}));
  EXPECT_EQ(doc["product"], "velk-helper-game-database");

  // HTTP/1.0 has no chunks: the download goes to it unframed, ending with the connection, the same bytes.
  const auto old = testhttp::FetchHTTP10(server_->port(), path, user_);
  EXPECT_TRUE(old.head.starts_with("HTTP/1.0 200 OK\r\n")) << old.head;
  const std::string old_head = common::ToLower(old.head);
  EXPECT_EQ(old_head.find("transfer-encoding"), std::string::npos) << old.head;
  EXPECT_NE(old_head.find("connection: close\r\n"), std::string::npos) << old.head;
  EXPECT_TRUE(old.closed);
  auto old_doc = ordered_json::parse(old.body);
  EXPECT_EQ(old_doc.value("product", ""), "velk-helper-game-database");
  old_doc.erase("exported_at");
  auto same = doc;
  same.erase("exported_at");
  EXPECT_TRUE(old_doc == same);

  // An administrator may download it; another user may not.
  EXPECT_EQ(Call("GET", path, admin_).status, 200);
  auto denied = Call("GET", path, other_);
  EXPECT_EQ(denied.status, 403);
  EXPECT_EQ(Envelope(denied)["message"], "无权限导出此数据库");
  for (const std::string id : {"0", "abc", "-1"}) {
    auto bad = Call("GET", "/v1/databases/" + id + "/export", user_);
    EXPECT_EQ(bad.status, 400) << id;
    EXPECT_EQ(Envelope(bad)["message"], "无效的数据库ID");
  }
  auto missing = Call("GET", "/v1/databases/999999/export", admin_);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(Envelope(missing)["message"], "record not found");
  EXPECT_EQ(Call("GET", path, "").status, 401);
}

TEST_P(BackupRoutesTest, UploadRestoresIntoANewDatabase) {
  auto rec = Filled("Alpha", 2);
  auto download = Call("GET", "/v1/databases/" + std::to_string(rec.ID) + "/export", user_);
  ASSERT_EQ(download.status, 200);
  const int64_t before = RecordCount();
  // Another field first, the file sent as the second part, and line feeds after the document.
  auto r = Call("POST", "/v1/databases/import", other_,
                Form("--BoUnDaRy\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nx\r\n" +
                     FilePart(download.body + "\n\n")),
                kMultipart);
  ASSERT_EQ(r.status, 200) << r.body;
  auto env = Envelope(r);
  EXPECT_EQ(env["code"], 200);
  EXPECT_EQ(env["message"], "数据库导入成功，已创建为独立数据库");
  const std::string name = env["data"]["name"];
  EXPECT_TRUE(std::regex_match(name, std::regex("Alpha-导入-\\d{8}-\\d{6}"))) << name;
  EXPECT_EQ(env["data"]["owner_id"], 3);
  EXPECT_EQ(RecordCount(), before + 1);
  EXPECT_EQ(TempFiles(), 0u);

  // The new database holds what the old one held.
  auto copy = Call("GET", "/v1/databases/" + std::to_string(env["data"]["id"].get<uint64_t>()) + "/export", other_);
  ASSERT_EQ(copy.status, 200);
  auto a = ordered_json::parse(download.body)["tables"], b = ordered_json::parse(copy.body)["tables"];
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i]["name"] == "schema_meta") continue;  // re-stamped when opened on MySQL
    EXPECT_EQ(a[i], b[i]) << a[i]["name"];
  }
  auto db = database::GetGameDB(name);
  ASSERT_TRUE(db);
  EXPECT_EQ(*sql::orm::Count<model::BattleReport>(**db), 25);
}

// A download and an upload leave the allocator holding what they freed: each has the worker hand it back once its
// reply is out.
TEST_P(BackupRoutesTest, DownloadAndUploadTrimTheAllocatorAfterTheirReply) {
  auto rec = Filled("Trim", 2);
  const auto trimmed_after = [](uint64_t before) {
    for (int i = 0; i < 200 && http::TrimsDone() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return http::TrimsDone() > before;
  };
  uint64_t before = http::TrimsDone();
  auto download = Call("GET", "/v1/databases/" + std::to_string(rec.ID) + "/export", user_);
  ASSERT_EQ(download.status, 200);
  EXPECT_TRUE(trimmed_after(before));
  before = http::TrimsDone();
  auto r = Call("POST", "/v1/databases/import", user_, Form(FilePart(download.body)), kMultipart);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(trimmed_after(before));
  before = http::TrimsDone();
  ASSERT_EQ(Call("GET", "/v1/databases/" + std::to_string(rec.ID), user_).status, 200);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(http::TrimsDone(), before);  // a small reply asks for none
}

TEST_P(BackupRoutesTest, EveryRefusalIsOneReplyAndLeavesNothing) {
  const std::string doc =
      R"({"product":"velk-helper-game-database","version":1,"metadata":{"display_name":")" + U("Up") +
      R"("},"tables":[{"name":"team_user","columns":["id"],"rows":[[{"type":"int","value":"1"}]]}]})";
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    std::string message;
  };
  std::string missing_table = doc;
  missing_table.replace(missing_table.find("team_user"), 9, "no_table");
  std::string long_server = doc;
  long_server.replace(long_server.find(R"("})"), 2, R"(","server":")" + std::string(51, 's') + R"("})");
  const std::vector<Case> cases = {
      {"not multipart", doc, "application/json", kBadUpload},
      {"no boundary", Form(FilePart(doc)), "multipart/form-data", kBadUpload},
      {"file under another name", Form(FilePart(doc, "upload")), kMultipart, kBadUpload},
      {"file field without a file name", Form(FilePart(doc, "file", "")), kMultipart, kBadUpload},
      {"form without its end", FilePart(doc), kMultipart, kBadUpload},
      {"empty file", Form(FilePart("")), kMultipart, "备份文件解析失败: …"},
      {"broken JSON", Form(FilePart("{\"product\":")), kMultipart, "备份文件解析失败: …"},
      {"value of the wrong kind", Form(FilePart(R"({"version":"1"})")), kMultipart,
       R"(备份文件解析失败: cannot unmarshal string into field "version" of type integer)"},
      {"two documents", Form(FilePart(doc + doc)), kMultipart, "备份文件包含多余内容"},
      {"text after the document", Form(FilePart(doc + "\n#")), kMultipart, "备份文件包含多余内容"},
      {"product in other case", Form(FilePart(R"({"PRODUCT":"VELK-HELPER-GAME-DATABASE","version":1})")), kMultipart,
       "不是有效的Tarsil助手数据库备份，或备份版本不受支持"},
      {"version 2", Form(FilePart(R"({"product":"velk-helper-game-database","version":2,"tables":[{}]})")), kMultipart,
       "不是有效的Tarsil助手数据库备份，或备份版本不受支持"},
      {"table the database lacks", Form(FilePart(missing_table)), kMultipart,
       R"(备份包含当前版本不支持的数据表 "no_table")"},
      {"server over the cap", Form(FilePart(long_server)), kMultipart, "创建导入数据库失败: 区服过长，最多50个字符"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t records = RecordCount();
    const auto leftovers = Leftovers();
    auto r = Call("POST", "/v1/databases/import", user_, c.body, c.content_type);
    EXPECT_EQ(r.status, 400) << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["code"], 400);
    const std::string message = env["message"];
    ExpectMessage(message, c.message);
    EXPECT_EQ(RecordCount(), records);
    EXPECT_EQ(Leftovers(), leftovers);
    EXPECT_EQ(TempFiles(), 0u);
  }
}

// A document with one table of team members; `table` is the text of that table's object.
std::string OneTable(const std::string& display, const std::string& table) {
  return R"({"product":"velk-helper-game-database","version":1,"metadata":{"display_name":")" + display +
         R"("},"tables":[)" + table + "]}";
}
const std::string kRows =
    R"([[{"type":"int","value":"1"},{"type":"string","value":"a"}],[{"type":"int","value":"2"},{"type":"string"}]])";

TEST_P(BackupRoutesTest, LongNamesAreCutToLeaveRoomForTheStamp) {
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string table = R"({"name":"team_user","columns":["id","name"],"rows":)" + kRows + "}";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(250, 'n'), std::string(236, 'n')},
      {repeat("盟", 300), repeat("盟", 236)},
      {std::string(236, 'a'), std::string(236, 'a')},
      {"  " + std::string(235, 'b') + "盟x  ", std::string(235, 'b') + "盟"},
  };
  for (const auto& [display, base] : cases) {
    SCOPED_TRACE(display.substr(0, 12));
    auto r = Call("POST", "/v1/databases/import", user_, Form(FilePart(OneTable(display, table))), kMultipart);
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    const std::string name = Envelope(r)["data"]["name"];
    EXPECT_TRUE(std::regex_match(name, std::regex(base + "-导入-\\d{8}-\\d{6}"))) << name;
    EXPECT_EQ(common::CountCodePoints(name), common::CountCodePoints(base) + 19);
    EXPECT_EQ(Envelope(r)["data"]["display_name"], name);
    auto db = database::GetGameDB(name);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(*sql::orm::Count<model::TeamUser>(**db), 2);
  }
}

// The import writes rows as it reads them, reading an exported file once; documents whose members come in
// another order, or repeat, import as a whole reading would.
TEST_P(BackupRoutesTest, DocumentsInAnyMemberOrderImportAlike) {
  const std::string cols = R"("columns":["id","name"])";
  const std::string product = R"("product":"velk-helper-game-database","version":1)";
  const std::string table = R"({"name":"team_user",)" + cols + R"(,"rows":)" + kRows + "}";
  const std::string bad_row = R"({"name":"team_user",)" + cols + R"(,"rows":[[{"type":"int","value":"1"}]]})";
  struct Case {
    std::string name;
    std::string tables;  // the text inside the document's "tables" list
    int64_t members;     // rows stored, or -1 for a refusal with `message`
    std::string message;
    std::string document = "";  // the whole file instead, its new database's name starting with `named`
    std::string named = "";
  };
  const std::vector<Case> cases = {
      {"in order", R"({"name":"team_user",)" + cols + R"(,"rows":)" + kRows + "}", 2, ""},
      {"rows first", R"({"rows":)" + kRows + "," + cols + R"(,"name":"team_user"})", 2, ""},
      {"name again after the rows", R"({"name":"no_table",)" + cols + R"(,"rows":)" + kRows + R"(,"NAME":"team_user"})",
       2, ""},
      {"rows twice", R"({"name":"team_user",)" + cols + R"(,"rows":)" + kRows + R"(,"rows":[]})", 0, ""},
      {"table twice",
       R"({"name":"team_user",)" + cols + R"(,"rows":)" + kRows + R"(},{"name":"team_user",)" + cols + R"(,"rows":[]})",
       0, ""},
      {"a null row",
       R"({"name":"team_user",)" + cols + R"(,"rows":[[{"type":"int","value":"1"},{"type":"null"}],null]})", -1,
       "表 team_user 第 2 行字段数量不匹配"},
      {"a bad value after good rows",
       R"({"name":"team_user",)" + cols + R"(,"rows":[[{"type":"int","value":"1"},{"type":"null"}],)" +
           R"([{"type":"int","value":"2"},{"type":"null"}],[{"type":"int","value":"x"},{"type":"null"}]]})",
       -1, "表 team_user 第 3 行字段 id: …"},
      {"a second table refused", R"({"name":"team_user",)" + cols + R"(,"rows":)" + kRows + R"(},{"name":"sqlite_x"})",
       -1, R"(备份包含当前版本不支持的数据表 "sqlite_x")"},
      // Where the head stands, and whether it changes after the tables.
      {"head after the tables", "", 2, "",
       R"({"tables":[)" + table + "]," + product + R"(,"metadata":{"display_name":"Late"}})", "Late-导入-"},
      {"version after the tables", "", 2, "",
       R"({"product":"velk-helper-game-database","tables":[)" + table + R"(],"version":1})", "数据库-导入-"},
      {"name changed after the tables", "", 2, "",
       "{" + product + R"(,"metadata":{"display_name":"Early"},"tables":[)" + table +
           R"(],"metadata":{"display_name":"Late"}})",
       "Late-导入-"},
      {"product changed after the tables", "", -1, "不是有效的Tarsil助手数据库备份，或备份版本不受支持",
       "{" + product + R"(,"tables":[)" + table + R"(],"product":"other"})"},
      {"an empty list after a good head", "", -1, "备份中没有可导入的数据表", "{" + product + R"(,"tables":[]})"},
      // A refused row is reported only once the text has been read whole.
      {"a refused row, then broken text", "", -1, "备份文件解析失败: …",
       "{" + product + R"(,"tables":[)" + bad_row + "," + table},
      {"a refused row, then a second document", "", -1, "备份文件包含多余内容",
       "{" + product + R"(,"tables":[)" + bad_row + "]}{}"},
      {"a refused row, then a value of the wrong kind", "", -1,
       R"(备份文件解析失败: cannot unmarshal number into field "metadata.name" of type string)",
       "{" + product + R"(,"tables":[)" + bad_row + R"(],"metadata":{"name":5}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t records = RecordCount();
    const auto leftovers = Leftovers();
    std::string doc = c.document.empty() ? OneTable(U("Order"), c.tables) : c.document;
    auto r = Call("POST", "/v1/databases/import", user_, Form(FilePart(doc)), kMultipart);
    auto env = Envelope(r);
    if (c.members < 0) {
      EXPECT_EQ(r.status, 400) << r.body;
      const std::string message = env["message"];
      ExpectMessage(message, c.message);
      EXPECT_EQ(RecordCount(), records);
      EXPECT_EQ(Leftovers(), leftovers);
      continue;
    }
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string name = env["data"]["name"];
    if (!c.named.empty()) {
      EXPECT_TRUE(common::HasPrefix(name, c.named)) << name;
    }
    auto db = database::GetGameDB(name);
    ASSERT_TRUE(db) << db.error().message();
    EXPECT_EQ(*sql::orm::Count<model::TeamUser>(**db), c.members);
  }
  // Only the last "tables" member of a document counts.
  auto r = Call("POST", "/v1/databases/import", user_,
                Form(FilePart(R"({"product":"velk-helper-game-database","version":1,"tables":[{"name":"no_table"}],)"
                              R"("tables":[{"name":"team_user",)" +
                              cols + R"(,"rows":)" + kRows + "}]}")),
                kMultipart);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(common::HasPrefix(Envelope(r)["data"]["name"].get<std::string>(), "数据库-导入-"));
}

// The reply to a raw request whose body a second thread sends; the server may stop reading it early.
std::string RawUpload(uint16_t port, const std::string& head, size_t body_bytes, bool chunked) {
  Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", port));
  sock.setReceiveTimeout(Poco::Timespan(20, 0));
  sock.sendBytes(head.data(), static_cast<int>(head.size()));
  std::atomic<bool> stop{false};
  std::thread writer([&]() {
    const std::string piece(1 << 20, 'a');
    std::string first = "--BoUnDaRy\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.json\"\r\n\r\n";
    try {
      size_t sent = 0;
      auto send = [&](const std::string& data) {
        std::string framed = data;
        if (chunked) {
          char size[32];
          std::snprintf(size, sizeof size, "%zx\r\n", data.size());
          framed = size + data + "\r\n";
        }
        sock.sendBytes(framed.data(), static_cast<int>(framed.size()));
        sent += data.size();
      };
      send(first);
      while (!stop && sent < body_bytes) send(piece);
    } catch (...) {
      // The server closed the connection after refusing the body.
    }
  });
  std::string got;
  char buf[8192];
  try {
    while (true) {
      int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  } catch (...) {
  }
  stop = true;
  try {
    sock.shutdown();
  } catch (...) {
  }
  writer.join();
  return got;
}

// The upload cap of the settings for the life of the object.
class ScopedImportCap {
 public:
  explicit ScopedImportCap(uint64_t mb) : saved_(config::AppConfig()) {
    auto cfg = saved_ ? std::make_shared<config::Config>(*saved_) : std::make_shared<config::Config>();
    cfg->Server.BackupImportMaxMB = mb;
    config::SetAppConfig(cfg);
  }
  ~ScopedImportCap() { config::SetAppConfig(saved_); }
  ScopedImportCap(const ScopedImportCap&) = delete;
  ScopedImportCap& operator=(const ScopedImportCap&) = delete;

 private:
  std::shared_ptr<const config::Config> saved_;
};

// The reply to a head alone, the body held back: what a client waiting for "100 Continue" gets.
std::string HeadOnly(uint16_t port, const std::string& head) {
  Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", port));
  sock.setReceiveTimeout(Poco::Timespan(5, 0));
  sock.sendBytes(head.data(), static_cast<int>(head.size()));
  std::string got;
  char buf[8192];
  try {
    while (true) {
      const int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  } catch (...) {
  }
  return got;
}

TEST_P(BackupRoutesTest, BodiesOverTheCapAreRefused) {
  const ScopedImportCap cap(2);
  const int64_t records = RecordCount();
  const std::string head = "POST /v1/databases/import HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Session-ID: " + user_ +
                           "\r\nContent-Type: " + kMultipart + "\r\n";
  const std::string over = "Content-Length: " + std::to_string((2u << 20) + 1) + "\r\n";
  // Declared too large: refused before the body is sent, whether or not the client waits to be told to send it.
  for (const std::string expect : {"Expect: 100-continue\r\n", ""}) {
    SCOPED_TRACE(expect);
    auto early = HeadOnly(server_->port(), head + over + expect + "\r\n");
    EXPECT_TRUE(common::HasPrefix(early, "HTTP/1.1 413")) << early.substr(0, 200);
    EXPECT_EQ(early.find("100 Continue"), std::string::npos) << early.substr(0, 200);
    EXPECT_NE(common::ToLower(early).find("connection: close"), std::string::npos);
    EXPECT_NE(early.find(R"("code":413)"), std::string::npos) << early;
    EXPECT_NE(early.find(BadUpload(2)), std::string::npos) << early;
  }
  // Declared too large and sent anyway: the same reply reaches the client.
  auto declared = RawUpload(server_->port(), head + over + "\r\n", 4 << 20, false);
  EXPECT_TRUE(common::HasPrefix(declared, "HTTP/1.1 413")) << declared.substr(0, 200);
  EXPECT_NE(declared.find(BadUpload(2)), std::string::npos);
  // Chunked: refused once the bytes read pass the cap.
  auto streamed = RawUpload(server_->port(), head + "Transfer-Encoding: chunked\r\n\r\n", 6u << 20, true);
  EXPECT_TRUE(common::HasPrefix(streamed, "HTTP/1.1 413")) << streamed.substr(0, 200);
  EXPECT_NE(streamed.find(BadUpload(2)), std::string::npos);
  EXPECT_EQ(RecordCount(), records);
  EXPECT_EQ(TempFiles(), 0u);
}

// The cap is in MiB: an upload of an ordinary size under it, larger than the same number of decimal megabytes, is
// restored.
TEST_P(BackupRoutesTest, AnUploadUnderTheCapIsRestored) {
  constexpr size_t kCapMB = 2;
  auto rec = Filled("Mid", 2);
  auto db = database::GetGameDB(rec.Name);
  ASSERT_TRUE(db);
  model::ChatMessage m;
  m.MsgId = 1;
  m.Content = std::string(1'950'000, 'c');
  ASSERT_TRUE(sql::orm::Insert(**db, m));
  auto download = Call("GET", "/v1/databases/" + std::to_string(rec.ID) + "/export", user_);
  ASSERT_EQ(download.status, 200);
  const std::string form = Form(FilePart(download.body));
  ASSERT_GT(form.size(), kCapMB * 1'000'000);
  ASSERT_LT(form.size(), kCapMB << 20);
  const ScopedImportCap cap(kCapMB);
  const int64_t before = RecordCount();
  auto r = Call("POST", "/v1/databases/import", other_, form, kMultipart);
  ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
  EXPECT_EQ(Envelope(r)["message"], "数据库导入成功，已创建为独立数据库");
  EXPECT_EQ(RecordCount(), before + 1);
  EXPECT_EQ(TempFiles(), 0u);
}

// What an export writes can be imported: the cap is far above a season's largest backups, and an export over the
// cap in force says so in the log.
TEST_P(BackupRoutesTest, ExportsOverTheCapAreNamedInTheLog) {
  auto rec = Filled("Big", 2);
  auto db = database::GetGameDB(rec.Name);
  ASSERT_TRUE(db);
  for (int i = 1; i <= 3; ++i) {
    model::ChatMessage m;
    m.MsgId = i;
    m.Content = std::string(600 << 10, static_cast<char>('a' + i));
    ASSERT_TRUE(sql::orm::Insert(**db, m));
  }
  const std::string path = "/v1/databases/" + std::to_string(rec.ID) + "/export";
  fixtures::LogCapture log;
  auto within = Call("GET", path, user_);
  ASSERT_EQ(within.status, 200);
  EXPECT_EQ(log.Count("over the import's cap"), 0u);
  {
    const ScopedImportCap cap(1);
    auto over = Call("GET", path, user_);
    ASSERT_EQ(over.status, 200);
    EXPECT_EQ(over.body.size(), within.body.size());  // written whole all the same
    EXPECT_EQ(log.Count("over the import's cap of 1 MiB"), 1u);
    // Refused here with its cap named; taken whole where the cap is larger.
    auto refused = Call("POST", "/v1/databases/import", user_, Form(FilePart(over.body)), kMultipart);
    EXPECT_EQ(refused.status, 413);
    EXPECT_EQ(Envelope(refused)["message"], BadUpload(1));
  }
  auto restored = Call("POST", "/v1/databases/import", user_, Form(FilePart(within.body)), kMultipart);
  ASSERT_EQ(restored.status, 200) << restored.body.substr(0, 300);
  auto copy = database::GetGameDB(Envelope(restored)["data"]["name"].get<std::string>());
  ASSERT_TRUE(copy);
  EXPECT_EQ(*sql::orm::Count<model::ChatMessage>(**copy), *sql::orm::Count<model::ChatMessage>(**db));
}

// A small file system of its own as the temporary folder, filled by the upload; needs root (CI runs as root).
TEST_P(BackupRoutesTest, AFullDiskIsAnsweredWithItsCause) {
  const fs::path small = tmp_.path() / "small";
  fs::create_directories(small);
  if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "can't mount a small tmpfs (needs root): " << std::strerror(errno);
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{small};
  env_.Set("TMPDIR", small.string());
  std::ofstream(small / "filler") << std::string(512 << 10, 'f');
  const int64_t records = RecordCount();
  fixtures::LogCapture log;
  for (size_t size : {size_t{700} << 10, size_t{3} << 20}) {
    SCOPED_TRACE(size);
    auto r = Call("POST", "/v1/databases/import", user_, Form(FilePart(std::string(size, ' ') + "{}")), kMultipart);
    EXPECT_EQ(r.status, 500) << r.body;
    auto env = Envelope(r);
    EXPECT_EQ(env["code"], 500);
    const std::string message = env["message"];
    EXPECT_EQ(message, "导入失败: write upload: " + std::string(std::strerror(ENOSPC)));
  }
  EXPECT_EQ(log.Count("[ImportDatabase] 导入失败: write upload: "), 2u);
  EXPECT_EQ(RecordCount(), records);
  EXPECT_EQ(std::distance(fs::directory_iterator(small), fs::directory_iterator()), 1);  // the filler alone
}

INSTANTIATE_TEST_SUITE_P(Backends, BackupRoutesTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

}  // namespace
