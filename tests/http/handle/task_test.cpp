#include "service/task.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/game_db.h"
#include "database/registry.h"
#include "fixtures/attendance_data.h"
#include "http/handle/api_fixture.h"
#include "http/response.h"
#include "model/city_xian.h"
#include "model/game_records.h"
#include "model/task_records.h"

namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;
using testdb::Backend;

constexpr const char* kForm = "application/x-www-form-urlencoded";

class TaskApiTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto rec = database::CreateGameDatabase(U("tasks"), "", "", "", "", "", 1);
    ASSERT_TRUE(rec) << rec.error().message();
    db_id_ = rec->ID;
    auto db = database::GetGameDB(rec->Name);
    ASSERT_TRUE(db) << db.error().message();
    game_ = *db;
    admin_db_ = Login(1, "admin", {{http::middleware::kSessionDatabaseID, rec->ID}});
    user_db_ = Login(2, "user", {{http::middleware::kSessionDatabaseID, rec->ID}});
    Member(1, "Ann", "A");
    Member(2, "Bob", "A");
    Member(3, "Cy", "B");
    Member(4, "Dee", "C");
  }
  void Member(int64_t id, const std::string& name, const std::string& group) {
    fixtures::InsertMember(*game_, id, name, group);
  }
  void Report(const std::string& name, int64_t wid, int64_t time, int64_t garrison = 0, int64_t hero = 1) {
    fixtures::InsertSiegeReport(*game_, ++battle_, {name, wid, time, garrison, hero});
  }
  testhttp::Reply Post(const std::string& path, const std::string& body, const std::string& sid = "") {
    return Call("POST", path, sid.empty() ? admin_db_ : sid, body, kForm);
  }
  ordered_json Get(const std::string& path, const std::string& sid, int want = 200) {
    auto r = Call("GET", path, sid);
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return Envelope(r);
  }
  // A task made through the API; its id.
  int64_t Create(const std::string& body) {
    auto r = Post("/v1/createTask", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return Envelope(r)["data"]["id"].get<int64_t>();
  }
  model::Task Stored(int64_t id) {
    auto t = orm::First<model::Task>(*game_, orm::Query().Eq("id", id));
    EXPECT_TRUE(t);
    return t ? *t : model::Task{};
  }
  int64_t Count(const std::string& table) {
    auto rows = game_->Raw("SELECT COUNT(*) FROM " + table);
    EXPECT_TRUE(rows);
    return rows ? rows->rows[0][0].AsInt() : -1;
  }
  std::string Tid(int64_t id) const { return std::to_string(id); }
  std::string Share(const std::string& path) const { return path + "?db_id=" + std::to_string(db_id_); }

  sql::DBPtr game_;
  uint64_t db_id_ = 0;
  std::string admin_db_, user_db_;
  int64_t battle_ = 0;
};

TEST_P(TaskApiTest, CreateTaskRefusalsWriteNothing) {
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"taskname=t&targetgroup=A&taskpos=1", 400, "任务坐标格式错误"},
      {"taskname=t&targetgroup=A&taskpos=1&taskpos=2&taskpos=3", 400, "任务坐标格式错误"},
      {"taskname=t&targetgroup=A&taskpos=1.5&taskpos=2", 400, "任务坐标格式错误"},
      {"taskname=t&targetgroup=A&taskpos=1&taskpos=-2", 400, "任务坐标格式错误"},
      {"targetgroup=A&taskpos=1&taskpos=2&tasktime=-5", 400, "任务开始时间格式错误"},
      {"targetgroup=A&taskpos=1&taskpos=2&tasktime=abc", 400, "任务开始时间格式错误"},
      {"targetgroup=A&taskpos=1&taskpos=2&taskendtime=1e30", 400, "任务结束时间格式错误"},
      {"targetgroup=A&taskpos=1&taskpos=2&tasktime=100&taskendtime=99", 400, "结束时间不能早于开始时间"},
      {"targetgroup=Z&taskpos=1&taskpos=2", 400, "创建出错:目标人数为0"},
      {"taskpos=1&taskpos=2", 400, "创建出错:目标人数为0"},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/createTask", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(Envelope(r)["message"], c.message) << c.body;
  }
  EXPECT_EQ(Post("/v1/createTask", "targetgroup=A&taskpos=1&taskpos=2", user_db_).status, 403);
  EXPECT_EQ(Count("task"), 0);
}

