#include "sql/db.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "fixtures/db_backends.h"
#include "fixtures/log_capture.h"
#include "sql/like.h"
#include "sql/scan.h"

namespace {
namespace fs = std::filesystem;

common::Status InsertX(sql::Executor& ex, int x) {
  auto n = ex.Exec("INSERT INTO t VALUES (?)", {x});
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

TEST(SQLiteOpen, FileNameWithBlanksAndEqualsOpensThatFileOnly) {
  fixtures::TempDir dir;
  for (const std::string name : {"a b.db", "db=other.db", "x timeout=1 y.db", "trailing .db", "=.db"}) {
    std::string path = dir.File(name);
    auto db = sql::DB::OpenSQLite(path);
    ASSERT_TRUE(db) << name << ": " << db.error().message();
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x integer)")) << name;
    (*db)->Close();
    EXPECT_TRUE(fs::exists(path)) << name;
  }
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++files;
  EXPECT_EQ(files, 5u);  // no stray files named after a piece of the text
}

TEST(SQLiteRaw, OneStatementPerCall) {
  fixtures::TempDir dir;
  auto db = sql::DB::OpenSQLite(dir.File("one.db"));
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x integer);  "));
  auto two = (*db)->Exec("INSERT INTO t VALUES (1); DROP TABLE t");
  ASSERT_FALSE(two);
  auto n = (*db)->Raw("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->rows[0][0].AsInt(), 0);
  EXPECT_FALSE((*db)->Exec("SELECT ?", {}));  // parameter count must match
}

TEST(SQLiteOpen, RefusesNamesTheConnectorCannotCarry) {
  fixtures::TempDir dir;
  EXPECT_FALSE(sql::DB::OpenSQLite(""));
  EXPECT_FALSE(sql::DB::OpenSQLite(dir.File("quote\".db")));
}

// A file deleted or replaced under an open handle is noticed at the next call: every kind of call is refused
// with the reason, the log says it once, and a file moved back in place is used again.
TEST(SQLiteFile, DeletedOrReplacedUnderAnOpenHandleIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& aside)> act;
  } cases[] = {
      {"deleted", [](const std::string& path, const std::string&) { fs::remove(path); }},
      {"replaced",
       [](const std::string& path, const std::string& aside) {
         ASSERT_TRUE(sql::DB::OpenSQLite(aside));
         fs::rename(aside, path);
       }},
      {"moved away", [](const std::string& path, const std::string& aside) { fs::rename(path, aside); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixtures::TempDir dir;
    const std::string path = dir.File("sys.db"), aside = dir.File("aside.db");
    sql::OpenOptions opts;
    opts.session_init = {"PRAGMA journal_mode = WAL"};
    auto db = sql::DB::OpenSQLite(path, opts);
    ASSERT_TRUE(db);
    ASSERT_TRUE((*db)->Exec("CREATE TABLE t (x integer)"));
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (1)"));
    c.act(path, aside);
    fixtures::LogCapture log;
    const std::string want = "database file was deleted or replaced while open: " + path;
    auto ins = (*db)->Exec("INSERT INTO t VALUES (2)");
    ASSERT_FALSE(ins);
    EXPECT_EQ(ins.error().message(), want);
    auto rows = (*db)->Raw("SELECT x FROM t");
    ASSERT_FALSE(rows);
    EXPECT_EQ(rows.error().message(), want);
    auto tx = (*db)->Transaction([](sql::Executor& ex) { return InsertX(ex, 3); });
    ASSERT_FALSE(tx);
    EXPECT_EQ(tx.error().message(), want);
    EXPECT_FALSE(sql::pingGormDB(*db));
    EXPECT_EQ(log.Count("[sqlite] database file " + path + " was deleted or replaced while open"), 1u)
        << ::testing::PrintToString(log.Lines());
    if (std::string(c.name) != "moved away") continue;
    fs::rename(aside, path);
    ASSERT_TRUE((*db)->Exec("INSERT INTO t VALUES (4)"));
    auto n = (*db)->Raw("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n);
    EXPECT_EQ(n->rows[0][0].AsInt(), 2) << "only the writes made while the file had its name";
  }
}

// A password holding blanks, quotes, ';' and '=' still logs in, and a wrong one is refused.
// The MySQL tests' port setting: a value that is no port says so by name, and never means the client's default.
TEST(MySQLTestPort, AValueThatIsNoPortIsRefusedByName) {
  fixtures::ScopedEnv env;
  struct Case {
    const char* value;
    int64_t port;  // 0: refused
  };
  for (const Case& c : {Case{"33307", 33307}, Case{"1", 1}, Case{"65535", 65535}, Case{"", 3306}, Case{"0", 0},
                        Case{"junk", 0}, Case{"70000", 0}, Case{"-5", 0}, Case{"3306x", 0}, Case{" 3306", 0}}) {
    env.Set("REZO_TEST_MYSQL_PORT", c.value);
    const auto port = testdb::TestMySQLPort();
    if (c.port != 0) {
      EXPECT_EQ(port.value_or(0), c.port) << c.value;
      continue;
    }
    ASSERT_FALSE(port) << c.value;
    EXPECT_NE(port.error().message().find(std::string("\"") + c.value + "\""), std::string::npos)
        << port.error().message();
    EXPECT_EQ(testdb::MySQLRoot().port, 1) << c.value;
  }
}

TEST(MySQLOpen, PasswordWithSpecialCharactersConnects) {
  std::string why;
  if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
  auto root = sql::DB::OpenMySQL(testdb::MySQLRoot());
  ASSERT_TRUE(root);
  const std::string user = "rezo_pw_" + std::to_string(::getpid());
  const std::string password = "a b'c\"d;e=f\\g host=evil";
  ASSERT_TRUE((*root)->Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'"));
  // The password travels as a bound parameter of our own statement.
  auto created = (*root)->Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY ?", {password});
  ASSERT_TRUE(created) << created.error().message();

  sql::MySQLParams p = testdb::MySQLRoot();
  p.user = user;
  p.password = password;
  auto db = sql::DB::OpenMySQL(p);
  ASSERT_TRUE(db) << db.error().message();
  auto who = (*db)->Raw("SELECT CURRENT_USER()");
  ASSERT_TRUE(who);
  EXPECT_EQ(who->rows[0][0].AsText(), user + "@127.0.0.1");
  EXPECT_TRUE(sql::pingGormDB(*db));

  // A missing schema and a missing privilege are told apart by their numbers.
  p.database = "rezo_no_such_schema_zz";
  auto denied = sql::DB::OpenMySQL(p);
  ASSERT_FALSE(denied);
  EXPECT_NE(denied.error().message().find("Error 1044: Access denied"), std::string::npos) << denied.error().message();
  auto unknown = sql::DB::OpenMySQL(testdb::MySQLRoot("rezo_no_such_schema_zz"));
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message().find("Error 1049: Unknown database"), std::string::npos)
      << unknown.error().message();
  p.database.clear();
  p.password = "wrong";
  auto bad = sql::DB::OpenMySQL(p);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("Access denied"), std::string::npos) << bad.error().message();
  EXPECT_EQ(bad.error().message().find(password), std::string::npos);
  (void)(*root)->Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
}

}  // namespace

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace {

// Forwards one TCP connection to the test server until frozen; frozen, it holds the bytes, so the
// server looks alive but never answers.
class FreezingProxy {
 public:
  FreezingProxy() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~FreezingProxy() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
  }
  int port() const { return port_; }
  void Freeze() { frozen_ = true; }
  void Thaw() { frozen_ = false; }

 private:
  void Run() {
    int client = -1, server = -1;
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      if (client >= 0 && !frozen_) {
        fds.push_back({client, POLLIN, 0});
        fds.push_back({server, POLLIN, 0});
      }
      if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        // One pair at a time: a new client closes the old pair, so no socket is left open unseen.
        if (client >= 0) ::close(client);
        if (server >= 0) ::close(server);
        client = ::accept(listen_fd_, nullptr, nullptr);
        server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(testdb::MySQLRoot().port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a);
      }
      for (size_t i = 1; i < fds.size(); ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        char buf[16384];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) (void)::write(fds[i].fd == client ? server : client, buf, static_cast<size_t>(n));
      }
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }

  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false}, frozen_{false};
  std::thread thread_;
};

