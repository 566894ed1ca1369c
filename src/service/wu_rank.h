#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sql/db.h"

// Members and groups ranked by their martial merit (wu), or by its gain since yesterday or the week's start.
namespace service {

struct WuPersonalRankItem {
  int64_t Rank = 0;
  int64_t PlayerID = 0;
  std::string Name;
  std::string Group;
  int64_t Wu = 0;
  int64_t DeltaWu = 0;
  int64_t Power = 0;
};

struct WuGroupRankItem {
  int64_t Rank = 0;
  std::string Group;
  int64_t MemberCount = 0;
  int64_t TotalWu = 0;
  int64_t AverageWu = 0;
  int64_t ZeroWuCount = 0;
  int64_t DeltaTotalWu = 0;
};

struct WuRankResult {
  // Personal items, or group items for the group board.
  std::vector<WuPersonalRankItem> Personal;
  std::vector<WuGroupRankItem> Groups;
  bool IsGroupRanking = false;
  std::string Period;
  std::string Scope;
  std::string Note;
  std::string BaseDate;
  std::string CompareDate;

  // The items as a JSON array appended to out.
  void AppendItemsJSON(std::string& out) const;
  // {"items", "period", "scope", "count"}, then "note", "base_date" and "compare_date" when not empty, as compact
  // JSON text appended to out.
  void AppendJSON(std::string& out) const;
};

// Today's snapshot of every member of the database's member list.
void UpsertWuSnapshotsFromDB(const sql::DBPtr& db);

// now_unix is the moment "today" and the week are taken from (local time).
WuRankResult GetWuRank(sql::DB& db, std::string scope, const std::string& group, std::string period,
                       const std::string& name, int64_t limit, int64_t now_unix);
WuRankResult GetWuRank(sql::DB& db, std::string scope, const std::string& group, std::string period,
                       const std::string& name, int64_t limit);

// Local midnight of the Monday that starts the week (Monday to Sunday) holding t.
int64_t weekStartMonday(int64_t unix_seconds);

using WuBase = std::map<int64_t, int64_t>;
WuBase loadSnapshotMap(sql::DB& db, const std::string& date);
// Each player's wu at its earliest snapshot between both dates, included.
WuBase loadEarliestSnapshotInRange(sql::DB& db, const std::string& start_date, const std::string& end_date);

void sortWuPersonalItems(std::vector<WuPersonalRankItem>& items, bool by_gain);
void sortWuGroupItems(std::vector<WuGroupRankItem>& items, bool by_gain);

}  // namespace service