TEST_P(TaskApiTest, CreateTaskFreezesTheMembersOfItsGroups) {
  struct Case {
    std::string body;
    int64_t pos, time, end_time;
  };
  const std::vector<Case> cases = {
      {"taskpos=0&taskpos=45", 45, 0, 0},
      {"taskpos=123&taskpos=45&tasktime=170.9", 1230045, 170, 0},
      {"taskpos=1&taskpos=1&tasktime=%20&taskendtime=99", 10001, 0, 99},
      {"taskpos=1&taskpos=1&tasktime=100&taskendtime=100", 10001, 100, 100},
      {"taskpos=1&taskpos=1&tasktime=0&taskendtime=", 10001, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = Post("/v1/createTask", "taskname=%20T%20&targetgroup=A&targetgroup=C&targetgroup=&" + c.body);
    ASSERT_EQ(r.status, 200) << c.body << " " << r.body;
    auto reply = Envelope(r);
    EXPECT_EQ(reply["message"], "创建成功");
    EXPECT_EQ(reply["data"]["rows"], 1);
    const model::Task t = Stored(reply["data"]["id"].get<int64_t>());
    EXPECT_EQ((std::vector<int64_t>{t.Pos, t.Time, t.EndTime}), (std::vector<int64_t>{c.pos, c.time, c.end_time}))
        << c.body;
    EXPECT_EQ(t.Name, " T ");
    EXPECT_EQ(t.Target, (std::vector<std::string>{"A", "C", ""}));
    EXPECT_EQ(t.TargetUserNum, 3);
    ASSERT_EQ(t.UserList.size(), 3u);
    EXPECT_EQ(t.UserList.at(4).Name, "Dee");
    EXPECT_EQ(t.UserList.at(4).Group, "C");
    EXPECT_GT(t.CreatedAt, 0);
  }

  // The member list is a copy: a later member of the group is not in it.
  Member(5, "Eve", "A");
  EXPECT_EQ(Stored(1).UserList.size(), 3u);

  const std::string multipart =
      "--B\r\nContent-Disposition: form-data; name=\"taskname\"\r\n\r\nM\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"targetgroup\"\r\n\r\nB\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"taskpos\"\r\n\r\n7\r\n"
      "--B\r\nContent-Disposition: form-data; name=\"taskpos\"\r\n\r\n8\r\n--B--\r\n";
  auto r = Call("POST", "/v1/createTask", admin_db_, multipart, "multipart/form-data; boundary=B");
  ASSERT_EQ(r.status, 200) << r.body;
  const model::Task m = Stored(Envelope(r)["data"]["id"].get<int64_t>());
  EXPECT_EQ(m.Name, "M");
  EXPECT_EQ(m.Pos, 70008);
  EXPECT_EQ(m.TargetUserNum, 1);
}

TEST_P(TaskApiTest, TaskViewsListShowAndPlace) {
  const model::CityXian& city = model::CityXians().front();
  ASSERT_GT(city.Pos, 0);
  const int64_t placed = Create("taskname=a&targetgroup=A&taskpos=" + std::to_string(city.Pos / model::kPosScale) +
                                "&taskpos=" + std::to_string(city.Pos % model::kPosScale));
  const int64_t nowhere = Create("taskname=b&targetgroup=B&taskpos=0&taskpos=1");

  auto list = Get("/v1/getTaskList", user_db_)["data"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["id"], nowhere);
  EXPECT_EQ(list[1]["id"], placed);
  for (const auto& t : list) EXPECT_FALSE(t.contains("user_list")) << t.dump();
  EXPECT_FALSE(list[0].contains("city_id"));
  EXPECT_FALSE(list[0].contains("city_label"));
  EXPECT_EQ(list[1]["city_label"], model::CityLabel(city));
  EXPECT_EQ(list[1]["city_id"], city.ID);

  auto one = Get("/v1/getTask/" + Tid(placed), user_db_)["data"];
  EXPECT_EQ(one["name"], "a");
  EXPECT_EQ(one["city_name"], city.Name);
  ASSERT_TRUE(one["user_list"].is_object());
  EXPECT_EQ(one["user_list"]["1"]["name"], "Ann");
  EXPECT_EQ(one["user_list"]["2"]["is_leave"], false);

  EXPECT_EQ(Get("/v1/getTask/abc", user_db_, 400)["message"], "任务ID错误");
  EXPECT_EQ(Get("/v1/getTask/999", user_db_, 404)["message"], "任务不存在");
  EXPECT_EQ(Get("/v1/getReportNumByTaskId/999", user_db_, 404)["message"], "任务不存在");
}

// Both task-list routes answer from the task rows without their member lists: they list the same tasks once
// the column is gone, where showing one task fails.
TEST_P(TaskApiTest, TaskListRoutesNeverReadMemberLists) {
  // A MySQL game database is migrated again when the request binds it, which brings the column back.
  if (IsMySQL()) GTEST_SKIP() << "a dropped column does not stay dropped on MySQL";
  const int64_t first = Create("taskname=one&targetgroup=A&taskpos=1&taskpos=2&tasktime=100");
  const int64_t second = Create("taskname=two&targetgroup=A&targetgroup=B&taskpos=3&taskpos=4");
  const auto before = Get("/v1/getTaskList", user_db_)["data"];
  ASSERT_EQ(before.size(), 2u);
  ASSERT_TRUE(game_->Exec("ALTER TABLE `task` DROP COLUMN `user_list`"));
  EXPECT_EQ(Get("/v1/getTask/" + Tid(first), user_db_, 404)["message"], "任务不存在");

  struct Case {
    std::string path, sid;
  };
  for (const auto& tc : {Case{"/v1/getTaskList", user_db_}, Case{Share("/v1/share/taskList"), ""}}) {
    SCOPED_TRACE(tc.path);
    const auto list = Get(tc.path, tc.sid)["data"];
    EXPECT_EQ(list, before);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0]["id"], second);
    EXPECT_EQ(list[0]["target_user_num"], 3);
    EXPECT_EQ(list[1]["time"], 100);
  }
  // Nor the routes of one task that show no member.
  EXPECT_EQ(Get("/v1/getReportNumByTaskId/" + Tid(first), user_db_)["data"]["count"], 0);
  EXPECT_EQ(Get("/v1/deleteTaskReport/" + Tid(first), admin_db_)["data"], 0);
  EXPECT_EQ(Get("/v1/deleteTask/" + Tid(second), admin_db_)["data"], 1);
}