TEST(MySQLPing, AServerThatStopsAnsweringFailsThePingWithinTheDeadline) {
  std::string why;
  if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
  FreezingProxy proxy;
  sql::MySQLParams p = testdb::MySQLRoot();
  p.port = proxy.port();
  sql::OpenOptions one;
  one.max_sessions = 1;
  auto db = sql::DB::OpenMySQL(p, one);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE(sql::pingGormDB(*db));
  proxy.Freeze();
  auto t0 = std::chrono::steady_clock::now();
  auto st = sql::pingGormDB(*db);
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_FALSE(st);
  EXPECT_GE(took, std::chrono::milliseconds(1900));
  EXPECT_LT(took, std::chrono::milliseconds(3000));
  (*db)->Close();
}

// A statement on a server gone silent fails once the time-out has passed, as a lost connection, and the
// next statement runs on a fresh one.
TEST(MySQLStatement, AServerThatStopsAnsweringFailsTheStatementAfterTheTimeOut) {
  std::string why;
  if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable: " << why;
  auto proxy = std::make_unique<FreezingProxy>();
  sql::MySQLParams p = testdb::MySQLRoot();
  p.port = proxy->port();
  p.io_timeout_s = 1;
  sql::OpenOptions one;
  one.max_sessions = 1;
  auto db = sql::DB::OpenMySQL(p, one);
  ASSERT_TRUE(db) << db.error().message();
  ASSERT_TRUE((*db)->Raw("SELECT 1"));
  proxy->Freeze();
  const auto t0 = std::chrono::steady_clock::now();
  auto statement = std::async(std::launch::async, [&] { return (*db)->Raw("SELECT 1"); });
  const bool ended = statement.wait_for(std::chrono::seconds(8)) == std::future_status::ready;
  const auto took = std::chrono::steady_clock::now() - t0;
  if (!ended) proxy.reset();  // closes its sockets, so that the statement returns
  auto rows = statement.get();
  ASSERT_TRUE(ended) << "the statement still waited on the silent server after 8 s";
  ASSERT_FALSE(rows);
  EXPECT_TRUE(sql::IsLostConnection(rows.error())) << rows.error().message();
  EXPECT_GE(took, std::chrono::milliseconds(900));
  proxy->Thaw();
  auto again = (*db)->Raw("SELECT 1");
  EXPECT_TRUE(again) << again.error().message();
  (*db)->Close();
}

}  // namespace

