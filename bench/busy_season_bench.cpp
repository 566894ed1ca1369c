// One game database at the scale of a busy season (1,000,000 battle reports, 1,000,000 siege reports, 10,000 tasks
// of 200 members, 500,000 land records, 200 members, and smaller tables beside them), and every list, ranking,
// statistics and export route served over loopback, each against the raw query of its rows run directly through
// sqlite3 on the same file in the same run. Prints per route the ratio of the two times and the peak resident size
// during the route above the size before it. --scale=F seeds F times the rows (0.1 for a quick run);
// --iterations=N times each side N times (2 by default; more to profile one route), a short run repeated within
// each up to 25 times or 50 ms, and keeps the shortest.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bench_support.h"
#include "database/game_db.h"
#include "database/system_db.h"
#include "http/response.h"
#include "http/workbook.h"
#include "model/game_records.h"
#include "model/task_records.h"
#include "service/daily_report.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;

constexpr int64_t kMembers = 200;
constexpr int64_t kGroups = 8;
constexpr int64_t kTaskMembers = 200;
constexpr int64_t kDailyReports = 120;
constexpr int64_t kSeasonStart = 1'760'000'000;
constexpr int64_t kTaskPosBase = 2'000'000;
constexpr double kRatioTarget = 3.0;
constexpr double kPeakTargetMiB = 300;
// A raw query shorter than this is shorter than a request around it: the route is judged against the raw query
// plus the floor, not against the query alone.
constexpr double kShortRawSeconds = 1e-3;