// A report page too large to go out whole streams; asked with HEAD it ends at its head, so the next reply on the
// connection comes right after it.
TEST_P(TaskApiTest, AStreamedReportPageAskedWithHeadIsOnlyItsHead) {
  const int64_t id = Create("targetgroup=A&taskpos=1&taskpos=2");
  for (int i = 0; i < 200; ++i) Report("成员" + std::to_string(i) + std::string(300, 'x'), 10002, 1000 + i);
  const std::string page = "/v1/getTaskReportList/" + Tid(id) + "?page_size=200";
  const auto whole = Call("GET", page, user_db_);
  ASSERT_EQ(whole.status, 200);
  ASSERT_EQ(whole.Header("Transfer-Encoding"), "chunked") << "the page must be large enough to stream";
  const std::string got = testhttp::RawExchange(
      server_->port(), "HEAD " + page + " HTTP/1.1\r\nHost: t\r\nX-Session-ID: " + user_db_ +
                           "\r\n\r\nGET /v1/getReportNumByTaskId/" + Tid(id) +
                           " HTTP/1.1\r\nHost: t\r\nX-Session-ID: " + user_db_ + "\r\nConnection: close\r\n\r\n");
  ASSERT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got.substr(0, 300);
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos);
  EXPECT_EQ(got.compare(head_end + 4, 12, "HTTP/1.1 200"), 0) << got.substr(head_end, 300);
  EXPECT_NE(got.find(R"({"code":200,"message":"ok","data":{"count":200}})"), std::string::npos) << got.substr(head_end);
}