namespace {

// The server dropping every idle pooled session (a restart, a KILL, a proxy cut) costs no statement:
// each is noticed on use, dropped, and the statement runs once on a working session.
class MySQLDroppedSessions : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!testdb::MySQLAvailable(&why)) GTEST_SKIP() << "MySQL test server not reachable on 127.0.0.1:3306: " << why;
    schema_ = testdb::UniqueSchemaName("pool");
    ASSERT_TRUE(testdb::CreateSchema(schema_));
    auto db = sql::DB::OpenMySQL(testdb::MySQLRoot(schema_));
    ASSERT_TRUE(db) << db.error().message();
    db_ = *db;
    ASSERT_TRUE(db_->Exec("CREATE TABLE t (x int)"));
  }
  void TearDown() override {
    if (db_) db_->Close();
    if (!schema_.empty()) testdb::DropSchema(schema_);
  }
  int64_t Rows() {
    auto n = db_->Raw("SELECT COUNT(*) FROM t");
    EXPECT_TRUE(n) << n.error().message();
    return n ? n->rows[0][0].AsInt() : -1;
  }

  std::string schema_;
  sql::DBPtr db_;
};

TEST_F(MySQLDroppedSessions, NextStatementsAndTransactionsSucceed) {
  testdb::FillPool(db_, 4);
  ASSERT_EQ(testdb::KillConnectionsOf(schema_), 4);
  fixtures::LogCapture log;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Rows(), 0) << i;
  EXPECT_EQ(log.Count("was dropped by the server, retrying on another"), 1u)
      << "the first failure has the other idle sessions checked before use";
  ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (1)"));
  EXPECT_EQ(Rows(), 1) << "written once";

  testdb::FillPool(db_, 4);
  ASSERT_EQ(testdb::KillConnectionsOf(schema_), 4);
  EXPECT_TRUE(sql::pingGormDB(db_));
  testdb::FillPool(db_, 4);
  ASSERT_EQ(testdb::KillConnectionsOf(schema_), 4);
  auto tx = db_->Transaction([](sql::Executor& ex) { return InsertX(ex, 2); });
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(Rows(), 2);
}

