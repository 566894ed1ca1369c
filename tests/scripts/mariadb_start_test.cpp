// The private test server's start script, run for real on ports of this test's own.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "fixtures/db_backends.h"
#include "fixtures/run_command.h"
#include "fixtures/temp_dir.h"

namespace {

// A port taken after the script found it free (here: bound but not listening, so the check's connection is
// refused) moves the server to the next port, which the script prints.
TEST(MariaDBStart, APortTakenBeforeTheServerBindsItMovesToTheNext) {
  if (fixtures::RunCommand("PATH=\"$PATH:/usr/sbin\" command -v mariadbd >/dev/null").status != 0) {
    GTEST_SKIP() << "mariadbd is not installed";
  }
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const int port = ntohs(a.sin_port);

  fixtures::TempDir dir;
  const std::string folder = fixtures::ShellQuote(dir.Join("mariadb"));
  const auto started = fixtures::RunCommand(std::string(SOURCE_ROOT) + "/scripts/mariadb-start " + folder + " " +
                                            std::to_string(port) + " 2>&1");
  ::close(taken);
  const std::string printed = fixtures::LastLine(started.output);
  EXPECT_EQ(started.status, 0) << started.output;
  EXPECT_NE(printed, std::to_string(port)) << started.output;
  if (started.status == 0) {
    sql::MySQLParams p = testdb::MySQLRoot();
    p.port = std::stoi(printed);
    auto db = sql::DB::OpenMySQL(p);
    EXPECT_TRUE(db) << db.error().message();
    if (db) (*db)->Close();
  }
  (void)fixtures::RunCommand(std::string(SOURCE_ROOT) + "/scripts/mariadb-stop " + folder + " 2>&1");
}

}  // namespace
