// Error replies that carry a failure's text stay small and never echo the values a refused statement was given.
#include <gtest/gtest.h>

#include "http/handle/game_api_fixture.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace {

using testdb::Backend;

class ErrorReplyTest : public apitest::GameApiTest {};

// A second report of the day is refused by the store; the member named in its content is 1 MB long.
TEST_P(ErrorReplyTest, RefusedInsertAnswersABoundedMessage) {
  model::TeamUser u;
  u.Id = 7;
  u.Name = std::string(1 << 20, 'n');
  u.Group = "一组";
  ASSERT_TRUE(sql::orm::Insert(*game_, u));
  ASSERT_EQ(Call("POST", "/v1/daily-report/generate", admin_db_).status, 200);

  const auto again = Call("POST", "/v1/daily-report/generate", admin_db_);
  EXPECT_EQ(again.status, 500);
  EXPECT_LT(again.body.size(), 8u << 10);
  EXPECT_EQ(again.body.find("nnnnnnnn"), std::string::npos) << again.body.substr(0, 300);
  const auto env = Envelope(again);
  EXPECT_EQ(env["code"], 500);
  EXPECT_TRUE(env["message"].get<std::string>().starts_with("创建报告失败: ")) << again.body.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(Backends, ErrorReplyTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