// The page's head carries the task's member list written as text: the bytes are those of the envelope written whole,
// whether the page goes out whole or streamed, and the list is the stored one.
TEST_P(TaskApiTest, ReportPageIsTheEnvelopeWrittenWhole) {
  Member(5, "引号\"<&>", "A");
  const int64_t id = Create("targetgroup=A&taskpos=1&taskpos=2");
  for (int i = 0; i < 200; ++i) Report("成员" + std::to_string(i) + std::string(300, 'x'), 10002, 1000 + i);
  for (const auto& [size, streamed] : std::vector<std::pair<std::string, bool>>{{"2", false}, {"200", true}}) {
    SCOPED_TRACE(size);
    for (const std::string& session : {user_db_, admin_db_}) {
      const auto r = Call("GET", "/v1/getTaskReportList/" + Tid(id) + "?page_size=" + size, session);
      ASSERT_EQ(r.status, 200);
      EXPECT_EQ(r.Header("Transfer-Encoding") == "chunked", streamed);
      const auto parsed = ordered_json::parse(r.body);
      EXPECT_TRUE(r.body == http::EnvelopeJSON(200, "ok", parsed["data"])) << r.body.substr(0, 300);
      std::vector<std::string> keys;
      for (const auto& [k, v] : parsed["data"].items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"list", "total", "page", "page_size", "task_name", "task_pos",
                                                "city_label", "total_users", "attended_users", "not_attended_users",
                                                "leave_users", "user_list"}));
      EXPECT_EQ(parsed["data"]["user_list"], model::UserListJSON(Stored(id).UserList));
      EXPECT_EQ(parsed["data"]["user_list"].size(), Stored(id).UserList.size());
    }
  }
}

TEST_P(TaskApiTest, ReportCountAndPageFollowTheWindow) {
  const int64_t id = Create("targetgroup=A&taskpos=1&taskpos=2&tasktime=100&taskendtime=200");
  Report("Ann", 10002, 99);
  Report("Ann", 10002, 100);
  Report("Bob", 10002, 150);
  Report("Xan", 10002, 200);
  Report("Ann", 10002, 201);
  Report("Ann", 10003, 150);
  EXPECT_EQ(Get("/v1/getReportNumByTaskId/" + Tid(id), user_db_)["data"], (ordered_json{{"count", 3}}));

  auto page = Get("/v1/getTaskReportList/" + Tid(id) + "?page_size=2&page=-1", user_db_)["data"];
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["page"], 1);
  EXPECT_EQ(page["page_size"], 2);
  ASSERT_EQ(page["list"].size(), 2u);
  EXPECT_EQ(page["list"][0]["time"], 200);
  EXPECT_EQ(page["list"][1]["time"], 150);

  // The name filter is a LIKE pattern: the user's own '_' matches any character.
  page = Get("/v1/getTaskReportList/" + Tid(id) + "?attack_name=%20A_n%20", user_db_)["data"];
  EXPECT_EQ(page["total"], 1);
  EXPECT_EQ(page["list"][0]["attack_name"], "Ann");
  page = Get("/v1/getTaskReportList/" + Tid(id) + "?attack_name=nobody", user_db_)["data"];
  EXPECT_EQ(page["list"], ordered_json::array());
  for (const auto& [size, want] :
       std::vector<std::pair<std::string, int64_t>>{{"500", 500}, {"501", 100}, {"0", 100}}) {
    EXPECT_EQ(Get("/v1/getTaskReportList/" + Tid(id) + "?page_size=" + size, user_db_)["data"]["page_size"], want);
  }
}

