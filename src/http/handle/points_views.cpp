#include "http/handle/points_views.h"

#include <charconv>
#include <cmath>
#include <string>
#include <vector>

#include "common/number.h"
#include "common/strings.h"
#include "http/body_fields.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/params.h"
#include "http/response.h"
#include "service/points_ledger.h"
#include "service/points_rank.h"
#include "service/points_settings.h"
#include "service/points_stats.h"
#include "sql/orm/json.h"

namespace http::handle::points {
namespace {

using common::ErrorKind;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr const char* kBadDelta = "delta 无效，支持如 1、0.5、-1";
constexpr const char* kBadTransferAmount = "转移积分需为正数";
constexpr const char* kQueryFailed = "查询失败: ";
constexpr int64_t kMaxRank = 1000;
constexpr int64_t kDefaultRank = 200;
constexpr int64_t kMaxGroups = 500;
constexpr int64_t kDefaultGroups = 100;
constexpr int kExpLow = -4;
constexpr int kExpHigh = 6;

std::string currentOperator(const Context& c) {
  const auto* name = c.GetAs<std::string>(middleware::kCtxUsername);
  return name && !name->empty() ? *name : "admin";
}

ordered_json LedgerRow(const model::PointsLedger& row) {
  ordered_json j = sql::orm::ToJSON(row);
  j["delta"] = model::TenthsToPoints(row.DeltaTenths);
  return j;
}
ordered_json LedgerRows(const std::vector<model::PointsLedger>& rows) {
  ordered_json out = ordered_json::array();
  for (const auto& r : rows) out.push_back(LedgerRow(r));
  return out;
}

template <class T>
ordered_json Items(const std::vector<T>& items) {
  ordered_json out = ordered_json::array();
  for (const auto& i : items) out.push_back(service::ToJSON(i));
  return out;
}

void writePointsAdjustError(Context& c, const common::Error& e) {
  if (e.Is(ErrorKind::kPointsMemberMissing)) return ReplyError(c, 404, "成员不存在，请先同步同盟成员");
  if (e.Is(ErrorKind::kPointsZeroDelta)) return ReplyError(c, 400, "delta 不能为 0");
  if (e.Is(ErrorKind::kPointsSamePlayer)) return ReplyError(c, 400, "转移双方不能是同一人");
  // Bounds of amounts and texts, the same on every engine.
  if (e.Is(ErrorKind::kInvalidInput)) return ReplyError(c, 400, e.message());
  ReplyError(c, 500, "操作失败: " + e.message());
}

// A whole number above 0, or none.
std::optional<int64_t> PositiveID(const std::string& text) {
  auto v = common::ReadInt64(text);
  if (!v || *v <= 0) return std::nullopt;
  return v;
}

// A finite amount whose tenths fit, or none.
std::optional<double> Amount(const std::string& text) {
  auto v = common::ReadFloat64(text);
  if (!v || !service::DeltaFitsTenths(*v)) return std::nullopt;
  return v;
}

std::string ShortestFloat(double v) {
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const std::string text(buf, sci.ptr);
  const int exp = std::stoi(text.substr(text.find('e') + 1));
  if (exp < kExpLow || exp >= kExpHigh) return text;
  auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, fixed.ptr);
}

}  // namespace

std::string ParamText(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_float()) return ShortestFloat(v.get<double>());
  return v.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::string strFrom(const json& params, std::string_view key, std::initializer_list<std::string_view> fallbacks) {
  if (params.is_object()) {
    auto it = params.find(key);
    if (it != params.end() && !it->is_null()) {
      std::string text = common::TrimSpace(ParamText(*it));
      if (!text.empty() && text != "<nil>") return text;
    }
  }
  for (auto f : fallbacks) {
    if (!common::TrimSpace(f).empty()) return std::string(f);
  }
  return "";
}

void PointsRankList(Context& c, sql::DB& db) {
  service::PointsRankOptions opts{.Group = common::TrimSpace(c.Query("group")),
                                  .Name = common::TrimSpace(c.Query("name")),
                                  .Limit = SizeWithin(common::TrimSpace(c.Query("limit")), 1, kMaxRank, kDefaultRank),
                                  .SeasonKey = common::TrimSpace(c.Query("season")),
                                  .SortBy = common::TrimSpace(c.Query("sort"))};
  auto ranked = service::RankPoints(&db, opts);
  if (!ranked) return ReplyError(c, 500, kQueryFailed + ranked.error().message());
  Response{200, "",
           ordered_json{{"items", Items(ranked->Items)},
                        {"count", ranked->Items.size()},
                        {"total", ranked->Total},
                        {"rules", service::GetPointsRules().RulesPayload()},
                        {"levels", model::ToJSON(service::GetPointsLevels())},
                        {"season", model::ToJSON(service::GetPointsSeason())}}}
      .Success(c);
}

void PointsGroupRankList(Context& c, sql::DB& db) {
  auto items =
      service::ListPointsGroupRank(&db, SizeWithin(common::TrimSpace(c.Query("limit")), 1, kMaxGroups, kDefaultGroups));
  if (!items) return ReplyError(c, 500, kQueryFailed + items.error().message());
  Response{200, "", ordered_json{{"items", Items(*items)}, {"count", items->size()}}}.Success(c);
}

