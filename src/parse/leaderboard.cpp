#include "common/log.h"
#include "common/zlib.h"
#include "model/leaderboard_savers.h"
#include "parse/parsers.h"

namespace parse {
namespace {
constexpr int64_t kCmdPointsRanking = 514;
constexpr int64_t kCmdLeaderboard = 700;
constexpr int64_t kCmdTerritoryRank = 6314;
}  // namespace

void parseLeaderboard(const std::string& data, const sql::DBPtr& db, int64_t cmd_id) {
  if (!db) {
    LOGF("[leaderboard] cmd{} 收到，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定）", cmd_id);
    return;
  }
  std::string decoded = common::parseZlibData(std::string_view(data));
  if (decoded.empty()) {
    LOGF("[leaderboard] cmd{} 解压数据为空", cmd_id);
    return;
  }
  switch (cmd_id) {
    case kCmdPointsRanking:
      LOGF("[leaderboard] 收到个人积分排行消息 cmd514");
      return;
    case kCmdLeaderboard:
      if (model::IsPersonalLeaderboardData(decoded)) {
        LOGF("[leaderboard] 收到个人排行榜消息 cmd700");
        model::SavePersonalLeaderboardFromCmd700(decoded, cmd_id, db);
      } else {
        LOGF("[leaderboard] 收到同盟排行榜消息 cmd700");
        model::SaveUnionLeaderboardFromDecoded(decoded, cmd_id, db);
      }
      return;
    case kCmdTerritoryRank:
      LOGF("[leaderboard] 收到领地排行消息 cmd6314");
      model::SavePlayerTerritoryRankFromDecoded(decoded, cmd_id, db);
      return;
    default:
      return;
  }
}

}  // namespace parse
