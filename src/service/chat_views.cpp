#include "service/chat_views.h"

#include <vector>

#include "common/number.h"
#include "model/game_records.h"
#include "service/record_page.h"
#include "sql/like.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;
using nlohmann::ordered_json;

void LikeFilter(orm::Query& q, const char* column, const std::string& value) {
  if (!value.empty()) q.Where(sql::Like(column), {ContainsPattern(value)});
}

void TimeBounds(orm::Query& q, const std::string& start, const std::string& end) {
  if (auto t = common::ReadInt64(start)) q.Where("time >= ?", {*t});
  if (auto t = common::ReadInt64(end)) q.Where("time <= ?", {*t});
}

enum class Cell { kText, kInt };
struct Key {
  const char* name;
  Cell cell;
};

// Each row of a grouped query as an object of the given keys, in the column order of the select.
common::Result<ordered_json> Grouped(sql::Executor& db, const std::string& sql, std::initializer_list<Key> keys) {
  auto rows = db.Raw(sql);
  if (!rows) return common::Fail(rows.error());
  ordered_json out = ordered_json::array();
  for (const auto& r : rows->rows) {
    ordered_json row = ordered_json::object();
    size_t i = 0;
    for (const Key& k : keys) {
      const sql::Value& v = r[i++];
      if (k.cell == Cell::kText) {
        row[k.name] = v.AsText();
      } else {
        row[k.name] = v.AsInt();
      }
    }
    out.push_back(std::move(row));
  }
  return out;
}

orm::Query BeforeCondition(const std::string& before_time) {
  orm::Query q;
  if (before_time.empty()) return q.Where("1 = 1");
  if (auto t = common::ReadInt64(before_time)) q.Where("time < ?", {*t});
  return q;
}

orm::Query ChatListQuery(const ChatFilter& f) {
  orm::Query q;
  LikeFilter(q, "alliance_name", f.alliance);
  if (!f.player.empty()) {
    const std::string p = ContainsPattern(f.player);
    q.Where(sql::Like("player_name") + " OR " + sql::Like("player_full_name"), {p, p});
  }
  LikeFilter(q, "content", f.content);
  TimeBounds(q, f.start_time, f.end_time);
  return q;
}

orm::Query ManifestoListQuery(const ManifestoFilter& f) {
  orm::Query q;
  LikeFilter(q, "alliance_name", f.alliance);
  LikeFilter(q, "title", f.title);
  LikeFilter(q, "content", f.content);
  if (!f.faction.empty()) q.Where("faction = ?", {f.faction});
  TimeBounds(q, f.start_time, f.end_time);
  return q;
}

}  // namespace

RecordPage<model::ChatMessage> ChatPage(sql::Executor& db, const ChatFilter& f, int64_t offset, int64_t limit) {
  return PageNewestFirst<model::ChatMessage>(db, ChatListQuery(f), offset, limit);
}

RecordPage<model::Manifesto> ManifestoPage(sql::Executor& db, const ManifestoFilter& f, int64_t offset, int64_t limit) {
  return PageNewestFirst<model::Manifesto>(db, ManifestoListQuery(f), offset, limit);
}

common::Result<int64_t> CountChatMessages(sql::Executor& db) { return orm::Count<model::ChatMessage>(db); }

common::Result<int64_t> CountManifestos(sql::Executor& db) { return orm::Count<model::Manifesto>(db); }

common::Result<ordered_json> ChatAllianceStats(sql::Executor& db) {
  return Grouped(db,
                 "SELECT alliance_name, COUNT(*) AS msg_count, COUNT(DISTINCT player_id) AS player_count "
                 "FROM chat_message GROUP BY alliance_name ORDER BY msg_count DESC, alliance_name ASC",
                 {{"alliance_name", Cell::kText}, {"msg_count", Cell::kInt}, {"player_count", Cell::kInt}});
}

common::Result<ordered_json> ManifestoAllianceStats(sql::Executor& db) {
  return Grouped(db,
                 "SELECT alliance_name, COUNT(*) AS msg_count FROM manifesto GROUP BY alliance_name "
                 "ORDER BY msg_count DESC, alliance_name ASC",
                 {{"alliance_name", Cell::kText}, {"msg_count", Cell::kInt}});
}

common::Result<ordered_json> ChatTopPlayers(sql::Executor& db, int64_t limit) {
  // A player's names and alliance are those of one of its rows: MIN() keeps the grouping valid under strict
  // GROUP BY.
  return Grouped(db,
                 "SELECT player_id, MIN(player_name) AS player_name, MIN(player_full_name) AS player_full_name, "
                 "MIN(alliance_name) AS alliance_name, COUNT(*) AS msg_count FROM chat_message GROUP BY player_id "
                 "ORDER BY msg_count DESC, player_id ASC LIMIT " +
                     std::to_string(limit),
                 {{"player_id", Cell::kInt},
                  {"player_name", Cell::kText},
                  {"player_full_name", Cell::kText},
                  {"alliance_name", Cell::kText},
                  {"msg_count", Cell::kInt}});
}

common::Result<ordered_json> ManifestoFactionStats(sql::Executor& db) {
  return Grouped(db,
                 "SELECT faction, COUNT(*) AS msg_count FROM manifesto GROUP BY faction "
                 "ORDER BY msg_count DESC, faction ASC",
                 {{"faction", Cell::kText}, {"msg_count", Cell::kInt}});
}

common::Result<int64_t> DeleteChatMessages(sql::Executor& db, const std::string& before_time) {
  return orm::Delete<model::ChatMessage>(db, BeforeCondition(before_time));
}

common::Result<int64_t> DeleteManifestos(sql::Executor& db, const std::string& before_time) {
  return orm::Delete<model::Manifesto>(db, BeforeCondition(before_time));
}

}  // namespace service