void PointsStatsGet(Context& c, sql::DB& db) {
  auto stats = service::GetPointsStats(&db);
  if (!stats) return ReplyError(c, 500, kQueryFailed + stats.error().message());
  Response{200, "", service::ToJSON(*stats)}.Success(c);
}

void PointsPlayerDetail(Context& c, sql::DB& db) {
  auto id = PositiveID(c.Param("id"));
  if (!id) return ReplyError(c, 400, "player id 无效");
  auto detail = service::GetPlayerPointsDetail(&db, *id);
  if (!detail) {
    if (detail.error().Is(ErrorKind::kPointsMemberMissing)) return ReplyError(c, 404, "成员不存在");
    return ReplyError(c, 500, kQueryFailed + detail.error().message());
  }
  Response{200, "", ordered_json{{"player", service::ToJSON(detail->Player)}, {"ledger", LedgerRows(detail->Ledger)}}}
      .Success(c);
}

void PointsExport(Context& c, sql::DB& db) {
  auto text = service::ExportPointsRankCSV(&db);
  if (!text) return ReplyError(c, 500, "导出失败: " + text.error().message());
  c.SetHeader("Content-Disposition", "attachment; filename=points_rank.csv");
  std::string body = "\xEF\xBB\xBF";
  body += *text;
  c.Data(200, "text/csv; charset=utf-8", std::move(body));
}

void PointsLedgerList(Context& c, sql::DB& db) {
  const int64_t page = IntOrAbsent(c.GetQuery("page"), 1);
  const int64_t page_size = IntOrAbsent(c.GetQuery("page_size"), 20);
  service::LedgerQuery q{.PlayerID = IntOr(c.Query("player_id")),
                         .Source = common::TrimSpace(c.Query("source")),
                         .Category = common::TrimSpace(c.Query("category")),
                         .SeasonKey = common::TrimSpace(c.Query("season")),
                         .Keyword = common::TrimSpace(c.Query("keyword")),
                         .FromAt = IntOr(c.Query("from")),
                         .ToAt = IntOr(c.Query("to")),
                         .Page = page,
                         .PageSize = page_size};
  auto rows = service::ListPointsLedgerEx(&db, q);
  if (!rows) return ReplyError(c, 500, "查询流水失败: " + rows.error().message());
  Response{
      200, "",
      ordered_json{{"list", LedgerRows(rows->Rows)}, {"total", rows->Total}, {"page", page}, {"page_size", page_size}}}
      .Success(c);
}

void PointsAdjust(Context& c, sql::DB& db) {
  auto body = readJSONOrForm(c);
  if (body.body_error) return ReplyUnreadableBody(c, *body.body_error);
  auto field = [&](const char* key) { return strFrom(body.fields, key, {c.PostForm(key), c.Query(key)}); };
  auto id = PositiveID(field("player_id"));
  if (!id) return ReplyError(c, 400, "player_id 无效");
  auto delta = Amount(field("delta"));
  if (!delta) return ReplyError(c, 400, kBadDelta);
  auto row = service::AddManualPointsEx(&db, {.PlayerID = *id,
                                              .DeltaPoints = *delta,
                                              .Reason = field("reason"),
                                              .Category = field("category"),
                                              .Source = "manual",
                                              .Operator = currentOperator(c)});
  if (!row) return writePointsAdjustError(c, row.error());
  Response{200, "积分调整成功",
           ordered_json{{"ledger", LedgerRow(*row)}, {"delta", model::TenthsToPoints(row->DeltaTenths)}}}
      .Success(c);
}

namespace {

struct BatchRequest {
  std::vector<service::BatchAdjustItem> items;
  std::string reason, category;
  std::vector<int64_t> player_ids;
  double delta = 0;
};

// An item of a JSON list: integral ids, numeric deltas, text reasons; anything else makes the list unreadable.
bool ReadItem(const json& j, service::BatchAdjustItem& out) {
  if (!j.is_object()) return false;
  for (const auto& [key, v] : j.items()) {
    if (v.is_null()) continue;
    if (key == "player_id" && v.is_number_integer()) {
      out.PlayerID = v.get<int64_t>();
    } else if (key == "delta" && v.is_number()) {
      out.Delta = v.get<double>();
    } else if ((key == "reason" || key == "category") && v.is_string()) {
      (key == "reason" ? out.Reason : out.Category) = v.get<std::string>();
    } else if (key == "player_id" || key == "delta" || key == "reason" || key == "category") {
      return false;
    }
  }
  return true;
}

bool ReadItems(const json& list, std::vector<service::BatchAdjustItem>& out) {
  if (list.is_null()) return true;
  if (!list.is_array()) return false;
  for (const auto& j : list) {
    if (!ReadItem(j, out.emplace_back())) return false;
  }
  return true;
}

std::optional<BatchRequest> FromJSON(const json& doc) {
  BatchRequest r;
  if (!ReadItems(doc.value("items", json()), r.items)) return std::nullopt;
  auto text = [&](const char* key, std::string& out) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text("reason", r.reason) || !text("category", r.category)) return std::nullopt;
  if (auto it = doc.find("player_ids"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    for (const auto& v : *it) {
      if (!v.is_number_integer()) return std::nullopt;
      r.player_ids.push_back(v.get<int64_t>());
    }
  }
  if (auto it = doc.find("delta"); it != doc.end() && !it->is_null()) {
    if (!it->is_number()) return std::nullopt;
    r.delta = it->get<double>();
  }
  return r;
}

}  // namespace

