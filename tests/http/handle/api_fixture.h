#pragma once
// The real router over loopback in front of a real system database of either engine, with signed-in users.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "sql/orm/orm.h"
#include "fixtures/http_client.h"
#include "fixtures/system_db_env.h"
#include "http/middleware/auth.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/server.h"
#include "model/game_database.h"
#include "model/system_records.h"

namespace apitest {

class ApiTest : public testdb::SystemDBTest {
 protected:
  static void SetUpTestSuite() {
    testhttp::EnsureRuntimeLog();
    engine_ = new std::shared_ptr<http::Engine>(http::NewRouter());
    server_ = new testhttp::ServerFixture(*engine_);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
    delete engine_;
    engine_ = nullptr;
  }
  void SetUp() override {
    SystemDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    http::middleware::InstallDatabaseAccessBackend();
    admin_ = Login(1, "admin");
    user_ = Login(2, "user");
    other_ = Login(3, "user");
  }
  void TearDown() override {
    for (const auto& sid : sessions_) http::middleware::DeleteSession(sid);
    http::middleware::SetAccessBackend(nullptr);
    SystemDBTest::TearDown();
  }

  // A user row and a session for it; extra session values as given.
  std::string Login(uint64_t id, const std::string& role, http::middleware::SessionValues extra = {}) {
    model::User u;
    u.ID = id;
    u.Username = "user" + std::to_string(id);
    u.Role = role;
    u.Status = 1;
    if (!sql::orm::First<model::User>(*sys_, sql::orm::Query().Eq("id", id))) {
      auto st = sql::orm::Insert(*sys_, u);
      EXPECT_TRUE(st) << st.error().message();
    }
    std::string sid = http::middleware::generateSessionID();
    extra[http::middleware::kSessionUserID] = id;
    http::middleware::SetSession(sid, extra);
    sessions_.push_back(sid);
    return sid;
  }

  // A registry record without a physical database (listings never open one).
  model::GameDatabase Record(const std::string& name, const std::string& server = "", const std::string& season = "",
                             uint64_t owner = 0) {
    model::GameDatabase r;
    r.Name = name;
    r.DisplayName = name;
    r.DBName = U("none_") + std::to_string(++records_);
    r.Server = server;
    r.Season = season;
    r.OwnerID = owner;
    r.CreatedAt = r.UpdatedAt = 1700000000;
    auto st = sql::orm::Insert(*sys_, r);
    EXPECT_TRUE(st) << st.error().message();
    return r;
  }

  static testhttp::Reply Call(const std::string& method, const std::string& target, const std::string& sid,
                              const std::string& body = "", const std::string& content_type = "") {
    testhttp::Headers h;
    if (!sid.empty()) h.push_back({"X-Session-ID", sid});
    return testhttp::Fetch(server_->port(), method, target, h, body, content_type);
  }
  static nlohmann::ordered_json Envelope(const testhttp::Reply& r) {
    auto j = nlohmann::ordered_json::parse(r.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.body;
    return j;
  }
  int64_t RecordCount() { return *sql::orm::Count<model::GameDatabase>(*sys_); }

  static std::shared_ptr<http::Engine>* engine_;
  static testhttp::ServerFixture* server_;
  std::string admin_, user_, other_;
  std::vector<std::string> sessions_;
  int records_ = 0;
};

inline std::shared_ptr<http::Engine>* ApiTest::engine_ = nullptr;
inline testhttp::ServerFixture* ApiTest::server_ = nullptr;

}  // namespace apitest
