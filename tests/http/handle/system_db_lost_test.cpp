#include <gtest/gtest.h>

#include <filesystem>

#include "fixtures/log_capture.h"
#include "http/handle/api_fixture.h"

namespace {
namespace fs = std::filesystem;
using testdb::Backend;

// Signed-in requests after the running service lost its system database under it: a deleted SQLite file is
// refused with a clear answer instead of writes into a file that is gone at the next start; MySQL sessions
// that the server dropped are replaced and every request is answered.
class SystemDBLostTest : public apitest::ApiTest {};

TEST_P(SystemDBLostTest, SignedInRequestsAfterTheDatabaseWentAway) {
  ASSERT_EQ(Call("GET", "/v1/user/info", admin_).status, 200);
  fixtures::LogCapture log;
  if (IsMySQL()) {
    testdb::FillPool(sys_, 4);
    ASSERT_EQ(testdb::KillConnectionsOf(schema_), 4);
    for (int i = 0; i < 5; ++i) {
      auto r = Call("GET", "/v1/user/info", admin_);
      EXPECT_EQ(r.status, 200) << i << ": " << r.body;
    }
    EXPECT_EQ(Envelope(Call("GET", "/v1/setup/database", ""))["data"]["ready"], true);
    return;
  }
  const std::string path = dir_.File("system.db");
  fs::remove(path);
  for (const auto& [method, target] : {std::pair{"GET", "/v1/user/info"}, {"POST", "/v1/admin/users/status"}}) {
    auto r = Call(method, target, admin_, R"({"id":2,"status":0})", "application/json");
    EXPECT_EQ(r.status, 503) << target << ": " << r.body;
    EXPECT_EQ(Envelope(r)["message"], "系统数据库暂时不可用") << target;
  }
  auto setup = Envelope(Call("GET", "/v1/setup/database", ""))["data"];
  EXPECT_EQ(setup["ready"], false);
  EXPECT_EQ(setup["message"], "database file was deleted or replaced while open: " + path);
  EXPECT_EQ(log.Count("[sqlite] database file " + path + " was deleted or replaced while open"), 1u)
      << ::testing::PrintToString(log.Lines());
  EXPECT_EQ(log.Count("err=database file was deleted or replaced while open: " + path), 2u)
      << "each refused request says why in the log";
  EXPECT_FALSE(fs::exists(path)) << "no empty database in its place";
}

INSTANTIATE_TEST_SUITE_P(Backends, SystemDBLostTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
