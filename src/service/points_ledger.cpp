#include "service/points_ledger.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <map>
#include <vector>

#include "common/strings.h"
#include "common/utf8.h"
#include "model/game_records.h"
#include "model/points_rules.h"
#include "sql/like.h"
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
constexpr const char* kTransferOut = "（转出）";
constexpr const char* kTransferIn = "（转入）";

std::unexpected<common::Error> MemberMissing() {
  return common::Fail("member not found", ErrorKind::kPointsMemberMissing);
}
std::unexpected<common::Error> AlreadyRevoked() {
  return common::Fail("ledger already revoked", ErrorKind::kPointsAlreadyRevoked);
}
std::unexpected<common::Error> Refuse(std::string message) {
  return common::Fail(std::move(message), ErrorKind::kInvalidInput);
}

std::string OrDefault(std::string v, const char* fallback) { return v.empty() ? fallback : v; }

std::string BoundText() { return fmt::format("{}", static_cast<int64_t>(kMaxMovementPoints)); }

// Errors that stop one item of a batch but not the batch.
bool RefusesItemOnly(const common::Error& e) {
  return e.Is(ErrorKind::kPointsMemberMissing) || e.Is(ErrorKind::kPointsZeroDelta) || e.Is(ErrorKind::kInvalidInput);
}

common::Result<model::TeamUser> FindMember(sql::Executor& db, int64_t id) {
  auto member = orm::First<model::TeamUser>(db, orm::Query().Eq("id", id));
  if (!member) return member.error().Is(ErrorKind::kNotFound) ? MemberMissing() : common::Fail(member.error());
  return member;
}

common::Status CheckRowTexts(const PointsLedger& row) {
  const struct {
    const char* label;
    const std::string& text;
    size_t max;
  } fields[] = {{"reason ", row.Reason, kMaxReasonChars},    {"category ", row.Category, kMaxLabelChars},
                {"operator ", row.Operator, kMaxLabelChars}, {"season_key ", row.SeasonKey, kMaxLabelChars},
                {"成员名", row.PlayerName, kMaxLabelChars},  {"分组名", row.GroupName, kMaxLabelChars}};
  for (const auto& f : fields) {
    if (auto st = CheckTextFits(f.label, f.text, f.max); !st) return st;
  }
  return common::Ok();
}

std::string TotalBoundText() {
  return fmt::format("{}.{}", model::kMaxFigureTenths / 10, model::kMaxFigureTenths % 10);
}

// Whether a sum of tenths moved by tenths is one a reply can show exactly, or at least closer to that: the way
// back for a total that rows stored before the bound took beyond it.
bool StaysShowable(__int128 sum, int64_t tenths) {
  const __int128 next = sum + tenths;
  const __int128 bound = model::kMaxFigureTenths;
  if (next >= -bound && next <= bound) return true;
  return (next < 0 ? -next : next) < (sum < 0 ? -sum : sum);
}

// The member's ledger sums a movement of this season changes: the sum of every row, and each season's (its rows
// and those without a season; a movement without a season counts in every season).
common::Status CheckMemberTotals(sql::Executor& db, int64_t player_id, const std::string& season_key, int64_t tenths) {
  auto rows = db.Raw("SELECT season_key, delta_tenths FROM points_ledger WHERE player_id = ?", {player_id});
  if (!rows) return common::Fail(rows.error());
  __int128 every = 0, seasonless = 0;
  std::map<std::string, __int128> seasons;
  for (const auto& row : rows->rows) {
    const int64_t delta = row[1].AsInt();
    every += delta;
    const std::string key = row[0].AsText();
    (key.empty() ? seasonless : seasons[key]) += delta;
  }
  std::vector<__int128> sums = {every, seasonless + (season_key.empty() ? 0 : seasons[season_key])};
  if (season_key.empty()) {
    for (const auto& [key, sum] : seasons) sums.push_back(seasonless + sum);
  }
  for (const __int128 sum : sums) {
    if (!StaysShowable(sum, tenths)) return Refuse("delta 超出范围，成员积分合计最多 ±" + TotalBoundText());
  }
  return common::Ok();
}

// Holds the members' rows until the transaction ends, so that a member's sum is read and its movement written with
// no other movement of that member between them. Taken first, in one order: MySQL reads the rows of a transaction
// as they were at its first plain read, which must come after the locks. SQLite needs nothing: its transactions
// begin with the write lock.
common::Status LockMembers(sql::Executor& tx, std::vector<int64_t> ids) {
  if (!tx.IsMySQL()) return common::Ok();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (int64_t id : ids) {
    auto locked = tx.Raw("SELECT id FROM team_user WHERE id = ? FOR UPDATE", {id});
    if (!locked) return common::Fail(locked.error());
  }
  return common::Ok();
}

