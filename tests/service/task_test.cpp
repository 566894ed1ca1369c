#include "service/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fixtures/attendance_data.h"
#include "fixtures/db_backends.h"
#include "model/game_records.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;
using testdb::Backend;

class TaskServiceTest : public testdb::BackendTest {
 protected:
  void SetUp() override {
    BackendTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto st = orm::MigrateAll<model::Task, model::Report, model::TeamUser, model::BattleReport>(*db_);
    ASSERT_TRUE(st) << st.error().message();
  }
  void Member(int64_t id, const std::string& name, const std::string& group) {
    fixtures::InsertMember(*db_, id, name, group);
  }
  void Report(const std::string& name, int64_t wid, int64_t time, int64_t garrison = 0, int64_t hero = 1) {
    fixtures::InsertSiegeReport(*db_, ++battle_, {name, wid, time, garrison, hero});
  }
  model::Task Stored(int64_t id) {
    auto t = orm::First<model::Task>(*db_, orm::Query().Eq("id", id));
    EXPECT_TRUE(t) << t.error().message();
    return t ? *t : model::Task{};
  }
  int64_t battle_ = 0;
};

// Leave markings and recounts of one task run side by side; none of the markings may be lost.
TEST_P(TaskServiceTest, ConcurrentRecountsKeepEveryLeaveMark) {
  constexpr int kMembers = 24;
  constexpr int kRecounters = 3;
  for (int i = 1; i <= kMembers; ++i) Member(i, fmt::format("m{}", i), "G");
  for (int i = 1; i <= kMembers; i += 4) Report(fmt::format("m{}", i), 10001, 50);
  auto task = service::CreateTask(*db_, {.name = "t", .pos = 10001, .targets = {"G"}}, 1);
  ASSERT_TRUE(task) << task.error().message();

  std::latch start(kRecounters + 2);
  std::atomic<bool> marking{true};
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto fail = [&](const std::string& what) {
    std::lock_guard lock(failures_mu);
    failures.push_back(what);
  };
  std::vector<std::thread> threads;
  for (int half = 0; half < 2; ++half) {
    threads.emplace_back([&, half] {
      start.arrive_and_wait();
      for (int i = 1 + half; i <= kMembers; i += 2) {
        auto r = service::SetTaskUserLeave(*db_, task->Id, {.user_id = i, .is_leave = true, .reason = "r", .now = 9});
        if (!r) fail("leave " + std::to_string(i) + ": " + r.error().error.message());
      }
    });
  }
  for (int k = 0; k < kRecounters; ++k) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      do {
        auto r = service::RefreshTaskAttendance(*db_, task->Id);
        if (!r) fail("recount: " + r.error().message());
      } while (marking.load());
    });
  }
  threads[0].join();
  threads[1].join();
  marking = false;
  for (size_t i = 2; i < threads.size(); ++i) threads[i].join();
  EXPECT_TRUE(failures.empty()) << failures.front();

  ASSERT_TRUE(service::RefreshTaskAttendance(*db_, task->Id));
  const model::Task final = Stored(task->Id);
  for (const auto& [id, u] : final.UserList) EXPECT_TRUE(u.IsLeave) << "member " << id << " lost its leave mark";
  EXPECT_EQ(final.CompleteUserNum, 6);
  EXPECT_EQ(final.LeaveUserNum, kMembers - 6);
  EXPECT_EQ(final.Status, 1);
}

TEST_P(TaskServiceTest, RowsAndCountsComeFromTheGroupedCount) {
  Member(1, "Ann", "G");
  Member(2, "Bob", "G");
  Report("Ann", 5, 10, 0, 7);
  Report("Ann", 5, 11, 0, 7);
  Report("Ann", 5, 12, 0, 8);
  Report("Ann", 5, 13, 1, 7);
  Report("Bob", 5, 14, 2, 7);  // neither attack nor garrison
  auto task = service::CreateTask(*db_, {.name = "t", .pos = 5, .targets = {"G"}}, 1);
  ASSERT_TRUE(task);
  auto fresh = service::RefreshTaskAttendance(*db_, task->Id);
  ASSERT_TRUE(fresh) << fresh.error().message();
  const auto rows = service::AttendanceRows(*fresh);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Name, "Ann");
  EXPECT_EQ((std::vector<int64_t>{rows[0].AtkNum, rows[0].AtkTeamNum, rows[0].DisNum, rows[0].DisTeamNum}),
            (std::vector<int64_t>{3, 2, 1, 1}));
  EXPECT_EQ((std::vector<int64_t>{rows[1].AtkNum, rows[1].DisNum}), (std::vector<int64_t>{0, 0}));
  EXPECT_EQ(Stored(task->Id).UserList, fresh->UserList);
  EXPECT_EQ(fresh->Status, 0);
}

TEST_P(TaskServiceTest, ALeaveMarkOfAVanishedTaskOrMemberIsRefused) {
  Member(1, "Ann", "G");
  auto task = service::CreateTask(*db_, {.name = "t", .pos = 5, .targets = {"G"}}, 1);
  ASSERT_TRUE(task);
  auto r = service::SetTaskUserLeave(*db_, task->Id + 1, {.user_id = 1, .is_leave = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, service::LeaveFailure::kNoTask);
  r = service::SetTaskUserLeave(*db_, task->Id, {.user_id = 2, .is_leave = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, service::LeaveFailure::kNotMember);
  ASSERT_TRUE(db_->Exec("UPDATE task SET user_list = NULL WHERE id = ?", {task->Id}));
  r = service::SetTaskUserLeave(*db_, task->Id, {.user_id = 1, .is_leave = true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, service::LeaveFailure::kNoMembers);
}

// The list answers every task without its member list and never reads that column: it lists the same tasks
// once the column is gone from the table, where reading a whole task fails.
TEST_P(TaskServiceTest, TheTaskListNeverReadsMemberLists) {
  Member(1, "Ann", "G");
  Member(2, "Bob", "H");
  auto first = service::CreateTask(*db_, {.name = "one", .time = 10, .end_time = 20, .pos = 5, .targets = {"G"}}, 100);
  auto second = service::CreateTask(*db_, {.name = "two", .pos = 6, .targets = {"G", "H"}}, 200);
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(db_->Exec("ALTER TABLE `task` DROP COLUMN `user_list`"));
  EXPECT_FALSE(orm::First<model::Task>(*db_, orm::Query().Eq("id", first->Id)));

  const auto list = service::ListTasks(*db_);
  ASSERT_EQ(list.size(), 2u);
  for (auto [got, want] : {std::pair{list[0], *second}, std::pair{list[1], *first}}) {
    SCOPED_TRACE(want.Name);
    EXPECT_TRUE(got.UserList.empty());
    want.UserList.clear();
    EXPECT_EQ(orm::ToJSON(got), orm::ToJSON(want));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskServiceTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
