// A member list of 200 members stored end to end (compressed payload in, rows committed, snapshots
// written) against the same statements run directly on an SQLite file of its own. Consecutive lists
// differ by one leave and one join. Prints the parser's time as a multiple of the direct time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "appcore/wiring.h"
#include "common/timeutil.h"
#include "fixtures/frame_builder.h"
#include "model/game_records.h"
#include "parse/parsers.h"
#include "sql/db.h"
#include "sql/orm/orm.h"

namespace {
namespace fs = std::filesystem;
namespace orm = sql::orm;
using sql::Value;

constexpr int kMembers = 200;
constexpr int kSyncs = 20;

struct Member {
  int64_t id, power, wu;
  std::string name, group;
};

// List k holds members k+1 .. k+200.
std::vector<Member> Members(int k) {
  std::vector<Member> out;
  for (int i = 0; i < kMembers; ++i) {
    int64_t id = 100000 + k + i;
    out.push_back({id, 1000 + id, 10 + id % 50, "玩家" + std::to_string(id), "组" + std::to_string(id % 5)});
  }
  return out;
}

std::string Payload(const std::vector<Member>& ms) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& m : ms) {
    nlohmann::json row = nlohmann::json::array();
    for (int c = 0; c < 31; ++c) row.push_back(0);
    row[0] = m.id;
    row[1] = m.name;
    row[2] = m.id * 3;
    row[8] = m.power;
    row[10] = m.wu;
    row[13] = m.group;
    row[30] = 1690000000;
    arr.push_back(row);
  }
  auto z = fixtures::Zlib(arr.dump());
  return std::string(z.begin(), z.end());
}

