#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "sql/db.h"

// Per map position: who attacked and defended there, in how many battle reports, and how often each member
// attacked those positions in the siege reports. Built afresh from the game database on every call.
namespace service {

struct BattlefieldStatsQuery {
  std::string UnionName;  // either side's alliance, exact; empty: none
  std::string GroupName;  // own-alliance group; non-empty: only its members
  bool OnlyMembers = false;
  int64_t MinHp = 0;  // <= 0: none
  std::string Nonpc;  // "1": only battles without a non-player side
  std::string WidName;
  int64_t MinX = 0, MaxX = 0, MinY = 0, MaxY = 0;
  bool HasMinX = false, HasMaxX = false, HasMinY = false, HasMaxY = false;

  bool includesCoordinate(int64_t x, int64_t y) const;
};

struct BattlefieldStatsRow {
  std::string Wid, WidName;
  int64_t AttackCount = 0, DefendCount = 0, ReportCount = 0;
  std::string AttackUnions, DefendUnions;
  int64_t X = 0, Y = 0;
  std::string AttackNames, DefendNames;
};

struct BattlefieldPersonRow {
  std::string Wid, WidName;
  int64_t X = 0, Y = 0;
  std::string PlayerName, UnionName, GroupName;
  int64_t ReportCount = 0, AttackCount = 0, DefendCount = 0;
};

struct BattlefieldDispatchRow {
  std::string UnionName, GroupName, PlayerName;
  int64_t DispatchCount = 0;
};

// The person rows of the export without strings of their own: each names its place and its texts by index, so that
// the many rows of the same few names cost no copies.
struct BattlefieldPersons {
  struct Place {
    std::string Wid, WidName;
    int64_t X = 0, Y = 0;
  };
  struct Row {
    uint32_t Place = 0, PlayerName = 0, UnionName = 0, GroupName = 0;  // into places, texts
    int64_t ReportCount = 0, AttackCount = 0, DefendCount = 0;
  };
  std::vector<std::string> texts;  // the trimmed names; 0 is the empty one
  std::vector<Place> places;
  std::vector<Row> rows;  // in the order of sortBattlefieldPersonRows

  size_t size() const { return rows.size(); }
};

struct BattlefieldRows {
  std::vector<BattlefieldStatsRow> stats;  // report count down, then place name, then position
  BattlefieldPersons persons;
};

// Empty, "-", "无" or "未知" once trimmed: a name that stands for nobody.
bool isEmptyBattlefieldValue(std::string_view value);
// Numbered groups by their first number (2组 before 10组), else byte order. Not transitive over mixes of
// numbered and plain names: sort with it only by std::stable_sort.
int compareGroupName(std::string_view left, std::string_view right);

// The statistics rows alone, without the joined names (AttackNames, DefendNames stay empty); the export's first sheet
// has the same rows with their names.
common::Result<std::vector<BattlefieldStatsRow>> buildBattlefieldStats(sql::Executor& db,
                                                                       const BattlefieldStatsQuery& q);
// What the dispatch query needs of the statistics rows: whether there are any, and their positions.
struct BattlefieldDispatchScope {
  bool any_place = false;
  std::vector<int64_t> wids;
};
BattlefieldDispatchScope battlefieldDispatchScope(const std::vector<BattlefieldStatsRow>& stats);

// The rows of the export; stats_ready, when given, gets the dispatch scope as soon as the statistics rows are known,
// before the person rows are built, so the dispatch query can start meanwhile.
common::Result<BattlefieldRows> buildBattlefieldExportRows(
    sql::Executor& db, const BattlefieldStatsQuery& q,
    const std::function<void(BattlefieldDispatchScope)>& stats_ready = {});
// Every member of the filter with the siege reports they attacked at the positions of the rows.
common::Result<std::vector<BattlefieldDispatchRow>> buildBattlefieldDispatchRows(
    sql::Executor& db, const BattlefieldStatsQuery& q, const std::vector<BattlefieldStatsRow>& stats);
common::Result<std::vector<BattlefieldDispatchRow>> buildBattlefieldDispatchRows(sql::Executor& db,
                                                                                 const BattlefieldStatsQuery& q,
                                                                                 const BattlefieldDispatchScope& scope);

void sortBattlefieldPersonRows(std::vector<BattlefieldPersonRow>& rows);
void sortBattlefieldDispatchRows(std::vector<BattlefieldDispatchRow>& rows);

}  // namespace service