// A transaction whose connection dies before its commit was rolled back by the server: it runs again from its
// start on a fresh connection, and what it wrote is stored once.
TEST_F(MySQLDroppedSessions, ConnectionKilledInsideATransactionRunsItAgain) {
  fixtures::LogCapture log;
  int runs = 0;
  auto tx = db_->Transaction([&](sql::Executor& ex) -> common::Status {
    ++runs;
    if (auto st = ex.Exec("INSERT INTO t VALUES (1)"); !st) return common::Fail(st.error());
    if (runs == 1) {
      EXPECT_EQ(testdb::KillConnectionsOf(schema_), 1);
    }
    if (auto st = ex.Exec("INSERT INTO t VALUES (2)"); !st) return common::Fail(st.error());
    return common::Ok();
  });
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Rows(), 2);
  EXPECT_EQ(log.Count("writes wait and are retried on a fresh connection"), 1u);
}

// A transaction that swallows its statements' failures is still run again when its connection died under it.
TEST_F(MySQLDroppedSessions, ALostConnectionIsNoticedWhereTheTransactionIgnoredTheFailure) {
  int runs = 0;
  auto tx = db_->Transaction([&](sql::Executor& ex) -> common::Status {
    ++runs;
    if (runs == 1) {
      EXPECT_EQ(testdb::KillConnectionsOf(schema_), 1);
    }
    (void)ex.Exec("INSERT INTO t VALUES (1)");
    return common::Ok();
  });
  ASSERT_TRUE(tx) << tx.error().message();
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(Rows(), 1);
}

// A frame whose connection dies under it, whether it notices or passes over the failure: its batch was rolled back by
// the server and runs again on a fresh connection, and the frame is told stored once its rows are, once.
TEST_F(MySQLDroppedSessions, ConnectionKilledUnderAFrameRunsItsBatchAgain) {
  for (bool passes_over : {false, true}) {
    SCOPED_TRACE(passes_over ? "the frame passes over the failure" : "the frame returns the failure");
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
    int runs = 0;
    auto st = db_->GroupTransaction([&](sql::Executor& ex) -> common::Status {
      ++runs;
      if (auto n = ex.Exec("INSERT INTO t VALUES (1)"); !n) return common::Fail(n.error());
      if (runs == 1) {
        EXPECT_EQ(testdb::KillConnectionsOf(schema_), 1);
      }
      auto n = ex.Exec("INSERT INTO t VALUES (2)");
      if (!n && !passes_over) return common::Fail(n.error());
      return common::Ok();
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Rows(), 2);
  }
}

// A frame whose connection dies before the rows it left for later are written: the batch was rolled back by the
// server and runs again on a fresh connection, and every row of the frame is stored once.
TEST_F(MySQLDroppedSessions, ConnectionKilledBeforeRowsLeftForLaterRunsTheBatchAgain) {
  for (bool statement_first : {true, false}) {
    SCOPED_TRACE(statement_first ? "a statement, then rows left for later" : "rows left for later only");
    ASSERT_TRUE(db_->Exec("DELETE FROM t"));
    int runs = 0;
    auto st = db_->GroupTransaction([&](sql::Executor& ex) -> common::Status {
      ++runs;
      if (statement_first) {
        if (auto n = ex.Exec("INSERT INTO t VALUES (1)"); !n) return common::Fail(n.error());
      }
      if (runs == 1) {
        EXPECT_EQ(testdb::KillConnectionsOf(schema_), 1);
      }
      return ex.WriteLater({"t",
                            [](sql::Executor& e, const std::vector<void*>& rows) -> common::Status {
                              for (void* r : rows) {
                                if (auto n = e.Exec("INSERT INTO t VALUES (?)", {*static_cast<int*>(r)}); !n) {
                                  return common::Fail(n.error());
                                }
                              }
                              return common::Ok();
                            },
                            {std::make_shared<int>(2), std::make_shared<int>(3)}});
    });
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Rows(), statement_first ? 3 : 2);
  }
}

