#pragma once
#include <cstdint>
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
template <class Rec, class Build>
void saveRankingRows(const nlohmann::json& rows, const sql::DBPtr& db, const RankingRows<Rec>& how, Build build) {
  const int64_t now = common::NowUnix();
  int64_t saved = 0, skipped = 0;
  size_t index = 0;
  for (const auto& row : rows) {
    std::optional<Rec> rec = build(RankingRow{row, index++, saved, now});
    if (!rec) {
      ++skipped;
      continue;
    }
    auto st = sql::orm::Upsert(*db, *rec, how.conflict, how.update);
    if (!st) {
      LOGF("{} 写库失败 rank={} {}={} err={}", how.tag, rec->Rank, how.id_name, (*rec).*how.id, st.error().message());
      continue;
    }
    ++saved;
  }
  LOGF("{} {} 处理完成 saved={} skipped={} total={}", how.tag, how.command, saved, skipped, rows.size());
}

}  // namespace model