TEST_P(TaskApiTest, AttendanceArithmetic) {
  Member(5, "ann", "A");
  const int64_t id = Create("targetgroup=A&targetgroup=B&taskpos=1&taskpos=2&tasktime=100&taskendtime=200");
  Report("Ann", 10002, 100, 0, 7);  // the start bound counts
  Report("Ann", 10002, 200, 0, 7);  // so does the end bound: same hero, one team
  Report("Ann", 10002, 150, 1, 9);
  // Two more attacks by another team and two more garrisons by the same one: the four counts all differ.
  Report("Ann", 10002, 160, 0, 5);
  Report("Ann", 10002, 170, 0, 5);
  Report("Ann", 10002, 160, 1, 9);
  Report("Ann", 10002, 170, 1, 9);
  Report("Ann", 10002, 201, 1, 8);   // a second after the end
  Report("Ann ", 10002, 150, 0, 3);  // names compare exactly, trailing blank and case included
  Report("Bob", 10002, 99, 0, 1);
  Report("Bob", 10003, 150, 0, 1);  // another position
  Report("Cy", 10002, 150, 2, 1);   // neither attack nor garrison
  ASSERT_EQ(Post("/v1/task/" + Tid(id) + "/leave", "user_id=2").status, 200);
  ASSERT_EQ(Post("/v1/task/" + Tid(id) + "/leave", "user_id=1").status, 200);

  auto data = Get("/v1/getTaskReportList/" + Tid(id), admin_db_)["data"];
  const auto& ann = data["user_list"]["1"];
  EXPECT_EQ((std::vector<int64_t>{ann["atk_num"], ann["atk_team_num"], ann["dis_num"], ann["dis_team_num"]}),
            (std::vector<int64_t>{4, 2, 3, 1}));
  for (const char* other : {"2", "3", "5"}) {
    EXPECT_EQ(data["user_list"][other]["atk_num"], 0) << other;
    EXPECT_EQ(data["user_list"][other]["dis_num"], 0) << other;
  }
  // Ann attended although on leave; Bob is on leave; Cy and ann did not come.
  EXPECT_EQ(data["total_users"], 4);
  EXPECT_EQ(data["attended_users"], 1);
  EXPECT_EQ(data["leave_users"], 1);
  EXPECT_EQ(data["not_attended_users"], 2);
  EXPECT_EQ(data["task_pos"], 10002);
  EXPECT_EQ(data["city_label"], "");
  EXPECT_EQ(Stored(id).Status, 0);

  ASSERT_EQ(Post("/v1/task/" + Tid(id) + "/leave", "user_id=3").status, 200);
  ASSERT_EQ(Post("/v1/task/" + Tid(id) + "/leave", "user_id=5").status, 200);
  EXPECT_EQ(Stored(id).Status, 0) << "a leave marking does not recount the status";
  data = Get("/v1/getTaskReportList/" + Tid(id), admin_db_)["data"];
  EXPECT_EQ(data["not_attended_users"], 0);
  EXPECT_EQ(Stored(id).Status, 1);

  // With an open end every later report counts.
  const int64_t open = Create("targetgroup=B&taskpos=1&taskpos=2&tasktime=100");
  Report("Cy", 10002, 4000000000, 1, 1);
  data = Get("/v1/statisticsReport/" + Tid(open) + "?refresh=1", admin_db_)["data"];
  EXPECT_EQ(data["complete_user_num"], 1);
  EXPECT_EQ(data["status"], 1);
}

