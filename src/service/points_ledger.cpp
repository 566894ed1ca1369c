#include "service/points_ledger.h"

#include <cmath>
#include <ctime>
#include <limits>

#include "common/strings.h"
#include "model/game_records.h"
#include "model/points_rules.h"
#include "sql/orm/json.h"
#include "sql/orm/orm.h"

namespace service {
namespace {

namespace orm = sql::orm;
using common::ErrorKind;
using model::PointsLedger;

constexpr const char* kInvalidDB = "invalid db";
constexpr int64_t kDefaultPageSize = 20;
constexpr int64_t kMaxPageSize = 200;
constexpr int64_t kDetailRows = 50;
// Every double below this magnitude turns into tenths that fit a signed 64-bit integer.
constexpr double kMaxTenths = 9.2e18;

std::unexpected<common::Error> MemberMissing() {
  return common::Fail("member not found", ErrorKind::kPointsMemberMissing);
}
std::unexpected<common::Error> AlreadyRevoked() {
  return common::Fail("ledger already revoked", ErrorKind::kPointsAlreadyRevoked);
}

std::string OrDefault(std::string v, const char* fallback) { return v.empty() ? fallback : v; }

}  // namespace

bool DeltaFitsTenths(double points) { return std::isfinite(points) && std::fabs(points * 10) < kMaxTenths; }

common::Result<PointsLedger> AddManualPointsEx(sql::Executor* db, const AdjustInput& in) {
  if (!db) return common::Fail(kInvalidDB);
  auto member = orm::First<model::TeamUser>(*db, orm::Query().Eq("id", in.PlayerID));
  if (!member) return member.error().Is(ErrorKind::kNotFound) ? MemberMissing() : common::Fail(member.error());
  if (!DeltaFitsTenths(in.DeltaPoints)) return common::Fail("delta is not a finite number of points");
  const int64_t tenths = model::PointsToTenths(std::round(in.DeltaPoints * 10) / 10);
  if (tenths == 0) return common::Fail("delta cannot be zero", ErrorKind::kPointsZeroDelta);

  PointsLedger row;
  row.PlayerID = member->Id;
  row.PlayerName = member->Name;
  row.GroupName = OrDefault(member->Group, kNoGroupName);
  row.DeltaTenths = tenths;
  row.Reason = OrDefault(common::TrimSpace(in.Reason), "特殊任务");
  row.Source = OrDefault(common::TrimSpace(in.Source), "manual");
  row.Category = OrDefault(common::TrimSpace(in.Category), tenths > 0 ? "奖励" : "惩罚");
  row.Operator = in.Operator;
  row.RelatedID = in.RelatedID;
  row.SeasonKey = common::TrimSpace(in.SeasonKey);
  if (row.SeasonKey.empty()) row.SeasonKey = CurrentSeasonKey();
  row.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  if (auto st = orm::Insert(*db, row); !st) return common::Fail(st.error());
  return row;
}

common::Result<BatchAdjustResult> BatchAdjustPoints(sql::Executor* db, const std::vector<BatchAdjustItem>& items,
                                                    const std::string& op, const std::string& default_reason,
                                                    const std::string& default_category) {
  if (!db) return common::Fail(kInvalidDB);
  BatchAdjustResult out;
  if (static_cast<int64_t>(items.size()) > kMaxBatchItems) return common::Fail("batch size exceeds 200");
  for (const auto& item : items) {
    AdjustInput in{.PlayerID = item.PlayerID,
                   .DeltaPoints = item.Delta,
                   .Reason = common::TrimSpace(item.Reason).empty() ? default_reason : item.Reason,
                   .Category = common::TrimSpace(item.Category).empty() ? default_category : item.Category,
                   .Source = "batch",
                   .Operator = op};
    auto row = AddManualPointsEx(db, in);
    if (row) {
      out.Success.push_back(std::move(*row));
    } else {
      out.Failed.push_back({item.PlayerID, item.Delta, row.error().message()});
    }
  }
  return out;
}

common::Result<std::pair<PointsLedger, PointsLedger>> TransferPoints(sql::Executor* db, int64_t from_id, int64_t to_id,
                                                                     double points, const std::string& reason,
                                                                     const std::string& op) {
  if (from_id == to_id) return common::Fail("transfer requires different players", ErrorKind::kPointsSamePlayer);
  if (points <= 0) return common::Fail("delta cannot be zero", ErrorKind::kPointsZeroDelta);
  if (!db) return common::Fail(kInvalidDB);
  const std::string why = OrDefault(common::TrimSpace(reason), "积分转移");
  std::pair<PointsLedger, PointsLedger> rows;
  auto st = db->Transaction([&](sql::Executor& tx) -> common::Status {
    auto out = AddManualPointsEx(&tx, {.PlayerID = from_id,
                                       .DeltaPoints = -points,
                                       .Reason = why + "（转出）",
                                       .Category = "转移",
                                       .Source = "transfer",
                                       .Operator = op});
    if (!out) return common::Fail(out.error());
    auto in = AddManualPointsEx(&tx, {.PlayerID = to_id,
                                      .DeltaPoints = points,
                                      .Reason = why + "（转入）",
                                      .Category = "转移",
                                      .Source = "transfer",
                                      .Operator = op,
                                      .RelatedID = out->ID});
    if (!in) return common::Fail(in.error());
    auto linked = orm::Update<PointsLedger>(tx, orm::Query().Eq("id", out->ID), {{"related_id", in->ID}});
    if (!linked) return common::Fail(linked.error());
    out->RelatedID = in->ID;
    rows = {std::move(*out), std::move(*in)};
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return rows;
}

common::Result<PointsLedger> RevokeLedger(sql::Executor* db, int64_t ledger_id, const std::string& op,
                                          const std::string& reason) {
  if (!db) return common::Fail(kInvalidDB);
  auto row = orm::First<PointsLedger>(*db, orm::Query().Eq("id", ledger_id));
  if (!row) {
    if (row.error().Is(ErrorKind::kNotFound)) {
      return common::Fail("ledger entry not found", ErrorKind::kPointsLedgerMissing);
    }
    return common::Fail(row.error());
  }
  if (row->Reversed || row->Source == "revoke") return AlreadyRevoked();
  std::string why = common::TrimSpace(reason);
  if (why.empty()) why = "撤销: " + row->Reason;
  PointsLedger written;
  auto st = db->Transaction([&](sql::Executor& tx) -> common::Status {
    // Marked only while still unmarked: of two racing revocations the second changes nothing and stops here.
    auto marked =
        orm::Update<PointsLedger>(tx, orm::Query().Eq("id", row->ID).Eq("reversed", false), {{"reversed", true}});
    if (!marked) return common::Fail(marked.error());
    if (*marked == 0) return AlreadyRevoked();
    auto back = AddManualPointsEx(&tx, {.PlayerID = row->PlayerID,
                                        .DeltaPoints = -model::TenthsToPoints(row->DeltaTenths),
                                        .Reason = why,
                                        .Category = "撤销",
                                        .Source = "revoke",
                                        .Operator = op,
                                        .SeasonKey = row->SeasonKey,
                                        .RelatedID = row->ID});
    if (!back) return common::Fail(back.error());
    written = std::move(*back);
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return written;
}

common::Result<LedgerPage> ListPointsLedgerEx(sql::Executor* db, const LedgerQuery& in) {
  if (!db) return common::Fail(kInvalidDB);
  const int64_t size = in.PageSize <= 0 || in.PageSize > kMaxPageSize ? kDefaultPageSize : in.PageSize;
  const int64_t page = in.Page <= 0 ? 1 : in.Page;
  orm::Query q;
  if (in.PlayerID > 0) q.Eq("player_id", in.PlayerID);
  if (!in.Source.empty()) q.Eq("source", in.Source);
  if (!in.Category.empty()) q.Eq("category", in.Category);
  if (!in.SeasonKey.empty()) q.Where("(season_key = ? OR season_key = '' OR season_key IS NULL)", {in.SeasonKey});
  if (!in.Keyword.empty()) {
    const std::string like = "%" + in.Keyword + "%";
    q.Where("(reason LIKE ? OR operator LIKE ? OR player_name LIKE ?)", {like, like, like});
  }
  if (in.FromAt > 0) q.Where("created_at >= ?", {in.FromAt});
  if (in.ToAt > 0) q.Where("created_at <= ?", {in.ToAt});
  LedgerPage out;
  if (auto n = orm::Count<PointsLedger>(*db, q)) out.Total = *n;
  // A page past the end of every possible table gives no rows instead of an overflowing offset.
  const int64_t max_page = std::numeric_limits<int64_t>::max() / size;
  if (page - 1 >= max_page) return out;
  q.Order("created_at DESC, id DESC").Limit(size).Offset((page - 1) * size);
  auto rows = orm::Find<PointsLedger>(*db, q);
  if (!rows) return common::Fail(rows.error());
  out.Rows = std::move(*rows);
  return out;
}

common::Result<PlayerPointsDetail> GetPlayerPointsDetail(sql::Executor* db, int64_t player_id) {
  if (!db) return common::Fail(kInvalidDB);
  PlayerPointsDetail out;
  bool found = false;
  for (auto& r : ListPointsRankEx(db, {.Limit = 1000})) {
    if (r.PlayerID != player_id) continue;
    out.Player = std::move(r);
    found = true;
    break;
  }
  if (!found) return MemberMissing();
  auto page = ListPointsLedgerEx(db, {.PlayerID = player_id, .Page = 1, .PageSize = kDetailRows});
  if (!page) return common::Fail(page.error());
  out.Ledger = std::move(page->Rows);
  return out;
}

nlohmann::ordered_json ToJSON(const BatchAdjustResult& r) {
  nlohmann::ordered_json failed = nlohmann::ordered_json::array();
  for (const auto& f : r.Failed) {
    failed.push_back({{"player_id", f.PlayerID},
                      {"delta", std::isfinite(f.Delta) ? nlohmann::ordered_json(f.Delta) : nullptr},
                      {"error", f.Error}});
  }
  return {{"success", sql::orm::ToJSON(r.Success)}, {"failed", failed}};
}

}  // namespace service
