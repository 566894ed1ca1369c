#pragma once
#include <cstdint>
#include <fmt/format.h>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"
#include "common/timeutil.h"
#include "sql/db.h"
#include "sql/orm/orm.h"

// Savers of the ranking commands: the personal and alliance leaderboards (700) and the territory
// ranks (6314). Each takes the inflated payload text; without a game database they do nothing.
// Rows are upserted one statement each on their unique keys; a failed row is logged and the
// message goes on.
namespace model {

// Where the rows of a ranking lie: the elements of top[4] when it is a non-empty array, else of top.
const nlohmann::json& leaderboardRows(const nlohmann::json& top);

// True when the first row whose element 1 is an object carries "user_id".
bool IsPersonalLeaderboardData(std::string_view decoded);
void SavePersonalLeaderboardFromCmd700(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db);
void SaveUnionLeaderboardFromDecoded(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db);
// The alliance row loop of SaveUnionLeaderboardFromDecoded.
void saveUnionRows(const nlohmann::json& rows, int64_t source_cmd, const sql::DBPtr& db);

void SavePlayerTerritoryRankFromDecoded(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db);
// One decoded territory value as the comma list of ids.
std::string toStringArr(const nlohmann::json& v);

// How one ranking's row loop stores its records and names itself in its log lines.
template <class Rec>
struct RankingRows {
  const char* tag;      // "[personal-lb]"
  const char* command;  // "cmd700", in the closing count line
  const char* id_name;  // "user_id", in a failed write's line
  int64_t Rec::*id;
  std::vector<std::string> conflict;
  const std::vector<std::string>& update;
};

// What the row loop hands the record builder for one row.
struct RankingRow {
  const nlohmann::json& value;
  size_t index;
  int64_t saved;  // rows stored before this one
  int64_t now;    // one capture time for the whole message
};

// Upserts the record build(RankingRow) makes of each row; a row it turns down (nullopt) counts as skipped,
// a failed write is logged and the loop goes on. Ends with the line of counts.
// The rows go to the database's writer, so that they share a group's commit instead of a commit (and a disk sync)
// each; the failed rows and the counts are told once that commit has ended.
template <class Rec, class Build>
void saveRankingRows(const nlohmann::json& rows, const sql::DBPtr& db, const RankingRows<Rec>& how, Build build) {
  struct Frame {
    nlohmann::json rows;
    int64_t now = 0;
    std::vector<Rec> saved;
    std::vector<std::string> failed;  // the failed rows' lines, in row order
    int64_t skipped = 0;
    bool ran = false;
  };
  auto frame = std::make_shared<Frame>();
  frame->rows = rows;
  frame->now = common::NowUnix();
  auto failed_line = [how](const Rec& rec, const common::Error& e) {
    return fmt::format("{} 写库失败 rank={} {}={} err={}", how.tag, rec.Rank, how.id_name, rec.*how.id, e.message());
  };
  auto run = [frame, how, build, failed_line](sql::Executor& ex) -> common::Status {
    frame->ran = true;
    // A group run again starts its rows afresh.
    frame->saved.clear();
    frame->failed.clear();
    frame->skipped = 0;
    size_t index = 0;
    for (const auto& row : frame->rows) {
      std::optional<Rec> rec = build(RankingRow{row, index++, static_cast<int64_t>(frame->saved.size()), frame->now});
      if (!rec) {
        ++frame->skipped;
        continue;
      }
      auto st = sql::orm::Upsert(ex, *rec, how.conflict, how.update);
      if (!st) {
        frame->failed.push_back(failed_line(*rec, st.error()));
        continue;
      }
      frame->saved.push_back(std::move(*rec));
    }
    return common::Ok();
  };
  const std::weak_ptr<sql::DB> handle = db;
  const size_t bytes = sizeof(Frame) + frame->rows.size() * sizeof(Rec);
  db->HandOff({.run = run,
               .done =
                   [frame, handle, how, run, failed_line](const common::Status& handed) {
                     common::Status st = handed;
                     // No write turn came: saved on their own, as the rows would have been.
                     if (!frame->ran) {
                       if (auto own = handle.lock()) st = run(*own);
                     }
                     for (const auto& line : frame->failed) LOGF("{}", line);
                     auto saved = static_cast<int64_t>(frame->saved.size());
                     if (!st) {
                       // The commit failed: none of the rows written is stored.
                       for (const auto& rec : frame->saved) LOGF("{}", failed_line(rec, st.error()));
                       saved = 0;
                     }
                     LOGF("{} {} 处理完成 saved={} skipped={} total={}", how.tag, how.command, saved, frame->skipped,
                          frame->rows.size());
                   },
               // Each row's upsert is whole by itself and a failed one is passed over, as on its own.
               .undo = sql::DB::FrameUndo::kEachStatement,
               .bytes = bytes});
}

}  // namespace model