sql::DBPtr FreshDB(const std::string& tag, fs::path* dir) {
  *dir = fs::temp_directory_path() / ("rezo-bench-" + tag + "-" + std::to_string(::getpid()));
  fs::remove_all(*dir);
  fs::create_directories(*dir);
  sql::OpenOptions opts;
  opts.session_init = {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON"};
  auto db = sql::DB::OpenSQLite((*dir / "game.db").string(), opts);
  if (!db || !orm::MigrateAll<model::TeamUser, model::MemberHistory, model::WuSnapshot>(**db)) std::abort();
  return *db;
}

common::Status DirectSync(sql::DB& db, const std::vector<Member>& ms) {
  const int64_t now = common::NowUnix();
  auto st = db.Transaction([&](sql::Executor& tx) -> common::Status {
    auto old = tx.Raw(
        "SELECT `id`, `name`, `contribute_total`, `contribute_week`, `pos`, `power`, `wu`, `group`, "
        "`join_time` FROM `team_user`");
    if (!old) return common::Fail(old.error());
    std::set<int64_t> now_ids, old_ids;
    for (const auto& m : ms) now_ids.insert(m.id);
    for (const auto& r : old->rows) old_ids.insert(r[0].AsInt());
    const std::string history =
        "INSERT INTO `member_history` (`name`, `player_id`, `action`, `action_time`, `group_name`, `power`, "
        "`created_at`) VALUES (?, ?, ?, ?, ?, ?, ?)";
    const std::string created = orm::DateTimeText(sql::Dialect::kSQLite, std::chrono::system_clock::now());
    std::vector<Value> leavers;
    for (const auto& r : old->rows) {
      if (now_ids.contains(r[0].AsInt())) continue;
      leavers.push_back(r[0]);
      if (!tx.Exec(history, {r[1], r[0], "leave", now, r[7], r[5], created})) return common::Fail("history");
    }
    for (const auto& m : ms) {
      if (!old_ids.contains(m.id) && !tx.Exec(history, {m.name, m.id, "join", now, m.group, m.power, created})) {
        return common::Fail("history");
      }
    }
    for (const auto& m : ms) {
      auto r = tx.Exec(
          "INSERT INTO `team_user` (`id`, `name`, `contribute_total`, `contribute_week`, `pos`, `power`, `wu`, "
          "`group`, `join_time`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`id`) DO UPDATE SET `name` = "
          "excluded.`name`, `contribute_total` = excluded.`contribute_total`, `contribute_week` = "
          "excluded.`contribute_week`, `pos` = excluded.`pos`, `power` = excluded.`power`, `wu` = excluded.`wu`, "
          "`group` = excluded.`group`, `join_time` = excluded.`join_time`",
          {m.id, m.name, m.id * 3, 0, 0, m.power, m.wu, m.group, 1690000000});
      if (!r) return common::Fail(r.error());
    }
    if (!leavers.empty()) {
      auto r = tx.Exec("DELETE FROM `team_user` WHERE `id` IN (" + sql::Placeholders(leavers.size()) + ")", leavers);
      if (!r) return common::Fail(r.error());
    }
    return common::Ok();
  });
  if (!st) return st;
  const std::string date = common::FormatDate(now);
  for (const auto& m : ms) {
    auto r = db.Exec(
        "INSERT INTO `wu_snapshot` (`player_id`, `player_name`, `group_name`, `wu`, `power`, `snapshot_date`, "
        "`captured_at`) VALUES (?, ?, ?, ?, ?, ?, ?) ON CONFLICT (`player_id`, `snapshot_date`) DO UPDATE SET "
        "`player_name` = excluded.`player_name`, `group_name` = excluded.`group_name`, `wu` = excluded.`wu`, "
        "`power` = excluded.`power`, `captured_at` = excluded.`captured_at`",
        {m.id, m.name, m.group, m.wu, m.power, date, now});
    if (!r) return common::Fail(r.error());
  }
  return common::Ok();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double g_ratio = 0, g_parser_ms = 0, g_direct_ms = 0;

// Both paths in alternation, so the disk's noise falls on both alike; medians of the batches.
void BM_ParserAgainstDirect(benchmark::State& state) {
  std::vector<std::vector<Member>> lists;
  std::vector<std::string> payloads;
  for (int k = 0; k <= kSyncs; ++k) {
    lists.push_back(Members(k));
    payloads.push_back(Payload(lists.back()));
  }
  std::vector<double> parser_s, direct_s;
  for (auto _ : state) {
    fs::path pdir, ddir;
    auto pdb = FreshDB("parser", &pdir);
    auto ddb = FreshDB("direct", &ddir);
    parse::parseTeamUser(payloads[0], pdb, appcore::MemberSyncServices());
    if (!DirectSync(*ddb, lists[0])) std::abort();
    for (int k = 1; k <= kSyncs; ++k) {
      auto t0 = std::chrono::steady_clock::now();
      if (auto st = DirectSync(*ddb, lists[static_cast<size_t>(k)]); !st) state.SkipWithError(st.error().what());
      auto t1 = std::chrono::steady_clock::now();
      parse::parseTeamUser(payloads[static_cast<size_t>(k)], pdb, appcore::MemberSyncServices());
      (void)orm::Count<model::TeamUser>(*pdb);  // a reader of the handle: the shared transaction commits first
      auto t2 = std::chrono::steady_clock::now();
      direct_s.push_back(std::chrono::duration<double>(t1 - t0).count());
      parser_s.push_back(std::chrono::duration<double>(t2 - t1).count());
    }
    pdb->Close();
    ddb->Close();
    fs::remove_all(pdir);
    fs::remove_all(ddir);
  }
  g_parser_ms = Median(parser_s) * 1000;
  g_direct_ms = Median(direct_s) * 1000;
  g_ratio = g_direct_ms > 0 ? g_parser_ms / g_direct_ms : 0;
  state.counters["parser_ms"] = g_parser_ms;
  state.counters["direct_ms"] = g_direct_ms;
  state.counters["ratio"] = g_ratio;
}

BENCHMARK(BM_ParserAgainstDirect)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (g_ratio > 0) {
    std::printf(
        "member list of %d: parser / direct statements time: %.2f (median parser %.1f ms, direct %.1f ms; "
        "target <= 2.00)\n",
        kMembers, g_ratio, g_parser_ms, g_direct_ms);
  }
  return 0;
}
