#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "service/points_rank.h"
#include "sql/db.h"

// Read-only views of the member ranking of the current season: the overview figures and the CSV sheet.
namespace service {

struct PointsStats {
  int64_t MemberCount = 0, ScoredCount = 0;
  double TotalPointsSum = 0, AvgPoints = 0, MedianPoints = 0, MaxPoints = 0, MinPoints = 0;
  double ManualTotal = 0, ManualPositive = 0, ManualNegative = 0;
  int64_t LedgerCount = 0;
  struct LevelCount {
    std::string Name, Color;
    int64_t Count = 0;
  };
  std::vector<LevelCount> LevelDistribution;
  std::vector<PointsGroupRankItem> TopGroups;
  std::vector<PointsRankItem> TopPlayers;
  std::vector<std::pair<std::string, double>> DimTotals;  // in the order of the dimension keys
  std::string Formula, SeasonKey, SeasonName;
};
nlohmann::ordered_json ToJSON(const PointsStats& s);

// The median of tenths: the middle one, or the two middle ones added and halved toward zero.
int64_t MedianTenths(std::vector<int64_t> tenths);

// A member whose figures would take the alliance's sums beyond the range a reply shows exactly is left out of
// them, with a log line.
common::Result<PointsStats> GetPointsStats(sql::Executor* db);

// One CSV field: quoted when it holds a comma, quote, CR or LF, begins with white space or is exactly "\.".
std::string CSVField(std::string_view s);
// The ranking sheet without the byte-order mark: a header line and one line per member, LF line ends.
common::Result<std::string> ExportPointsRankCSV(sql::Executor* db);

}  // namespace service