TEST_P(TaskApiTest, LeaveValuesAndRefusals) {
  const int64_t id = Create("targetgroup=A&taskpos=1&taskpos=2");
  const std::string path = "/v1/task/" + Tid(id) + "/leave";
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"0", false}, {"no", false}, {"off", false}, {"FALSE", false},    {"Off", false},
      {"2", true},  {"yes", true}, {"", true},     {std::nullopt, true}};
  for (const auto& [value, want] : cases) {
    const std::string body = "user_id=2&reason=%20sick%20" + (value ? "&is_leave=" + *value : std::string());
    auto r = Post(path, body);
    ASSERT_EQ(r.status, 200) << body << " " << r.body;
    auto reply = Envelope(r);
    EXPECT_EQ(reply["message"], "保存成功");
    EXPECT_EQ(reply["data"],
              (ordered_json{{"task_id", id}, {"user_id", 2}, {"is_leave", want}, {"leave_user_num", want ? 1 : 0}}))
        << body;
    const model::TaskUserList bob = Stored(id).UserList.at(2);
    EXPECT_EQ(bob.IsLeave, want) << body;
    EXPECT_EQ(bob.LeaveReason, want ? "sick" : "") << body;
    EXPECT_EQ(bob.LeaveTime > 0, want) << body;
  }
  // The query gives what the form leaves empty.
  ASSERT_EQ(Post(path + "?user_id=1&reason=%20away", "is_leave=1").status, 200);
  EXPECT_EQ(Stored(id).UserList.at(1).LeaveReason, "away");
  // A reason is bounded in characters, as a ledger reason is, on both engines; one sent with the mark taken off is
  // dropped, not judged.
  auto chars = [](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += "假";
    return out;
  };
  ASSERT_EQ(Post(path, "user_id=1&reason=" + chars(255)).status, 200);
  EXPECT_EQ(Stored(id).UserList.at(1).LeaveReason, chars(255));
  ASSERT_EQ(Post(path, "user_id=2&is_leave=0&reason=" + chars(256)).status, 200);

  struct Refusal {
    std::string path, body;
    int status;
    std::string message;
  };
  const std::vector<Refusal> refusals = {
      {"/v1/task/abc/leave", "user_id=1", 400, "任务ID错误"},
      {"/v1/task/999/leave", "user_id=0", 400, "成员ID错误"},
      {"/v1/task/999/leave", "user_id=-1", 400, "成员ID错误"},
      {path, "user_id=x", 400, "成员ID错误"},
      {"/v1/task/999/leave", "user_id=1", 404, "任务不存在"},
      {path, "user_id=3", 404, "成员不在该任务中"},
      {path, "user_id=1&reason=" + chars(256), 400, "请假原因过长，最多 255 个字符"},
  };
  for (const auto& f : refusals) {
    auto r = Post(f.path, f.body);
    EXPECT_EQ(r.status, f.status) << f.path << " " << f.body;
    EXPECT_EQ(Envelope(r)["message"], f.message) << f.path << " " << f.body;
  }
  EXPECT_EQ(Stored(id).UserList.at(1).LeaveReason, chars(255));
  EXPECT_EQ(Post(path, "user_id=1", user_db_).status, 403);
  ASSERT_TRUE(game_->Exec("UPDATE task SET user_list = NULL WHERE id = ?", {id}));
  EXPECT_EQ(Envelope(Post(path, "user_id=1"))["message"], "任务成员不存在");
}

TEST_P(TaskApiTest, OnlyAdministratorsRecount) {
  const int64_t id = Create("targetgroup=A&taskpos=1&taskpos=2");
  Report("Ann", 10002, 5);
  const std::string tid = Tid(id);
  EXPECT_EQ(Get("/v1/getTask/" + tid + "?refresh=1", user_db_, 403)["message"], "普通用户仅可查看任务");
  EXPECT_EQ(Get("/v1/statisticsReport/" + tid + "?refresh=1", user_db_, 403)["message"], "普通用户仅可查看统计");
  EXPECT_EQ(Get(Share("/v1/share/task/" + tid) + "&refresh=1", "", 403)["message"], "普通用户仅可查看任务");
  EXPECT_EQ(Get("/v1/getTaskReportList/" + tid, user_db_)["data"]["attended_users"], 0);
  EXPECT_EQ(Get(Share("/v1/share/taskReportList/" + tid), "")["data"]["attended_users"], 0);
  EXPECT_EQ(Get("/v1/getTask/" + tid + "?refresh=true", admin_db_)["data"]["complete_user_num"], 0);
  EXPECT_EQ(Stored(id).CompleteUserNum, 0);

  EXPECT_EQ(Get("/v1/getTask/" + tid + "?refresh=1", admin_db_)["data"]["complete_user_num"], 1);
  EXPECT_EQ(Stored(id).UserList.at(1).AtkNum, 1);
  // What was counted stays stored for everyone after.
  EXPECT_EQ(Get("/v1/statisticsReport/" + tid, user_db_)["data"]["user_list"]["1"]["atk_num"], 1);
}

