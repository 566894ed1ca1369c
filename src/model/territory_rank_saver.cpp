#include <algorithm>

#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/timeutil.h"
#include "model/cells.h"
#include "model/decoded.h"
#include "model/game_records.h"
#include "model/leaderboard_savers.h"
#include "sql/orm/orm.h"

namespace model {
namespace {
using nlohmann::json;

constexpr size_t kLoggedHeadBytes = 500;

const std::vector<std::string> kTerritoryUpdate = {"rank", "alliance_id", "territory_ids", "territory_count",
                                                   "capture_time"};

bool StartsWithNumber(const json& v, size_t min_size) { return v.is_array() && v.size() >= min_size && isNumber(v[0]); }

struct Layout {
  const json* rows;
  std::string line;
};

Layout ChooseRows(const json& top) {
  if (StartsWithNumber(top[0], 2)) return {&top, "[territory-rank] 使用策略1: 顶层扁平结构"};
  for (size_t i = 0; i < top.size(); ++i) {
    const json& el = top[i];
    if (el.is_array() && !el.empty() && StartsWithNumber(el[0], 2)) {
      return {&el, fmt::format("[territory-rank] 使用策略2: 数据在 top[{}], 行数={}", i, el.size())};
    }
  }
  if (std::any_of(top.begin(), top.end(), [](const json& el) { return StartsWithNumber(el, 3); })) {
    return {&top, "[territory-rank] 使用策略3: 交替配对格式(顶层)"};
  }
  return {&top, "[territory-rank] 无法识别数据结构，尝试遍历所有顶层元素"};
}

// A row's record, or none when it holds no position; the rank counts the rows stored before it.
std::optional<PlayerTerritoryRank> TerritoryRow(const RankingRow& r, int64_t source_cmd) {
  const json& row = r.value;
  if (!row.is_array() || row.empty() || toInt64(row[0]) == 0) return std::nullopt;
  PlayerTerritoryRank rec;
  rec.PlayerPos = toInt64(row[0]);
  rec.AllianceID = row.size() >= 2 ? toInt64(row[1]) : 0;
  rec.TerritoryIDs = row.size() >= 3 ? common::TrimSpace(toStringArr(row[2])) : std::string();
  rec.TerritoryCount =
      rec.TerritoryIDs.empty() ? 0 : std::count(rec.TerritoryIDs.begin(), rec.TerritoryIDs.end(), ',') + 1;
  rec.Rank = r.saved + 1;
  rec.SourceCmd = source_cmd;
  rec.CaptureTime = r.now;
  return rec;
}

}  // namespace

std::string toStringArr(const json& v) {
  switch (v.type()) {
    case json::value_t::array: {
      std::vector<std::string> parts;
      for (const auto& el : v) {
        if (el.is_number()) {
          parts.push_back(std::to_string(toInt64(el)));
        } else if (el.is_string()) {
          parts.push_back(el.get<std::string>());
        }
      }
      return common::Join(parts, ",");
    }
    case json::value_t::string:
      return v.get<std::string>();
    case json::value_t::null:
      return "<nil>";
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return common::FormatFloatShortest(v.get<double>());
    default:
      return valueText(v);
  }
}

void SavePlayerTerritoryRankFromDecoded(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db) {
  if (!db) return;
  LOGF("[territory-rank] cmd6314 原始JSON前500字符: {}", headBytes(decoded, kLoggedHeadBytes));
  auto top = decodeArray(decoded);
  if (!top) {
    LOGF("[territory-rank] JSON解析失败: {}", top.error().message());
    return;
  }
  if (top->empty()) {
    LOGF("[territory-rank] JSON数组为空");
    return;
  }
  LOGF("[territory-rank] 顶层元素个数={}, 类型: {}", top->size(), typeNamesText(*top));
  Layout layout = ChooseRows(*top);
  LOGF("{}", layout.line);
  const RankingRows<PlayerTerritoryRank> how{.tag = "[territory-rank]",
                                             .command = "cmd6314",
                                             .id_name = "pos",
                                             .id = &PlayerTerritoryRank::PlayerPos,
                                             .conflict = {"player_pos", "source_cmd"},
                                             .update = kTerritoryUpdate};
  saveRankingRows(*layout.rows, db, how, [source_cmd](const RankingRow& r) { return TerritoryRow(r, source_cmd); });
}

}  // namespace model
