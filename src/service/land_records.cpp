#include "service/land_records.h"

#include "sql/like.h"
#include "sql/orm/for_each.h"
#include "sql/orm/orm.h"

namespace service {
namespace {

namespace orm = sql::orm;

constexpr const char* kOrder = "attack_time DESC";

orm::Query LandQuery(const LandFilter& f) {
  orm::Query q;
  if (f.only_members) q.Where("player_id IN (SELECT id FROM team_user)");
  if (!f.player_name.empty()) q.Where(sql::Like("player_name"), {sql::LikeContains(f.player_name)});
  if (f.is_success) q.Where("is_success = ?", {*f.is_success});
  if (!f.group_name.empty()) q.Where("player_id IN (SELECT id FROM team_user WHERE `group` = ?)", {f.group_name});
  if (f.start_time) q.Where("attack_time >= ?", {*f.start_time});
  if (f.end_time) q.Where("attack_time <= ?", {*f.end_time});
  return q;
}

// The land-record columns the sheet shows: the export reads these alone and spares the others' reading,
// sorting and conversion.
const orm::Table& LandSheetColumns() {
  static const orm::Table t = [] {
    const orm::Table& full = model::LandRecord::Descriptor();
    std::vector<orm::Column> columns;
    for (const char* name :
         {"player_name", "land_pos", "land_name", "land_level", "is_success", "defender_name", "attack_time"}) {
      columns.push_back(*full.Find(name));
    }
    return orm::Table(full.name(), std::move(columns));
  }();
  return t;
}

}  // namespace

common::Result<int64_t> CountLandRecords(sql::Executor& db, const LandFilter& f) {
  return orm::Count<model::LandRecord>(db, LandQuery(f));
}

common::Status ForEachLandRecord(sql::Executor& db, const LandFilter& f, int64_t limit, int64_t offset,
                                 const LandRecordVisit& visit) {
  orm::Query q = LandQuery(f);
  q.Order(kOrder);
  if (limit >= 0) q.Limit(limit);
  if (offset > 0) q.Offset(offset);
  return orm::ForEach<model::LandRecord>(db, model::LandRecord::Descriptor(), q, visit);
}

common::Status ForEachLandSheetRecord(sql::Executor& db, const LandFilter& f, const LandRecordVisit& visit) {
  orm::Query q = LandQuery(f);
  q.Order(kOrder);
  return orm::ForEach<model::LandRecord>(db, LandSheetColumns(), q, visit);
}

common::Result<std::vector<LandPlayerStats>> LandStatsByPlayer(sql::Executor& db, const std::string& name_contains) {
  auto rows = db.Raw(
      "SELECT player_id, player_name, COUNT(*) as total_count, "
      "SUM(CASE WHEN is_success = 1 THEN 1 ELSE 0 END) as success_count, "
      "SUM(CASE WHEN is_success = 0 THEN 1 ELSE 0 END) as fail_count "
      "FROM land_record WHERE (? = '' OR player_name LIKE ? ESCAPE '!') GROUP BY player_id, player_name "
      "ORDER BY total_count DESC",
      {name_contains, sql::LikeContains(name_contains)});
  if (!rows) return common::Fail(rows.error());
  std::vector<LandPlayerStats> out;
  out.reserve(rows->rows.size());
  for (const auto& r : rows->rows) {
    out.push_back({r[0].AsInt(), r[1].AsText(), r[2].AsInt(), r[3].AsInt(), r[4].AsInt()});
  }
  return out;
}

}  // namespace service