void PointsBatchAdjust(Context& c, sql::DB& db) {
  BatchRequest req;
  const json* doc = JSONObjectBody(c);
  std::optional<BatchRequest> from_json = doc ? FromJSON(*doc) : std::nullopt;
  if (from_json) {
    req = std::move(*from_json);
  } else {
    auto field = [&](const char* key) { return firstNonEmpty(c.PostForm(key), c.Query(key)); };
    const std::string items = field("items");
    if (!common::TrimSpace(items).empty()) {
      auto list = json::parse(items, nullptr, false);
      if (list.is_discarded() || !list.is_array() || !ReadItems(list, req.items)) {
        return ReplyError(c, 400, "items JSON 无效");
      }
    }
    req.reason = field("reason");
    req.category = field("category");
    for (const auto& piece : common::Split(field("player_ids"), ",")) {
      if (auto id = PositiveID(common::TrimSpace(piece))) req.player_ids.push_back(*id);
    }
    if (const std::string d = field("delta"); !common::TrimSpace(d).empty()) req.delta = FloatOr(d, 0);
  }
  if (req.items.empty()) {
    for (int64_t id : req.player_ids) req.items.push_back({id, req.delta, req.reason, req.category});
  }
  if (req.items.empty()) return ReplyError(c, 400, "请提供 items 或 player_ids");
  auto result = service::BatchAdjustPoints(&db, req.items, currentOperator(c), req.reason, req.category);
  if (!result) {
    // Refusals of the request are the caller's to mend; a fault of the store wrote nothing and is ours.
    if (result.error().Is(ErrorKind::kInvalidInput)) return ReplyError(c, 400, result.error().message());
    return ReplyError(c, 500, "操作失败: " + result.error().message());
  }
  Response{200,
           "批量调整完成：成功 " + std::to_string(result->Success.size()) + "，失败 " +
               std::to_string(result->Failed.size()),
           service::ToJSON(*result)}
      .Success(c);
}

void PointsTransfer(Context& c, sql::DB& db) {
  auto body = readJSONOrForm(c);
  if (body.body_error) return ReplyUnreadableBody(c, *body.body_error);
  auto field = [&](const char* key) { return strFrom(body.fields, key, {c.PostForm(key), c.Query(key)}); };
  auto from = PositiveID(field("from_player_id"));
  auto to = PositiveID(field("to_player_id"));
  if (!from || !to) return ReplyError(c, 400, "from_player_id / to_player_id 无效");
  auto amount = Amount(
      strFrom(body.fields, "delta", {c.PostForm("delta"), c.Query("delta"), c.PostForm("points"), c.Query("points")}));
  if (!amount || *amount <= 0) return ReplyError(c, 400, kBadTransferAmount);
  if (!service::DeltaWithinBound(*amount)) {
    return ReplyError(c, 400, "转移积分不能超过 " + std::to_string(static_cast<int64_t>(service::kMaxMovementPoints)));
  }
  auto rows = service::TransferPoints(&db, *from, *to, *amount, field("reason"), currentOperator(c));
  if (!rows) return writePointsAdjustError(c, rows.error());
  Response{200, "积分转移成功", ordered_json{{"from", LedgerRow(rows->first)}, {"to", LedgerRow(rows->second)}}}
      .Success(c);
}

void PointsRevoke(Context& c, sql::DB& db) {
  auto body = readJSONOrForm(c);
  if (body.body_error) return ReplyUnreadableBody(c, *body.body_error);
  auto id = PositiveID(strFrom(body.fields, "ledger_id",
                               {c.PostForm("ledger_id"), c.Query("ledger_id"), c.PostForm("id"), c.Query("id")}));
  if (!id) return ReplyError(c, 400, "ledger_id 无效");
  auto row = service::RevokeLedger(&db, *id, currentOperator(c),
                                   strFrom(body.fields, "reason", {c.PostForm("reason"), c.Query("reason")}));
  if (!row) {
    if (row.error().Is(ErrorKind::kPointsLedgerMissing)) return ReplyError(c, 404, "流水不存在");
    if (row.error().Is(ErrorKind::kPointsAlreadyRevoked)) return ReplyError(c, 400, "该流水已撤销");
    return writePointsAdjustError(c, row.error());
  }
  Response{200, "流水已撤销",
           ordered_json{{"ledger", LedgerRow(*row)}, {"delta", model::TenthsToPoints(row->DeltaTenths)}}}
      .Success(c);
}

}  // namespace http::handle::points
