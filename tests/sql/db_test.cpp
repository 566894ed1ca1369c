#include "sql/db.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/db_backends.h"

namespace {
namespace fs = std::filesystem;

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

// A password holding blanks, quotes, ';' and '=' still logs in, and a wrong one is refused.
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

}  // namespace