// One movement of exact tenths for a member already read, inside a transaction that locked the member first.
common::Result<PointsLedger> InsertMovement(sql::Executor& db, const model::TeamUser& member, int64_t tenths,
                                            const AdjustInput& in) {
  PointsLedger row;
  row.PlayerID = member.Id;
  row.PlayerName = member.Name;
  row.GroupName = OrDefault(member.Group, kNoGroupName);
  row.DeltaTenths = tenths;
  row.Reason = OrDefault(common::TrimSpace(in.Reason), "特殊任务");
  row.Source = OrDefault(common::TrimSpace(in.Source), "manual");
  row.Category = OrDefault(common::TrimSpace(in.Category), tenths > 0 ? "奖励" : "惩罚");
  row.Operator = in.Operator;
  row.RelatedID = in.RelatedID;
  row.SeasonKey = common::TrimSpace(in.SeasonKey);
  if (row.SeasonKey.empty()) row.SeasonKey = CurrentSeasonKey();
  row.CreatedAt = static_cast<int64_t>(std::time(nullptr));
  if (auto st = CheckRowTexts(row); !st) return common::Fail(st.error());
  if (auto st = CheckMemberTotals(db, row.PlayerID, row.SeasonKey, tenths); !st) return common::Fail(st.error());
  if (auto st = orm::Insert(db, row); !st) return common::Fail(st.error());
  return row;
}

}  // namespace

bool DeltaFitsTenths(double points) { return std::isfinite(points) && std::fabs(points * 10) < kMaxTenths; }

bool DeltaWithinBound(double points) { return std::isfinite(points) && std::fabs(points) <= kMaxMovementPoints; }

common::Status CheckTextFits(std::string_view label, std::string_view text, size_t max_chars) {
  if (common::CountCodePoints(text) <= max_chars) return common::Ok();
  return Refuse(fmt::format("{}过长，最多 {} 个字符", label, max_chars));
}

common::Result<PointsLedger> AddManualPointsEx(sql::Executor* db, const AdjustInput& in) {
  if (!db) return common::Fail(kInvalidDB);
  if (!db->InTransaction()) {
    // The sum is checked and the row written in one transaction: apart, racing movements all pass the check.
    common::Result<PointsLedger> row = common::Fail(kInvalidDB);
    auto st = db->Transaction([&](sql::Executor& tx) -> common::Status {
      if (auto locked = LockMembers(tx, {in.PlayerID}); !locked) return locked;
      row = AddManualPointsEx(&tx, in);
      return row ? common::Ok() : common::Fail(row.error());
    });
    if (!row) return row;
    if (!st) return common::Fail(st.error());
    return row;
  }
  auto member = FindMember(*db, in.PlayerID);
  if (!member) return common::Fail(member.error());
  if (!DeltaFitsTenths(in.DeltaPoints)) return Refuse("delta is not a finite number of points");
  if (!DeltaWithinBound(in.DeltaPoints)) return Refuse("delta 超出范围，单次最多 ±" + BoundText());
  const int64_t tenths = model::PointsToTenths(std::round(in.DeltaPoints * 10) / 10);
  if (tenths == 0) return common::Fail("delta cannot be zero", ErrorKind::kPointsZeroDelta);
  return InsertMovement(*db, *member, tenths, in);
}

