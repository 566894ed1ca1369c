// Main books of one alliance from several clients, bound through the real registry and pool on both engines:
// the game database is migrated once, and no later binding drops or rebuilds a table the first one made.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "appcore/wiring.h"
#include "capture/main_book.h"
#include "database/game_db.h"
#include "fixtures/log.h"
#include "fixtures/log_capture.h"
#include "fixtures/system_db_env.h"
#include "global/global.h"

namespace {
using nlohmann::json;
using testdb::Backend;

class BindingMigratesOnce : public testdb::SystemDBTest {
 protected:
  void SetUp() override {
    fixtures::InitTestLog();
    SystemDBTest::SetUp();
  }
};

TEST_P(BindingMigratesOnce, OverSeveralClients) {
  // A name of Chinese letters: on MySQL its physical name differs from the logical one.
  const std::string alliance = U("红日同盟");
  const std::string book = json::array({0, {{"server", json::array({"1001", "S3"})},
                                            {"role_name", "Li Lei"},
                                            {"union_name", alliance}}})
                               .dump();
  const std::string name = alliance + "_1001_S3";
  fixtures::LogCapture log;
  capture::MainBookBinder binder(appcore::DefaultBindingBackend());
  for (const char* client : {"10.9.0.2:50000", "10.9.0.3:50000", "10.9.0.4:50001", "10.9.0.2:50002"}) {
    binder.bindGameDatabaseFromMainBook(book, "10.9.0.1:8001", client, "eth0");
    ASSERT_TRUE(log.Count("game database connected: " + name + ", device IP: ") > 0) << client;
    // Writers between the bindings, as the decoding workers are.
    auto db = database::GetGameDB(name);
    ASSERT_TRUE(db) << db.error().message();
  }
  EXPECT_EQ(global::GetUserDBName("10.9.0.4"), name);
  EXPECT_EQ(log.Count("[schema] game database migrated db="), 1u);
  EXPECT_EQ(log.Count("[personal-lb]"), 0u) << "a later binding migrated again and dropped the empty table";
  EXPECT_EQ(log.Count("[schema] stamped exclusive game database"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Backends, BindingMigratesOnce, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
