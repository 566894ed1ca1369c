#include "model/leaderboard_savers.h"

#include <vector>

#include "common/log.h"
#include "common/timeutil.h"
#include "model/cells.h"
#include "model/decoded.h"
#include "model/game_records.h"
#include "sql/orm/orm.h"

namespace model {
namespace {
using nlohmann::json;

constexpr size_t kRowsElement = 4;  // top[4] holds the rows when it is a non-empty array
constexpr size_t kLoggedHeadBytes = 500;
constexpr size_t kLoggedSkips = 3;  // only the first rows' refusals are logged

const std::vector<std::string> kPersonalUpdate = {"rank",
                                                  "name",
                                                  "power",
                                                  "area",
                                                  "region",
                                                  "force",
                                                  "land_count",
                                                  "fort_count",
                                                  "branch_city_count",
                                                  "shu_cheng_count",
                                                  "role_id",
                                                  "show_info",
                                                  "refresh_time",
                                                  "source_cmd",
                                                  "capture_time"};
const std::vector<std::string> kUnionUpdate = {"rank",   "name",         "power",      "total_member", "total_npc_city",
                                               "region", "refresh_time", "source_cmd", "capture_time"};

bool HasRowsElement(const json& top) {
  return top.size() > kRowsElement && top[kRowsElement].is_array() && !top[kRowsElement].empty();
}

// The value under key, or null when the object lacks it.
const json& Key(const json& obj, const char* key) {
  static const json kNull;
  auto it = obj.find(key);
  return it == obj.end() ? kNull : *it;
}

bool IsPair(const json& row) { return row.is_array() && row.size() >= 2 && row[1].is_object(); }

PersonalLeaderboard ToPersonal(const json& row, int64_t source_cmd, int64_t now) {
  const json& o = row[1];
  PersonalLeaderboard r;
  r.Rank = toInt(row[0]);
  r.UserID = toInt64(Key(o, "user_id"));
  r.Name = toString(Key(o, "name"));
  r.Power = toInt64(Key(o, "power"));
  r.Area = toInt(Key(o, "area"));
  r.Region = toInt(Key(o, "region"));
  r.Force = toInt(Key(o, "force"));
  r.LandCount = toInt(Key(o, "land_count"));
  r.FortCount = toInt(Key(o, "fort_count"));
  r.BranchCityCount = toInt(Key(o, "branch_city_count"));
  r.ShuChengCount = toInt(Key(o, "shu_cheng_count"));
  r.RoleID = toString(Key(o, "role_id"));
  r.ShowInfo = toString(Key(o, "show_info"));
  r.RefreshTime = toInt64(Key(o, "refresh_time"));
  r.SourceCmd = source_cmd;
  r.CaptureTime = now;
  return r;
}

UnionLeaderboard ToUnion(const json& row, int64_t source_cmd, int64_t now) {
  const json& o = row[1];
  UnionLeaderboard r;
  r.Rank = toInt(row[0]);
  r.UnionID = toInt64(Key(o, "union_id"));
  r.Name = toString(Key(o, "name"));
  r.Power = toInt64(Key(o, "power"));
  r.TotalMember = toInt(Key(o, "total_member"));
  r.TotalNPCCity = toInt(Key(o, "total_npc_city"));
  r.Region = toInt(Key(o, "region"));
  r.RefreshTime = toInt64(Key(o, "refresh_time"));
  r.SourceCmd = source_cmd;
  r.CaptureTime = now;
  return r;
}

// Row i's record, or none when the row is refused; the first rows' refusals are logged.
std::optional<PersonalLeaderboard> PersonalRow(const RankingRow& r, int64_t source_cmd) {
  const json& row = r.value;
  const size_t i = r.index;
  if (!row.is_array()) {
    if (i < kLoggedSkips) LOGF("[personal-lb] rows[{}] 不是数组，类型={}", i, kindName(row));
    return std::nullopt;
  }
  if (row.size() < 2) return std::nullopt;
  if (!row[1].is_object()) {
    if (i < kLoggedSkips) {
      LOGF("[personal-lb] rows[{}] pair[1] 不是对象，类型={} val={}", i, kindName(row[1]), valueText(row[1]));
    }
    return std::nullopt;
  }
  PersonalLeaderboard rec = ToPersonal(row, source_cmd, r.now);
  if (rec.UserID <= 0) {
    if (i < kLoggedSkips) LOGF("[personal-lb] rows[{}] user_id<=0, obj={}", i, valueText(row[1]));
    return std::nullopt;
  }
  return rec;
}

}  // namespace

const json& leaderboardRows(const json& top) { return HasRowsElement(top) ? top[kRowsElement] : top; }

bool IsPersonalLeaderboardData(std::string_view decoded) {
  auto top = decodeArray(decoded);
  if (!top) return false;
  for (const auto& row : leaderboardRows(*top)) {
    if (IsPair(row)) return row[1].contains("user_id");
  }
  return false;
}

void SavePersonalLeaderboardFromCmd700(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db) {
  if (!db) return;
  auto top = decodeArray(decoded);
  if (!top) {
    LOGF("[personal-lb] JSON解析失败: {}", top.error().message());
    return;
  }
  LOGF("[personal-lb] 顶层元素个数={} 类型={} 前500字符: {}", top->size(), typeNamesText(*top),
       headBytes(decoded, kLoggedHeadBytes));
  if (HasRowsElement(*top)) {
    LOGF("[personal-lb] 从top[4]提取数据，行数={}", (*top)[kRowsElement].size());
  } else {
    LOGF("[personal-lb] top[4]无效，使用顶层遍历，元素数={}", top->size());
  }
  const RankingRows<PersonalLeaderboard> how{.tag = "[personal-lb]",
                                             .command = "cmd700",
                                             .id_name = "user_id",
                                             .id = &PersonalLeaderboard::UserID,
                                             .conflict = {"user_id"},
                                             .update = kPersonalUpdate};
  saveRankingRows(leaderboardRows(*top), db, how,
                  [source_cmd](const RankingRow& r) { return PersonalRow(r, source_cmd); });
}

void SaveUnionLeaderboardFromDecoded(std::string_view decoded, int64_t source_cmd, const sql::DBPtr& db) {
  if (!db) return;
  auto top = decodeArray(decoded);
  if (!top) {
    LOGF("[union-lb] JSON解析失败: {}", top.error().message());
    return;
  }
  LOGF("[union-lb] 顶层元素个数={} 类型={} 前500字符: {}", top->size(), typeNamesText(*top),
       headBytes(decoded, kLoggedHeadBytes));
  if (top->size() <= kRowsElement) {
    LOGF("[union-lb] 顶层元素不足5个, 尝试直接遍历");
    saveUnionRows(*top, source_cmd, db);
    return;
  }
  if (HasRowsElement(*top)) {
    saveUnionRows((*top)[kRowsElement], source_cmd, db);
    return;
  }
  LOGF("[union-lb] top[4]不是数组或为空, 类型={}, 尝试直接遍历", kindName((*top)[kRowsElement]));
  saveUnionRows(*top, source_cmd, db);
}

void saveUnionRows(const json& rows, int64_t source_cmd, const sql::DBPtr& db) {
  if (!db) return;
  const RankingRows<UnionLeaderboard> how{.tag = "[union-lb]",
                                          .command = "cmd700",
                                          .id_name = "union_id",
                                          .id = &UnionLeaderboard::UnionID,
                                          .conflict = {"union_id"},
                                          .update = kUnionUpdate};
  saveRankingRows(rows, db, how, [source_cmd](const RankingRow& r) -> std::optional<UnionLeaderboard> {
    if (!IsPair(r.value)) return std::nullopt;
    UnionLeaderboard rec = ToUnion(r.value, source_cmd, r.now);
    if (rec.UnionID <= 0) return std::nullopt;
    return rec;
  });
}

}  // namespace model