class ScanTest : public testdb::BackendTest {};

// A scan hands over the rows Raw would give, one at a time and in order, and reports a failing statement.
TEST_P(ScanTest, GivesTheRowsRawGivesOneAtATime) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (id bigint, name text, score double)"));
  for (int i = 1; i <= 300; ++i) {
    ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (?, ?, ?)",
                          {i, i % 7 == 0 ? sql::Value() : sql::Value("n" + std::to_string(i)), i / 4.0}));
  }
  const std::string query = "SELECT id, name, score FROM t WHERE id > ? ORDER BY id";
  auto raw = db_->Raw(query, {10});
  ASSERT_TRUE(raw);
  std::vector<std::vector<sql::Value>> scanned;
  ASSERT_TRUE(sql::Scan(*db_, query, {10}, [&](const std::vector<sql::Value>& row) { scanned.push_back(row); }));
  EXPECT_EQ(scanned.size(), 290u);
  EXPECT_EQ(scanned, raw->rows);

  int calls = 0;
  EXPECT_TRUE(sql::Scan(*db_, "SELECT id FROM t WHERE id < 0", {}, [&](const auto&) { ++calls; }));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(sql::Scan(*db_, "SELECT nothing FROM missing", {}, [&](const auto&) { ++calls; }));
}

INSTANTIATE_TEST_SUITE_P(Backends, ScanTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

class LikeTest : public testdb::BackendTest {};

// A contains-filter matches the same rows on both engines: a backslash and the escape character are plain
// characters, % and _ of the text stay wildcards.
TEST_P(LikeTest, BackslashMeansTheSameOnBothEngines) {
  ASSERT_TRUE(db_->Exec("CREATE TABLE t (id bigint, name varchar(64))"));
  const std::vector<std::string> names = {"a\\b", "ab", "a\\%b", "a%b", "a!b", "a!!b", "axb", "a_b"};
  for (size_t i = 0; i < names.size(); ++i) ASSERT_TRUE(db_->Exec("INSERT INTO t VALUES (?, ?)", {i + 1, names[i]}));
  struct Case {
    std::string text;
    std::vector<int64_t> ids;
  };
  const std::vector<Case> cases = {
      {"\\", {1, 3}},   // a backslash is itself, not an escape
      {"a\\b", {1}},    // and never swallows the next character
      {"\\%", {1, 3}},  // % after it is still a wildcard
      {"!", {5, 6}},    // the escape character is itself too
      {"a!b", {5}},
      {"!!", {6}},
      {"a_b", {1, 4, 5, 7, 8}},  // _ stays one character of any kind
      {"%", {1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& tc : cases) {
    auto rows = db_->Raw("SELECT id FROM t WHERE " + sql::Like("name") + " ORDER BY id", {sql::LikeContains(tc.text)});
    ASSERT_TRUE(rows) << tc.text << ": " << rows.error().message();
    std::vector<int64_t> ids;
    for (const auto& r : rows->rows) ids.push_back(r[0].AsInt());
    EXPECT_EQ(ids, tc.ids) << tc.text;
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, LikeTest, ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