struct Scale {
  double factor = 1.0;
  int64_t Of(int64_t full) const {
    return std::max<int64_t>(1, static_cast<int64_t>(static_cast<double>(full) * factor));
  }
  int64_t battles() const { return Of(1'000'000); }
  int64_t sieges() const { return Of(1'000'000); }
  int64_t tasks() const { return Of(10'000); }
  int64_t lands() const { return Of(500'000); }
  int64_t chats() const { return Of(200'000); }
  int64_t manifestos() const { return Of(20'000); }
  int64_t histories() const { return Of(10'000); }
  int64_t ledger() const { return Of(50'000); }
};
Scale g_scale;
int64_t g_iterations = 2;  // --iterations=N: more for a profile of one route

struct Source {
  fs::path dir, file;
  sql::DBPtr db;
  sqlite3* direct = nullptr;
  double seed_seconds = 0;
};

void Exec(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "seed failed: %s\n%s\n", err ? err : "?", sql.c_str());
    std::abort();
  }
}

// INSERT ... SELECT over the numbers 0..n-1 as i.
void Rows(sqlite3* db, const std::string& table, const std::string& columns, const std::string& values, int64_t n) {
  Exec(db, "INSERT INTO " + table + " (" + columns +
               ") WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c " + "WHERE i < " +
               std::to_string(n - 1) + ") SELECT " + values + " FROM c");
}

// The stored member list of a task holding every member, as the record layer writes it.
std::string MemberListText() {
  model::Task t;
  for (int64_t id = 1; id <= kTaskMembers; ++id) {
    model::TaskUserList& e = t.UserList[id];
    e.Id = id;
    e.Name = "成员" + std::to_string(id);
    e.Group = "组" + std::to_string(id % kGroups);
    e.AtkNum = id % 5;
    e.DisNum = id % 3;
    e.AtkTeamNum = id % 4;
    e.DisTeamNum = id % 2;
  }
  return model::Task::Descriptor().Find("user_list")->get(&t).AsText();
}

void SeedTasks(sqlite3* db, int64_t tasks) {
  const std::string members = MemberListText();
  std::string targets = "[";
  for (int64_t g = 0; g < kGroups; ++g) targets += (g ? ",\"组" : "\"组") + std::to_string(g) + "\"";
  targets += "]";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO task (id, status, name, time, end_time, pos, target, target_user_num, "
                     "complete_user_num, leave_user_num, user_list, created_at) VALUES (?, 0, ?, 0, 0, ?, ?, ?, ?, 0, "
                     "?, ?)",
                     -1, &st, nullptr);
  const int64_t now = std::time(nullptr);
  for (int64_t k = 1; k <= tasks; ++k) {
    const std::string name = "攻城任务" + std::to_string(k);
    sqlite3_bind_int64(st, 1, k);
    sqlite3_bind_text(st, 2, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int64(st, 3, kTaskPosBase + k);
    sqlite3_bind_text(st, 4, targets.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(st, 5, kTaskMembers);
    sqlite3_bind_int64(st, 6, kTaskMembers / 2);
    sqlite3_bind_text(st, 7, members.c_str(), static_cast<int>(members.size()), SQLITE_STATIC);
    sqlite3_bind_int64(st, 8, now - (k % 100) * 86400);  // spread over the season's last hundred days
    if (sqlite3_step(st) != SQLITE_DONE) std::abort();
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
}

void SeedReports(sqlite3* db, int64_t battles, int64_t sieges, int64_t tasks) {
  const std::string t = std::to_string(kSeasonStart);
  Rows(db, "battle_report",
       "battle_id, time, wid, wid_name, attack_name, attack_union_name, defend_name, defend_union_name, attack_idu, "
       "defend_idu, attack_all_hero_info, attacker_gear_info, defend_all_hero_info, attack_hero1_id, attack_hero2_id, "
       "attack_hero3_id, attack_hero1_level, attack_total_star, defend_hero1_id, attack_hp, defend_hp, npc, "
       "all_skill_info, result",
       "1000000000 + i, " + t +
           " + i * 8, (100 + i % 900) || ',' || (100 + i % 700), '地点' || (i % 5000), '成员' || (i % 300 + 1), "
           "'同盟' || (i % 20), '敌人' || (i % 4000), '敌盟' || (i % 30), 'idu' || (i % 3000), 'idu' || (i % 2000), "
           "'[{\"hero\":' || (i % 97) || ',\"lv\":50}]', '{\"gear\":' || (i % 31) || '}', '[{\"hero\":' || (i % 89) || "
           "'}]', i % 97, i % 89, i % 83, 50, 15, i % 71, 10000 + i % 5000, 9000 + i % 4000, i % 5 = 0, "
           "'skills-' || (i % 1000) || '-0123456789abcdef0123456789abcdef', i % 3",
       battles);
  Rows(db, "reports",
       "battle_id, time, wid, wid_name, attack_name, attack_union_name, defend_name, defend_union_name, garrison, "
       "attack_base_heroid, attack_hp, defend_hp, attack_all_hero_info, attacker_gear_info, all_skill_info, npc, "
       "result, attacker_gongxun, defender_gongxun",
       "2000000000 + i, " + t + " + i * 8, " + std::to_string(kTaskPosBase + 1) + " + i % " + std::to_string(tasks) +
           ", '城池' || (i % " + std::to_string(tasks) +
           "), '成员' || (i % 250 + 1), '同盟' || (i % 20), '敌人' || (i % 4000), '敌盟' || (i % 30), i % 3 = 0, "
           "i % 37, 10000 + i % 5000, 9000 + i % 4000, '[{\"hero\":' || (i % 97) || ',\"lv\":50}]', '{\"gear\":' || "
           "(i % 31) || '}', 'skills-' || (i % 1000) || '-0123456789abcdef', i % 10 = 0, i % 3, i % 500, i % 400",
       sieges);
}

void SeedSmallTables(sqlite3* db, const Scale& s) {
  const std::string t = std::to_string(kSeasonStart);
  const std::string groups = std::to_string(kGroups);
  Rows(db, "team_user", "id, name, contribute_total, contribute_week, pos, power, wu, `group`, join_time",
       "i + 1, '成员' || (i + 1), i * 100, i * 10, 1000000 + i * 7, 50000 + i * 13, (i * 7919) % 100000, '组' || ((i + "
       "1) % " +
           groups + "), " + t,
       kMembers);
  Rows(db, "land_record",
       "player_id, player_name, land_pos, land_name, land_level, attack_time, battle_id, is_success, defender_name, "
       "created_at",
       "i % 220 + 1, '成员' || (i % 220 + 1), (100 + i % 1400) * 10000 + i % 1500, '土地' || (i % 9 + 1) || '级', i % "
       "9 + "
       "1, " +
           t + " + i * 16, 3000000000 + i, i % 3 != 0, '守方' || (i % 777), datetime(" + t + " + i * 16, 'unixepoch')",
       s.lands());
  Rows(db, "member_history", "name, player_id, action, action_time, group_name, power, created_at",
       "'成员' || (i % 400 + 1), i % 400 + 1, CASE WHEN i % 2 = 0 THEN 'join' ELSE 'leave' END, " + t +
           " + i * 600, '组' || (i % " + groups + "), 40000 + i, datetime(" + t + " + i * 600, 'unixepoch')",
       s.histories());
  Rows(db, "chat_message",
       "msg_id, msg_type, content, time, player_id, player_name, player_full_name, alliance_name, alliance_id, "
       "position, server_id, coordinates, hero_id",
       "'msg' || i, 1, '消息内容' || i || ' 今晚八点集合攻城，带上主力', " + t +
           " + i * 30, i % 3000, '玩家' || (i % 3000), '[同盟' || (i % 40) || ']玩家' || (i % 3000), '同盟' || (i % "
           "40), "
           "i % 40, 'pos', 1, '100,200', i % 97",
       s.chats());
  Rows(db, "manifesto",
       "msg_type, title, sub_type, player_id, alliance_name, alliance_id, flag, time, content, world_id, server_name, "
       "pos, uid, faction",
       "1, '宣言' || i, i % 4, i % 2000, '同盟' || (i % 40), i % 40, 0, " + t +
           " + i * 300, '宣言内容' || i, 1, '服务器', 'pos', i, '势力' || (i % 6)",
       s.manifestos());
  Rows(db, "union_leaderboard",
       "`rank`, union_id, name, power, total_member, total_npc_city, region, refresh_time, source_cmd, capture_time",
       "i + 1, 5000 + i, '同盟' || i, 9000000 - i * 1000, 150, i % 30, i % 9, " + t + ", 6301, " + t, 500);
  Rows(db, "personal_leaderboard",
       "`rank`, user_id, name, power, area, region, `force`, land_count, fort_count, branch_city_count, "
       "shu_cheng_count, role_id, show_info, refresh_time, source_cmd, capture_time",
       "i + 1, 9000 + i, '玩家' || i, 500000 - i * 100, i % 12, i % 9, i % 3, i % 400, i % 5, i % 3, i % 2, i, '', " +
           t + ", 6302, " + t,
       2000);
  Rows(db, "player_territory_rank",
       "`rank`, player_pos, alliance_id, territory_ids, territory_count, source_cmd, capture_time",
       "i + 1, 1000000 + i * 7, 77, '1,2,3,4,5', 5, 6314, " + t, 500);
  Rows(db, "points_ledger",
       "player_id, player_name, group_name, delta_tenths, reason, source, category, operator, related_id, reversed, "
       "season_key, created_at",
       "i % " + std::to_string(kMembers) + " + 1, '成员' || (i % " + std::to_string(kMembers) + " + 1), '组' || (i % " +
           groups + "), (i % 21) - 10, '调整' || i, 'manual', 'adjust', 'admin', 0, 0, '', datetime(" + t +
           " + i * 60, 'unixepoch')",
       s.ledger());
}

// Today's report through the service, then copies of it for the days before.
void SeedDailyReports(const sql::DBPtr& db, sqlite3* direct) {
  service::DailyReportService svc;
  const std::string today = svc.GetTodayDate();
  if (!svc.GenerateDailyReport(db, "bench", today)) std::abort();
  Exec(direct,
       "INSERT INTO daily_report (date, db_name, content, land_stats, member_changes, task_attendance, member_list, "
       "wu_stats, created_at) WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < " +
           std::to_string(kDailyReports - 1) +
           ") SELECT date(d.date, '-' || c.i || ' days'), d.db_name, d.content, d.land_stats, d.member_changes, "
           "d.task_attendance, d.member_list, d.wu_stats, d.created_at FROM c, daily_report d WHERE d.date = '" +
           today + "'");
}

Source& Filled() {
  static Source src = [] {
    Source s;
    const auto t0 = std::chrono::steady_clock::now();
    s.dir = fs::temp_directory_path() / ("rezo-bench-season-" + std::to_string(::getpid()));
    fs::remove_all(s.dir);
    fs::create_directories(s.dir);
    s.file = s.dir / "game.db";
    auto db = database::openSQLiteDB(s.file.string());
    if (!db) std::abort();
    if (auto st = database::runAutoMigrate(db->get(), "bench"); !st) {
      std::fprintf(stderr, "migrate: %s\n", st.error().message().c_str());
      std::abort();
    }
    s.db = *db;
    if (sqlite3_open(s.file.c_str(), &s.direct) != SQLITE_OK) std::abort();
    sqlite3_busy_timeout(s.direct, 60'000);
    Exec(s.direct, "BEGIN");
    SeedReports(s.direct, g_scale.battles(), g_scale.sieges(), g_scale.tasks());
    SeedTasks(s.direct, g_scale.tasks());
    SeedSmallTables(s.direct, g_scale);
    Exec(s.direct, "COMMIT");
    SeedDailyReports(s.db, s.direct);
    Exec(s.direct, "PRAGMA wal_checkpoint(TRUNCATE)");
    s.seed_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return s;
  }();
  return src;
}

// Steps each statement to its end, reading every cell as the record layer would.
int64_t Drain(sqlite3* db, const std::vector<std::string>& statements) {
  int64_t sink = 0;
  for (const auto& sql : statements) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      std::fprintf(stderr, "raw query failed: %s\n%s\n", sqlite3_errmsg(db), sql.c_str());
      std::abort();
    }
    while (sqlite3_step(st) == SQLITE_ROW) sink += bench::ReadCells(st);
    sqlite3_finalize(st);
  }
  return sink;
}

struct Route {
  std::string name;
  std::string path;
  std::vector<std::string> raw;  // the statements that read the route's rows
};

std::string TaskColumns() {
  std::string cols;
  for (const auto& c : model::Task::Descriptor().columns()) {
    if (c.name != "user_list") cols += (cols.empty() ? "" : ", ") + sql::QuoteIdent(c.name);
  }
  return cols;
}

// The statements of the routes that read many tables, apart from the list of routes.
struct Statements {
  std::string land_stats =
      "SELECT player_id, player_name, COUNT(*) as total_count, SUM(CASE WHEN is_success = 1 THEN 1 ELSE 0 END), "
      "SUM(CASE WHEN is_success = 0 THEN 1 ELSE 0 END) FROM land_record GROUP BY player_id, player_name";
  std::vector<std::string> points = {
      "SELECT * FROM team_user", "SELECT user_list FROM task",
      "SELECT player_id, player_name, SUM(CASE WHEN is_success = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN is_success = 0 "
      "THEN 1 ELSE 0 END), SUM(CASE WHEN is_success = 1 THEN land_level ELSE 0 END) FROM land_record GROUP BY "
      "player_id, player_name",
      "SELECT player_id, SUM(delta_tenths) FROM points_ledger GROUP BY player_id"};
  std::vector<std::string> battlefield = {
      "SELECT wid, wid_name, attack_name, defend_name, attack_union_name, defend_union_name FROM battle_report",
      "SELECT attack_name, attack_union_name, COUNT(*) FROM reports GROUP BY attack_name, attack_union_name",
      "SELECT * FROM team_user"};
  std::string chat_stats =
      "SELECT alliance_name, COUNT(*) AS n, COUNT(DISTINCT player_id) FROM chat_message GROUP BY alliance_name ORDER "
      "BY n DESC";
  std::string chat_top =
      "SELECT player_id, MIN(player_name), MIN(player_full_name), MIN(alliance_name), COUNT(*) AS n FROM chat_message "
      "GROUP BY player_id ORDER BY n DESC LIMIT 10";
};

std::vector<Route> Routes() {
  const auto [land_stats, points, battlefield, chat_stats, chat_top] = Statements{};
  const int64_t task = g_scale.tasks() / 2;
  const std::string tid = std::to_string(task), tpos = std::to_string(kTaskPosBase + task);
  const std::string task_row = "SELECT * FROM task WHERE id = " + tid;
  const std::string task_list = "SELECT " + TaskColumns() + " FROM task ORDER BY id DESC";
  const std::string members = "player_id IN (SELECT id FROM team_user)";
  auto page = [](const std::string& table, const std::string& order, int64_t size, int64_t offset = 0,
                 const std::string& where = "") {
    const std::string w = where.empty() ? "" : " WHERE " + where;
    return std::vector<std::string>{"SELECT COUNT(*) FROM " + table + w, "SELECT * FROM " + table + w + " ORDER BY " +
                                                                             order + " LIMIT " + std::to_string(size) +
                                                                             " OFFSET " + std::to_string(offset)};
  };
  auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  return {
      {"task list", "/v1/getTaskList", {task_list}},
      {"share task list", "/v1/share/taskList", {task_list}},
      {"task report list", "/v1/getTaskReportList/" + tid,
       with({task_row}, page("reports", "time DESC", 100, 0, "wid = " + tpos))},  // the route's page is 100
      {"task statistics", "/v1/statisticsReport/" + tid, {task_row}},
      {"task export",
       "/v1/task/" + tid + "/export",
       {task_row,
        "SELECT attack_name, attack_union_name, defend_name, defend_union_name, wid_name, time, wid, result, "
        "garrison, attack_hp, defend_hp, attacker_gongxun, defender_gongxun, battle_id FROM reports WHERE "
        "wid = " +
            tpos + " ORDER BY time, battle_id"}},
      {"siege reports p1", "/v1/velk/report/list", page("reports", "time DESC", 20)},
      {"siege reports p5000", "/v1/velk/report/list?page=5000", page("reports", "time DESC", 20, 99980)},
      {"battle reports p1", "/v1/battle/reports", page("battle_report", "time DESC", 20)},
      {"battle reports p5000", "/v1/battle/reports?page=5000", page("battle_report", "time DESC", 20, 99980)},
      {"battlefield stats", "/v1/battle/battlefield-stats", battlefield},
      {"battlefield export", "/v1/battle/battlefield-stats/export", battlefield},
      {"land records p1", "/v1/land/records", page("land_record", "attack_time DESC", 20, 0, members)},
      {"land records all", "/v1/land/records?page_size=-1", page("land_record", "attack_time DESC", -1, 0, members)},
      {"land stats", "/v1/land/records/stats", {land_stats}},
      {"land export",
       "/v1/land/records/export",
       {"SELECT * FROM land_record WHERE " + members + " ORDER BY attack_time DESC"}},
      {"member history", "/v1/member/history", page("member_history", "action_time DESC", 20)},
      {"member history all", "/v1/member/history?page_size=-1", page("member_history", "action_time DESC", -1)},
      {"chat messages", "/v1/chat/messages", page("chat_message", "time DESC", 20)},
      {"chat stats", "/v1/chat/stats", {"SELECT COUNT(*) FROM chat_message", chat_stats, chat_top}},
      {"manifesto list", "/v1/manifesto/list", page("manifesto", "time DESC", 20)},
      {"manifesto stats",
       "/v1/manifesto/stats",
       {"SELECT COUNT(*) FROM manifesto",
        "SELECT alliance_name, COUNT(*) AS n FROM manifesto GROUP BY alliance_name ORDER BY n DESC",
        "SELECT faction, COUNT(*) AS n FROM manifesto GROUP BY faction ORDER BY n DESC"}},
      {"daily reports p1", "/v1/daily-report/list", page("daily_report", "date DESC", 20)},
      {"daily reports 100", "/v1/daily-report/list?page_size=100", page("daily_report", "date DESC", 100)},
      {"union ranking", "/v1/velk/leaderboard/union", {"SELECT * FROM union_leaderboard ORDER BY `rank` LIMIT 50"}},
      {"personal ranking",
       "/v1/velk/leaderboard/personal",
       {"SELECT * FROM personal_leaderboard ORDER BY `rank` LIMIT 200"}},
      {"territory ranking",
       "/v1/velk/leaderboard/territory",
       {"SELECT ptr.*, tu.name FROM player_territory_rank ptr LEFT JOIN team_user tu ON tu.pos = ptr.player_pos "
        "ORDER BY ptr.`rank` LIMIT 100"}},
      {"wu ranking", "/v1/wu/rank", {"SELECT * FROM team_user"}},
      {"group wu", "/v1/getGroupWu", {"SELECT * FROM team_user"}},
      {"members", "/v1/getTeamUser", {"SELECT * FROM team_user"}},
      {"member groups", "/v1/share/teamGroups", {"SELECT DISTINCT `group` FROM team_user"}},
      {"points ranking", "/v1/points/rank", points},
      {"points group ranking", "/v1/points/group-rank", points},
      {"points statistics", "/v1/points/stats", with(points, {"SELECT COUNT(*) FROM points_ledger"})},
      {"points export", "/v1/points/export", points},
      {"points ledger", "/v1/points/ledger", page("points_ledger", "created_at DESC", 20)},
      {"dashboard",
       "/v1/dashboard/overview",
       {"SELECT COUNT(*) FROM team_user", "SELECT COUNT(*) FROM task", "SELECT COUNT(*) FROM battle_report",
        "SELECT COUNT(*) FROM chat_message", "SELECT COUNT(*) FROM manifesto", "SELECT COUNT(*) FROM union_leaderboard",
        "SELECT COUNT(*) FROM personal_leaderboard", "SELECT COUNT(*) FROM land_record"}},
  };
}

constexpr const char* kFloorPath = "/v1/bench/floor";

void RegisterAll(const http::route::Groups& g) {
  namespace h = http::handle;
  // A reply that reads nothing: the cost of one request over loopback, apart from any route's work.
  g.open.GET("bench/floor", [](http::Context& c) { http::Response{200, "", nullptr}.Success(c); });
  for (auto* reg :
       {h::task::RegisterRoutes, h::share::RegisterRoutes, h::velk::RegisterRoutes, h::battle::RegisterRoutes,
        h::land::RegisterRoutes, h::member::RegisterRoutes, h::chat::RegisterRoutes, h::manifesto::RegisterRoutes,
        h::daily_report::RegisterRoutes, h::leaderboard::RegisterRoutes, h::wu::RegisterRoutes, h::team::RegisterRoutes,
        h::points::RegisterRoutes, h::dashboard::RegisterRoutes}) {
    reg(g);
  }
}

bench::RouteService& Service() {
  static bench::RouteService service(Filled().db, RegisterAll);
  return service;
}

struct Figures {
  double ours = 0, raw = 0;
  int64_t peak_kib = 0;
  size_t bytes = 0;
  bool failed = false;
};
std::map<std::string, Figures> g_figures;
std::vector<std::string> g_order;

// The resident size right now, after the allocator has given back what it could, and the peak reset to it.
int64_t IdleKiB() {
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  return bench::StatusKiB("VmRSS:");
}

// Keeps the shortest of the runs in best. A short run is repeated within the iteration, up to kShortRuns times
// or kShortBudget of time: the best of two runs of a millisecond is mostly the machine's noise.
constexpr int kShortRuns = 25;
constexpr double kShortBudget = 0.05;

template <class F>
void TimeBest(double& best, F&& run) {
  double spent = 0;
  for (int i = 0; i < kShortRuns && (i == 0 || spent < kShortBudget); ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    spent += secs;
    if (best == 0 || secs < best) best = secs;
  }
}

// The peak is taken in one request from a trimmed idle; the times in requests after it, as a running service
// answers them (right after a trim every page would be faulted in afresh).
void Ours(benchmark::State& state, const Route& r) {
  Figures& f = g_figures[r.name];
  const int64_t idle = IdleKiB();
  f.bytes = Service().Get(r.path);
  f.peak_kib = bench::StatusKiB("VmHWM:") - idle;
  if (f.bytes == 0) {
    f.failed = true;
    return state.SkipWithError("the route did not answer 200");
  }
  for (auto _ : state) TimeBest(f.ours, [&r] { benchmark::DoNotOptimize(Service().Get(r.path)); });
  state.counters["peak_above_idle_MiB"] = static_cast<double>(f.peak_kib) / 1024;
  state.counters["reply_MiB"] = static_cast<double>(f.bytes) / (1024 * 1024);
}

double g_floor = 0;

void Floor(benchmark::State& state) {
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    if (Service().Get(kFloorPath) == 0) return state.SkipWithError("the floor route did not answer");
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (g_floor == 0 || secs < g_floor) g_floor = secs;
  }
}

double g_bare_workbook = 0;

// A workbook of one sheet with a header row and no other row: what an export costs before it writes its first row.
void BareWorkbook(benchmark::State& state) {
  for (auto _ : state) {
    TimeBest(g_bare_workbook, [] {
      auto wb = http::Workbook::Create(true);
      if (!wb) std::abort();
      const std::string sheet = http::ensureExcelSheet(**wb, "sheet", "sheet");
      http::writeExcelHeaderRow(**wb, sheet, {"a", "b", "c"});
      auto bytes = (*wb)->Bytes();
      if (!bytes) std::abort();
      benchmark::DoNotOptimize(bytes->size());
    });
  }
}

bool IsExport(const std::string& name) { return name.size() > 7 && name.compare(name.size() - 7, 7, " export") == 0; }

void Raw(benchmark::State& state, const Route& r) {
  Figures& f = g_figures[r.name];
  for (auto _ : state) TimeBest(f.raw, [&r] { benchmark::DoNotOptimize(Drain(Filled().direct, r.raw)); });
}

void Report() {
  std::printf(
      "\nseeded in %.0f s at scale %.3g (%lld battle reports, %lld siege reports, %lld tasks of %lld members, "
      "%lld land records, %lld members)\n",
      Filled().seed_seconds, g_scale.factor, static_cast<long long>(g_scale.battles()),
      static_cast<long long>(g_scale.sieges()), static_cast<long long>(g_scale.tasks()),
      static_cast<long long>(kTaskMembers), static_cast<long long>(g_scale.lands()), static_cast<long long>(kMembers));
  if (g_floor > 0) std::printf("one request over loopback that reads nothing: %.2f ms (the floor)\n", g_floor * 1000);
  std::printf("%-22s %10s %10s %8s %10s %10s %10s %10s  %s\n", "route", "ours ms", "raw ms", "ratio", "net ratio",
              "judged", "peak MiB", "reply MiB",
              "target: judged <= 3 (net of the floor; raw + floor for a raw query under 1 ms), peak < 300 MiB");
  for (const auto& name : g_order) {
    const Figures& f = g_figures[name];
    if (f.ours == 0 && f.raw == 0 && !f.failed) continue;  // left out by --benchmark_filter
    const double ratio = f.raw > 0 ? f.ours / f.raw : 0;
    const double net = f.raw > 0 ? std::max(0.0, f.ours - g_floor) / f.raw : 0;
    const double judged = f.raw >= kShortRawSeconds || f.raw <= 0 ? net : f.ours / (f.raw + g_floor);
    const double peak = static_cast<double>(f.peak_kib) / 1024;
    const char* verdict = f.failed ? "FAILED" : (judged <= kRatioTarget && peak < kPeakTargetMiB ? "ok" : "MISSED");
    std::printf("%-22s %10.1f %10.1f %8.2f %10.2f %10.2f %10.1f %10.2f  %s\n", name.c_str(), f.ours * 1000,
                f.raw * 1000, ratio, net, judged, peak, static_cast<double>(f.bytes) / (1024 * 1024), verdict);
  }
  if (g_bare_workbook <= 0) return;
  std::printf("\na bare workbook (one sheet, a header row, no other row): %.2f ms; each export judged as above, then "
              "with that time taken off its own:\n",
              g_bare_workbook * 1000);
  for (const auto& name : g_order) {
    const Figures& f = g_figures[name];
    if (!IsExport(name) || f.raw <= 0 || f.ours <= 0) continue;
    const double ours = std::max(0.0, f.ours - g_bare_workbook);
    const double judged = f.raw >= kShortRawSeconds ? std::max(0.0, ours - g_floor) / f.raw : ours / (f.raw + g_floor);
    std::printf("%-22s %10.1f ms without the bare workbook, judged %.2f\n", name.c_str(), ours * 1000, judged);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    const std::string a = argv[i];
    if (a.rfind("--scale=", 0) == 0) {
      g_scale.factor = std::atof(a.c_str() + 8);
      if (g_scale.factor <= 0) g_scale.factor = 1;
    } else if (a.rfind("--iterations=", 0) == 0) {
      g_iterations = std::max<int64_t>(1, std::atoll(a.c_str() + 13));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  benchmark::Initialize(&n, args.data());
  Filled();
  Service();
  benchmark::RegisterBenchmark("loopback floor", Floor)->Unit(benchmark::kMillisecond)->Iterations(20);
  benchmark::RegisterBenchmark("bare workbook", BareWorkbook)->Unit(benchmark::kMillisecond)->Iterations(g_iterations);
  static const std::vector<Route> routes = Routes();
  for (const Route& r : routes) {
    g_order.push_back(r.name);
    benchmark::RegisterBenchmark((r.name + "/raw").c_str(), [&r](benchmark::State& s) { Raw(s, r); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_iterations);
    benchmark::RegisterBenchmark((r.name + "/ours").c_str(), [&r](benchmark::State& s) { Ours(s, r); })
        ->Unit(benchmark::kMillisecond)
        ->Iterations(g_iterations);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  Report();
  sqlite3_close(Filled().direct);
  Filled().db->Close();
  std::error_code ec;
  fs::remove_all(Filled().dir, ec);
  return 0;
}
