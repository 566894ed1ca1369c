#include "appcore/bootstrap.h"

#include <gtest/gtest.h>

#include "common/timeutil.h"
#include "database/game_db.h"
#include "sql/orm/orm.h"
#include "database/registry.h"
#include "fixtures/log.h"
#include "fixtures/system_db_env.h"
#include "model/task_records.h"

namespace {
namespace orm = sql::orm;
using testdb::Backend;

class TaskCreatedAtTest : public testdb::SystemDBTest {
 protected:
  void SetUp() override {
    fixtures::InitTestLog();
    SystemDBTest::SetUp();
  }
};

TEST_P(TaskCreatedAtTest, FillsMissingCreationTimes) {
  auto rec = database::CreateGameDatabase(U("Tasks"), "", "", "", "", "", 0);
  ASSERT_TRUE(rec) << rec.error().message();
  auto hidden = database::CreateGameDatabase(U("HiddenTasks"), "", "", "", "", "", 0);
  ASSERT_TRUE(hidden);
  ASSERT_TRUE(orm::Update<model::GameDatabase>(*sys_, orm::Query().Eq("id", hidden->ID), {{"status", 0}}));
  auto db = database::GetGameDB(rec->Name);
  ASSERT_TRUE(db);
  std::vector<model::Task> tasks(4);
  tasks[0].Name = "timed";
  tasks[0].Time = 1700000000;
  tasks[1].Name = "untimed";
  tasks[2].Name = "negative";
  tasks[2].Time = -5;
  tasks[3].Name = "done";
  tasks[3].Time = 1600000000;
  tasks[3].CreatedAt = 1650000000;
  for (auto& t : tasks) ASSERT_TRUE(orm::Insert(**db, t));
  // Insert fills an empty creation time; clear it again the way old data has it.
  ASSERT_TRUE((*db)->Exec("UPDATE task SET created_at = 0 WHERE name <> 'done'"));

  service::RuntimeBuffer().Clear();
  int64_t before = common::NowUnix();
  appcore::InitTaskCreatedAt();
  auto after = orm::Find<model::Task>(**db, orm::Query().Order("`id`"));
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 4u);
  EXPECT_EQ((*after)[0].CreatedAt, 1700000000);
  EXPECT_GE((*after)[1].CreatedAt, before);
  EXPECT_EQ((*after)[2].CreatedAt, (*after)[1].CreatedAt);
  EXPECT_EQ((*after)[3].CreatedAt, 1650000000);
  EXPECT_TRUE(fixtures::LogHas("[Migration] 开始为现有任务初始化创建时间..."));
  EXPECT_TRUE(fixtures::LogHas("[Migration] 数据库 " + rec->Name + " 更新了 3 个任务的创建时间"));
  EXPECT_TRUE(fixtures::LogHas("[Migration] 完成 - 共更新 3 个任务的创建时间"));
}

TEST_P(TaskCreatedAtTest, NoDatabasesLogsTotalZero) {
  service::RuntimeBuffer().Clear();
  appcore::InitTaskCreatedAt();
  EXPECT_TRUE(fixtures::LogHas("[Migration] 完成 - 共更新 0 个任务的创建时间"));
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskCreatedAtTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