// A task deleted while an administrator's listing recounts it is answered as a task that is not there.
TEST_P(TaskApiTest, ATaskDeletedDuringItsListingIsNotFound) {
  auto gone = service::RefreshTaskAttendance(*game_, 987654);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(common::ErrorKind::kNotFound)) << gone.error().message();

  constexpr int kRounds = 30;
  for (int i = 0; i < kRounds; ++i) {
    const std::string tid = Tid(Create("targetgroup=A&taskpos=1&taskpos=2"));
    Report("Ann", 10002, 5);
    testhttp::Reply listed;
    std::thread lister([&] { listed = Call("GET", "/v1/getTaskReportList/" + tid, admin_db_); });
    auto deleted = Call("DELETE", "/v1/deleteTask/" + tid, admin_db_);
    lister.join();
    EXPECT_EQ(deleted.status, 200) << deleted.body;
    EXPECT_TRUE(listed.status == 200 || listed.status == 404) << listed.status << " " << listed.body.substr(0, 300);
  }
  EXPECT_EQ(Get("/v1/getTaskReportList/987654", admin_db_, 404)["message"], "任务不存在");
}

TEST_P(TaskApiTest, ShareRoutesAreOpenByDatabaseID) {
  const int64_t id = Create("taskname=s&targetgroup=A&taskpos=1&taskpos=2");
  Report("Ann", 10002, 5);
  EXPECT_EQ(Get("/v1/share/taskList", "", 400)["message"], "缺少数据库参数");
  EXPECT_EQ(Get("/v1/share/taskList?db_id=0", "", 400)["message"], "数据库ID无效");
  EXPECT_EQ(Get("/v1/share/taskList?db_id=99999", "", 400)["message"], "数据库不存在");
  const std::string id_text = std::to_string(db_id_);
  const std::string scattered = "x" + id_text.substr(0, 1) + "-" + id_text.substr(1);
  auto list = Get("/v1/share/taskList?db_id=" + scattered, "")["data"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "s");
  EXPECT_TRUE(Get(Share("/v1/share/task/" + Tid(id)), "")["data"]["user_list"].is_object());
  EXPECT_EQ(Get(Share("/v1/share/reportNum/" + Tid(id)), "")["data"]["count"], 1);
  EXPECT_EQ(Get(Share("/v1/share/taskReportList/" + Tid(id)), "")["data"]["total"], 1);
  EXPECT_EQ(Get(Share("/v1/share/teamGroups"), "")["data"], (ordered_json{"A", "B", "C"}));
  EXPECT_EQ(Get(Share("/v1/share/task/abc"), "", 400)["message"], "任务ID错误");
  EXPECT_EQ(Call("POST", Share("/v1/share/taskList"), "").status, 404);
}