common::Result<BatchAdjustResult> BatchAdjustPoints(sql::Executor* db, const std::vector<BatchAdjustItem>& items,
                                                    const std::string& op, const std::string& default_reason,
                                                    const std::string& default_category) {
  if (!db) return common::Fail(kInvalidDB);
  BatchAdjustResult out;
  if (static_cast<int64_t>(items.size()) > kMaxBatchItems) return Refuse("batch size exceeds 200");
  if (auto st = CheckTextFits("reason ", common::TrimSpace(default_reason), kMaxReasonChars); !st) {
    return common::Fail(st.error());
  }
  if (auto st = CheckTextFits("category ", common::TrimSpace(default_category), kMaxLabelChars); !st) {
    return common::Fail(st.error());
  }
  // Oversized amounts are a mistake in the request as a whole: refused before anything is written.
  for (const auto& item : items) {
    if (std::isfinite(item.Delta) && !DeltaWithinBound(item.Delta)) {
      return Refuse(fmt::format("delta 超出范围，单次最多 ±{}（player_id {}）", BoundText(), item.PlayerID));
    }
  }
  // One transaction: a batch cut short by a fault or a stop leaves no row, so resending it credits nobody twice.
  std::vector<int64_t> members;
  for (const auto& item : items) members.push_back(item.PlayerID);
  auto st = db->Transaction([&](sql::Executor& tx) -> common::Status {
    out = {};  // a transaction run again after a lost connection starts over
    if (auto locked = LockMembers(tx, members); !locked) return locked;
    for (const auto& item : items) {
      AdjustInput in{.PlayerID = item.PlayerID,
                     .DeltaPoints = item.Delta,
                     .Reason = common::TrimSpace(item.Reason).empty() ? default_reason : item.Reason,
                     .Category = common::TrimSpace(item.Category).empty() ? default_category : item.Category,
                     .Source = "batch",
                     .Operator = op};
      auto row = AddManualPointsEx(&tx, in);
      if (row) {
        out.Success.push_back(std::move(*row));
      } else if (RefusesItemOnly(row.error())) {
        out.Failed.push_back({item.PlayerID, item.Delta, row.error().message()});
      } else {
        return common::Fail(row.error());
      }
    }
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return out;
}

common::Result<std::pair<PointsLedger, PointsLedger>> TransferPoints(sql::Executor* db, int64_t from_id, int64_t to_id,
                                                                     double points, const std::string& reason,
                                                                     const std::string& op) {
  if (from_id == to_id) return common::Fail("transfer requires different players", ErrorKind::kPointsSamePlayer);
  if (points <= 0) return common::Fail("delta cannot be zero", ErrorKind::kPointsZeroDelta);
  if (!db) return common::Fail(kInvalidDB);
  const std::string why = OrDefault(common::TrimSpace(reason), "积分转移");
  // The reason carries a suffix in the row: what the caller may type is shorter by it.
  const size_t room = kMaxReasonChars - common::CountCodePoints(kTransferOut);
  if (auto st = CheckTextFits("reason ", why, room); !st) return common::Fail(st.error());
  std::pair<PointsLedger, PointsLedger> rows;
  auto st = db->Transaction([&](sql::Executor& tx) -> common::Status {
    if (auto locked = LockMembers(tx, {from_id, to_id}); !locked) return locked;
    auto out = AddManualPointsEx(&tx, {.PlayerID = from_id,
                                       .DeltaPoints = -points,
                                       .Reason = why + kTransferOut,
                                       .Category = "转移",
                                       .Source = "transfer",
                                       .Operator = op});
    if (!out) return common::Fail(out.error());
    auto in = AddManualPointsEx(&tx, {.PlayerID = to_id,
                                      .DeltaPoints = points,
                                      .Reason = why + kTransferIn,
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
  if (row->DeltaTenths == std::numeric_limits<int64_t>::min()) return Refuse("ledger entry can't be negated");
  std::string why = common::TrimSpace(reason);
  if (auto st = CheckTextFits("reason ", why, kMaxReasonChars); !st) return common::Fail(st.error());
  // The reason made here quotes the revoked one; cut to the column, it still names it.
  if (why.empty()) why = common::CutCodePoints("撤销: " + row->Reason, kMaxReasonChars);
  PointsLedger written;
  auto st = db->Transaction([&](sql::Executor& tx) -> common::Status {
    if (auto locked = LockMembers(tx, {row->PlayerID}); !locked) return locked;
    // Marked only while still unmarked: of two racing revocations the second changes nothing and stops here.
    auto marked =
        orm::Update<PointsLedger>(tx, orm::Query().Eq("id", row->ID).Eq("reversed", false), {{"reversed", true}});
    if (!marked) return common::Fail(marked.error());
    if (*marked == 0) return AlreadyRevoked();
    auto member = FindMember(tx, row->PlayerID);
    if (!member) return common::Fail(member.error());
    // Exactly the revoked tenths, unbounded: a row written before movements were bounded can be undone too.
    auto back = InsertMovement(tx, *member, -row->DeltaTenths,
                               {.Reason = why,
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
    const std::string like = sql::LikeContains(in.Keyword);
    q.Where("(" + sql::Like("reason") + " OR " + sql::Like("operator") + " OR " + sql::Like("player_name") + ")",
            {like, like, like});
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
  auto ranked = RankPoints(db, {.Limit = 1000});
  if (!ranked) return common::Fail(ranked.error());
  for (auto& r : ranked->Items) {
    if (r.PlayerID != player_id) continue;
    out.Player = std::move(r);
    found = true;
    break;
  }
  for (const auto& m : ranked->LeftOut) {
    if (m.PlayerID == player_id) {
      return common::Fail(fmt::format("points sum out of range: player_id {} ({})", m.PlayerID, m.Name));
    }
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
