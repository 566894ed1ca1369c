#include "service/leaderboards.h"

#include "service/record_page.h"
#include "sql/like.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

namespace service {
namespace orm = sql::orm;

common::Result<std::vector<model::UnionLeaderboard>> UnionLeaderboardTop(sql::Executor& db, const std::string& name,
                                                                         int64_t limit) {
  orm::Query q;
  if (!name.empty()) q.Where(sql::Like("name"), {ContainsPattern(name)});
  return orm::Find<model::UnionLeaderboard>(db, q.Order("`rank` ASC").Limit(limit));
}

common::Result<std::vector<model::PersonalLeaderboard>> PersonalLeaderboardTop(sql::Executor& db,
                                                                               const std::string& name,
                                                                               const std::string& region,
                                                                               int64_t limit) {
  orm::Query q;
  if (!name.empty()) q.Where(sql::Like("name"), {ContainsPattern(name)});
  if (!region.empty()) q.Where("region = ?", {region});
  return orm::Find<model::PersonalLeaderboard>(db, q.Order("`rank` ASC").Limit(limit));
}

common::Result<std::vector<TerritoryRankRow>> TerritoryRanks(sql::Executor& db, int64_t limit) {
  auto rows = db.Raw(
      "SELECT ptr.id, ptr.`rank`, ptr.player_pos, ptr.alliance_id, ptr.territory_ids, ptr.territory_count, "
      "ptr.source_cmd, ptr.capture_time, tu.name AS player_name FROM player_territory_rank ptr "
      "LEFT JOIN team_user tu ON tu.pos = ptr.player_pos ORDER BY ptr.`rank` ASC LIMIT " +
      std::to_string(limit));
  if (!rows) return common::Fail(rows.error());
  std::vector<TerritoryRankRow> out;
  out.reserve(rows->size());
  for (const auto& r : rows->rows) {
    TerritoryRankRow row;
    row.rank.ID = r[0].AsInt();
    row.rank.Rank = r[1].AsInt();
    row.rank.PlayerPos = r[2].AsInt();
    row.rank.AllianceID = r[3].AsInt();
    row.rank.TerritoryIDs = r[4].AsText();
    row.rank.TerritoryCount = r[5].AsInt();
    row.rank.SourceCmd = r[6].AsInt();
    row.rank.CaptureTime = r[7].AsInt();
    row.PlayerName = r[8].AsText();
    out.push_back(std::move(row));
  }
  return out;
}

nlohmann::ordered_json ToJSON(const std::vector<TerritoryRankRow>& rows) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& row : rows) {
    nlohmann::ordered_json j = orm::ToJSON(row.rank);
    j["player_name"] = row.PlayerName;
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace service