TEST_P(TaskApiTest, DeletingATaskTakesItsReportsAtThePosition) {
  const int64_t id = Create("targetgroup=A&taskpos=123&taskpos=45&tasktime=100&taskendtime=200");
  const int64_t twin = Create("targetgroup=B&taskpos=123&taskpos=45");
  Report("Ann", 1230045, 150);
  Report("Ann", 1230045, 9999);  // outside the window, still deleted
  Report("Ann", 1230046, 150);
  for (const char* wid : {"1230045", "123,45", "1230046"}) {
    model::BattleReport br;
    br.BattleId = ++battle_;
    br.Wid = wid;
    ASSERT_TRUE(orm::Insert(*game_, br));
  }
  EXPECT_EQ(Call("GET", "/v1/deleteTask/" + Tid(id), user_db_).status, 403);
  auto reply = Envelope(Call("DELETE", "/v1/deleteTask/" + Tid(id), admin_db_));
  EXPECT_EQ(reply["message"], "删除成功");
  EXPECT_EQ(reply["data"], 1);
  EXPECT_EQ(Count("task"), 1);
  EXPECT_EQ(Count("reports"), 1);
  auto wids = game_->Raw("SELECT wid FROM battle_report ORDER BY wid");
  ASSERT_TRUE(wids);
  ASSERT_EQ(wids->size(), 2u);
  EXPECT_EQ(wids->rows[0][0].AsText(), "123,45");
  EXPECT_EQ(Get("/v1/deleteTask/" + Tid(id), admin_db_, 404)["message"], "任务不存在");

  // Deleting reports leaves the task and its figures alone.
  Report("Cy", 1230045, 1);
  Report("Cy", 1230045, 2);
  ASSERT_EQ(Get("/v1/getTask/" + Tid(twin) + "?refresh=1", admin_db_)["data"]["complete_user_num"], 1);
  reply = Get("/v1/deleteTaskReport/" + Tid(twin), admin_db_);
  EXPECT_EQ(reply["message"], "删除成功");
  EXPECT_EQ(reply["data"], 2);
  EXPECT_EQ(Count("reports"), 1);
  EXPECT_EQ(Stored(twin).CompleteUserNum, 1);
  EXPECT_EQ(Stored(twin).UserList.at(3).AtkNum, 2);
}

TEST_P(TaskApiTest, AFailedTaskDeletionKeepsEverything) {
  // A MySQL game database is migrated again when the request binds it, which brings the table back.
  if (IsMySQL()) GTEST_SKIP() << "a dropped table does not stay dropped on MySQL";
  const int64_t id = Create("targetgroup=A&taskpos=1&taskpos=2");
  Report("Ann", 10002, 1);
  ASSERT_TRUE(game_->Exec("DROP TABLE battle_report"));
  auto r = Call("GET", "/v1/deleteTask/" + Tid(id), admin_db_);
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(Envelope(r)["message"], "删除失败");
  EXPECT_EQ(Count("reports"), 1);
  EXPECT_EQ(Count("task"), 1);
}

TEST_P(TaskApiTest, SiegeReportList) {
  for (int i = 0; i < 25; ++i) Report(fmt::format("n{}", i), i < 5 ? 7 : 8, i);
  auto data = Get("/v1/velk/report/list", user_db_)["data"];
  EXPECT_EQ(data["total"], 25);
  EXPECT_EQ(data["list"].size(), 20u);
  EXPECT_EQ(data["list"][0]["time"], 24);
  for (const auto& [size, want] :
       std::vector<std::pair<std::string, size_t>>{{"0", 20}, {"101", 20}, {"x", 20}, {"100", 25}, {"1", 1}}) {
    data = Get("/v1/velk/report/list?page_size=" + size, user_db_)["data"];
    EXPECT_EQ(data["list"].size(), want) << size;
    EXPECT_EQ(data["page_size"], want == 25 ? 100 : want) << size;
  }
  data = Get("/v1/velk/report/list?page=-3&page_size=3&wid=7", user_db_)["data"];
  EXPECT_EQ(data["page"], 1);
  EXPECT_EQ(data["total"], 5);
  EXPECT_EQ(data["list"].size(), 3u);
  EXPECT_EQ(Get("/v1/velk/report/list?wid=abc", user_db_)["data"]["total"], 25);
  data = Get("/v1/velk/report/list?page=3&page_size=10", user_db_)["data"];
  EXPECT_EQ(data["list"].size(), 5u);
}

INSTANTIATE_TEST_SUITE_P(Backends, TaskApiTest, ::testing::Values(Backend::kSQLite, Backend::kMySQL),
                         testdb::BackendName);

}  // namespace
