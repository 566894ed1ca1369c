#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "model/task_records.h"
#include "service/points_rank.h"
#include "sql/db.h"

// The manual movements of points: adjustments, batches, transfers and revocations. Rows are never deleted; a
// transfer links its two rows and a revocation marks the row it cancels.
namespace service {

inline constexpr int64_t kMaxBatchItems = 200;
// The largest single movement, in points: far above any season's total, and small enough that no realistic
// number of movements adds up beyond what a reply can show exactly.
inline constexpr double kMaxMovementPoints = 1'000'000;
// Column sizes of the ledger, in characters; longer texts are refused on every engine alike.
inline constexpr size_t kMaxReasonChars = 255;
inline constexpr size_t kMaxLabelChars = 64;

struct AdjustInput {
  int64_t PlayerID = 0;
  double DeltaPoints = 0;
  std::string Reason{}, Category{}, Source{}, Operator{}, SeasonKey{};
  int64_t RelatedID = 0;
};

struct BatchAdjustItem {
  int64_t PlayerID = 0;
  double Delta = 0;
  std::string Reason{}, Category{};
};

struct BatchAdjustFailure {
  int64_t PlayerID = 0;
  double Delta = 0;
  std::string Error{};
};

struct BatchAdjustResult {
  std::vector<model::PointsLedger> Success;
  std::vector<BatchAdjustFailure> Failed;
};
nlohmann::ordered_json ToJSON(const BatchAdjustResult& r);

struct LedgerQuery {
  int64_t PlayerID = 0;
  std::string Source{}, Category{}, SeasonKey{}, Keyword{};
  int64_t FromAt = 0, ToAt = 0;
  int64_t Page = 0, PageSize = 0;
};

struct LedgerPage {
  std::vector<model::PointsLedger> Rows;
  int64_t Total = 0;
};

// Whether a points amount can become tenths: finite, and its tenths inside a signed 64-bit integer.
bool DeltaFitsTenths(double points);
// Whether a finite amount is no larger than one movement may be.
bool DeltaWithinBound(double points);
// A text that fits its column, or an error of ErrorKind::kInvalidInput naming the field.
common::Status CheckTextFits(std::string_view label, std::string_view text, size_t max_chars);

// Refuses with ErrorKind::kInvalidInput an amount that is not finite or above the bound, and a text (its own or
// the member's name and group) longer than its column.
common::Result<model::PointsLedger> AddManualPointsEx(sql::Executor* db, const AdjustInput& in);
// In one transaction: items refused for themselves land in failed, any other error writes nothing.
common::Result<BatchAdjustResult> BatchAdjustPoints(sql::Executor* db, const std::vector<BatchAdjustItem>& items,
                                                    const std::string& op, const std::string& default_reason,
                                                    const std::string& default_category);
// Both rows or neither.
common::Result<std::pair<model::PointsLedger, model::PointsLedger>> TransferPoints(sql::Executor* db, int64_t from_id,
                                                                                   int64_t to_id, double points,
                                                                                   const std::string& reason,
                                                                                   const std::string& op);
// Of two revocations of one row racing each other exactly one writes its row.
common::Result<model::PointsLedger> RevokeLedger(sql::Executor* db, int64_t ledger_id, const std::string& op,
                                                 const std::string& reason);
common::Result<LedgerPage> ListPointsLedgerEx(sql::Executor* db, const LedgerQuery& q);

struct PlayerPointsDetail {
  PointsRankItem Player;
  std::vector<model::PointsLedger> Ledger;
};
common::Result<PlayerPointsDetail> GetPlayerPointsDetail(sql::Executor* db, int64_t player_id);

}  // namespace service
