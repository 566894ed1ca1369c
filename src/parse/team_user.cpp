#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "common/log.h"
#include "common/zlib.h"
#include "model/team_user_row.h"
#include "parse/json_fields.h"
#include "parse/parsers.h"
#include "sql/orm/orm.h"

namespace parse {
namespace {
namespace orm = sql::orm;
using nlohmann::json;

constexpr size_t kRawPrefixBytes = 16;
constexpr size_t kTextPrefixBytes = 100;
// Departed members are deleted by id in statements of at most this many ids.
constexpr size_t kDeleteChunk = 500;
// Another writer holding the game database past its busy time-out gets the list a few more tries.
constexpr int kSyncAttempts = 4;
constexpr auto kSyncRetryPause = std::chrono::milliseconds(500);

std::string HexPrefix(std::string_view data) {
  std::string out;
  for (unsigned char ch : data.substr(0, kRawPrefixBytes)) out += fmt::format("{:02x}", ch);
  return out;
}

// The member list: an array of rows, each an array; null stands for an empty list or an empty row.
common::Result<json> DecodeRows(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed) return parsed;
  if (parsed->is_null()) return json::array();
  if (!parsed->is_array()) return common::Fail(std::string("cannot read ") + KindName(*parsed) + " as a list of rows");
  for (size_t i = 0; i < parsed->size(); ++i) {
    const json& row = (*parsed)[i];
    if (!row.is_array() && !row.is_null()) {
      return common::Fail(fmt::format("row {}: cannot read {} as an array", i, KindName(row)));
    }
  }
  return parsed;
}

// Brings team_user in line with the list and records joins and leaves; only a failed load or a failed
// deletion of departed members rolls it back.
common::Status SyncMembers(sql::Executor& tx, const std::vector<model::TeamUser>& members,
                           const MemberSyncHooks& hooks) {
  auto old_users = orm::Find<model::TeamUser>(tx);
  if (!old_users) return common::Fail(old_users.error());
  if (hooks.record_change) hooks.record_change(tx, *old_users, members);

  for (const auto& m : members) {
    model::TeamUser row = m;
    if (auto st = orm::Upsert(tx, row, {"id"}); !st) {
      LOGF("保存用户 {}(id={}) 失败: {}", m.Name, m.Id, st.error().message());
    }
  }

  std::set<int64_t> listed;
  for (const auto& m : members) listed.insert(m.Id);
  std::vector<sql::Value> departed;
  for (const auto& u : *old_users) {
    if (!listed.contains(u.Id)) departed.emplace_back(u.Id);
  }
  for (size_t i = 0; i < departed.size(); i += kDeleteChunk) {
    std::vector<sql::Value> chunk(
        departed.begin() + static_cast<std::ptrdiff_t>(i),
        departed.begin() + static_cast<std::ptrdiff_t>(std::min(departed.size(), i + kDeleteChunk)));
    auto deleted = orm::Delete<model::TeamUser>(tx, orm::Query().In("id", chunk));
    if (!deleted) {
      LOGF("删除已退出成员失败: {}", deleted.error().message());
      return common::Fail(deleted.error());
    }
  }
  return common::Ok();
}

}  // namespace

void parseTeamUser(const std::string& data, const sql::DBPtr& db, const MemberSyncHooks& hooks) {
  LOGF("收到同盟成员消息");
  if (!db) {
    LOGF(
        "同盟成员消息已收到，但游戏库尚未连接，跳过入库（请先打开主簿完成区服绑定，并确认云库账号有 CREATE/读写权限）");
    return;
  }
  const std::string text = common::parseZlibData(std::string_view(data));
  if (text.empty()) {
    LOGF("解析同盟成员消息失败，解压数据为空，原始数据长度={}, 前16字节={}", data.size(), HexPrefix(data));
    return;
  }
  auto rows = DecodeRows(text);
  if (!rows) {
    LOGF("解析同盟成员JSON失败: {}, 解压数据长度={}, 前100字节={}", rows.error().message(), text.size(),
         std::string_view(text).substr(0, kTextPrefixBytes));
    return;
  }

  std::vector<model::TeamUser> members;
  for (const auto& row : *rows) {
    model::TeamUser u = model::ToTeamUser(row);
    if (u.Id != 0) members.push_back(std::move(u));
  }
  if (members.empty()) {
    LOGF("同盟成员消息解析后无有效数据，跳过同步");
    return;
  }
  LOGF("同盟成员消息解析成功！共{}人", members.size());

  auto sync = [&] { return db->Transaction([&](sql::Executor& tx) { return SyncMembers(tx, members, hooks); }); };
  auto st = sync();
  for (int attempt = 2; !st && attempt <= kSyncAttempts && sql::IsLockContention(st.error()); ++attempt) {
    LOGF("同步同盟成员事务遇到数据库锁，{}ms 后第{}次尝试: {}", kSyncRetryPause.count(), attempt, st.error().message());
    std::this_thread::sleep_for(kSyncRetryPause);
    st = sync();
  }
  if (!st) {
    LOGF("同步同盟成员事务失败: {}", st.error().message());
    return;
  }
  LOGF("同盟成员已同步入库: count={}", members.size());
  if (hooks.snapshot) hooks.snapshot(db, members);
}

}  // namespace parse
