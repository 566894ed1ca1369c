#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "common/log.h"
#include "common/zlib.h"
#include "model/team_user_row.h"
#include "parse/json_fields.h"
#include "parse/parsers.h"
#include "sql/lock_retry.h"
#include "sql/orm/batched.h"
#include "sql/orm/orm.h"

namespace parse {
namespace {
namespace orm = sql::orm;
using nlohmann::json;

constexpr size_t kRawPrefixBytes = 16;
constexpr size_t kTextPrefixBytes = 100;
// Departed members are deleted by id in statements of at most this many ids.
constexpr size_t kDeleteChunk = 500;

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

// The listed members once each, in id order (the later row of a repeated id): every sync takes the rows' locks
// in the same order.
std::vector<model::TeamUser> InIdOrder(const std::vector<model::TeamUser>& members) {
  std::map<int64_t, const model::TeamUser*> by_id;
  for (const auto& m : members) by_id[m.Id] = &m;
  std::vector<model::TeamUser> rows;
  rows.reserve(by_id.size());
  for (const auto& [id, m] : by_id) rows.push_back(*m);
  return rows;
}

// What one list writes to team_user: its members, then the deletion of the departed ones.
struct ListWrite {
  std::vector<model::TeamUser> rows;
  std::vector<int64_t> departed;
  // The deletion failed. The list logs it when its writes ran at once; a failed write that waited makes the
  // group run again with every write at once, so the line comes once.
  bool delete_failed = false;
  // The write waits with the group's, whose later lists took these rows as stored.
  bool waited = false;
};

// Every row the lists write, by id and, for one id, in the lists' order, less a row repeated unchanged later: each
// save is tried, so one that fails one by one fails here too, and an id's last row is the one that stays. *gone:
// the members whose last word was a departure.
std::vector<model::TeamUser> RowsInTurn(const std::vector<void*>& lists, std::set<int64_t>* gone) {
  std::map<int64_t, std::vector<const model::TeamUser*>> by_id;
  for (void* p : lists) {
    const auto* list = static_cast<ListWrite*>(p);
    for (const auto& r : list->rows) {
      by_id[r.Id].push_back(&r);
      gone->erase(r.Id);
    }
    for (int64_t id : list->departed) gone->insert(id);
  }
  std::vector<model::TeamUser> rows;
  for (const auto& [id, seq] : by_id) {
    for (size_t i = 0; i < seq.size(); ++i) {
      const auto again = [&](const model::TeamUser* later) { return *later == *seq[i]; };
      if (std::none_of(seq.begin() + static_cast<std::ptrdiff_t>(i) + 1, seq.end(), again)) rows.push_back(*seq[i]);
    }
  }
  return rows;
}

// The lists' writes in one go, as if one after the other: each member's rows are upserted in turn, and the members
// whose last word was a departure deleted. A failed save is logged and passed over; a failed deletion fails. A failed
// save of writes that waited fails too: the lists after it took the member as stored, so the group runs again with
// every write at once, where the save is logged.
common::Status WriteLists(sql::Executor& tx, const std::vector<void*>& lists) {
  const bool waited = std::ranges::any_of(lists, [](void* p) { return static_cast<ListWrite*>(p)->waited; });
  std::optional<common::Error> unsaved;
  std::set<int64_t> gone;
  std::vector<model::TeamUser> rows = RowsInTurn(lists, &gone);
  auto saved = orm::WriteBatched<model::TeamUser>(
      rows, [&](std::vector<model::TeamUser>& batch) { return orm::UpsertMany(tx, batch, {"id"}); },
      [&](model::TeamUser& row) -> common::Status {
        if (unsaved) return common::Fail(*unsaved);
        auto st = orm::Upsert(tx, row, {"id"});
        if (st) return st;
        if (waited) {
          unsaved = st.error();
          return st;
        }
        LOGF("保存用户 {}(id={}) 失败: {}", row.Name, row.Id, st.error().message());
        return st;
      });
  if (!saved) return saved;
  if (unsaved) return common::Fail(*unsaved);
  const std::vector<sql::Value> departed(gone.begin(), gone.end());
  for (size_t i = 0; i < departed.size(); i += kDeleteChunk) {
    std::vector<sql::Value> chunk(
        departed.begin() + static_cast<std::ptrdiff_t>(i),
        departed.begin() + static_cast<std::ptrdiff_t>(std::min(departed.size(), i + kDeleteChunk)));
    auto deleted = orm::Delete<model::TeamUser>(tx, orm::Query().In("id", chunk));
    if (!deleted) {
      for (void* p : lists) static_cast<ListWrite*>(p)->delete_failed = true;
      return common::Fail(deleted.error());
    }
  }
  return common::Ok();
}

// team_user as the group's transaction has it so far, in id order: the lists of one group read it from each other
// instead of from the server.
constexpr std::string_view kMembersNow = "team_user";

common::Result<std::vector<model::TeamUser>> MembersNow(sql::Executor& tx) {
  auto* state = tx.SharedState();
  if (state) {
    if (auto it = state->find(kMembersNow); it != state->end()) {
      return *std::static_pointer_cast<std::vector<model::TeamUser>>(it->second);
    }
  }
  auto rows = orm::Find<model::TeamUser>(tx, orm::Query().Order("`id`"));
  if (rows && state) state->insert_or_assign(std::string(kMembersNow), std::make_shared<std::vector<model::TeamUser>>(*rows));
  return rows;
}

// Brings team_user in line with the list and records joins and leaves. A failed load, a failed deletion of
// departed members or lost lock contention on any statement rolls it back; another failed save is logged and
// passed over. In a group whose rows wait, the list's writes wait with them (WriteLists).
common::Status SyncMembers(sql::Executor& tx, const std::vector<model::TeamUser>& members,
                           const MemberSyncHooks& hooks) {
  auto old_users = MembersNow(tx);
  if (!old_users) return common::Fail(old_users.error());
  if (hooks.record_change) {
    if (auto st = hooks.record_change(tx, *old_users, members); !st) return st;
  }
  auto write = std::make_shared<ListWrite>();
  write->waited = tx.SharedState() != nullptr;
  write->rows = InIdOrder(members);
  std::set<int64_t> listed;
  for (const auto& m : members) listed.insert(m.Id);
  for (const auto& u : *old_users) {
    if (!listed.contains(u.Id)) write->departed.push_back(u.Id);
  }
  const std::vector<model::TeamUser> now = write->rows;
  if (auto st = tx.WriteLater({"sync team_user", WriteLists, {write}}); !st) {
    if (write->delete_failed) LOGF("删除已退出成员失败: {}", st.error().message());
    return st;
  }
  if (auto* state = tx.SharedState()) {
    state->insert_or_assign(std::string(kMembersNow), std::make_shared<std::vector<model::TeamUser>>(now));
  }
  return common::Ok();
}

// Syncs of one MySQL database through different handles take turns in this process: two transactions at once
// would lock the same rows and gaps from both ends and deadlock. Syncs through one handle share the turn: its frame
// groups run one at a time on one connection, so the lists of a group run one after the other and share a commit.
class SyncTurn {
 public:
  void Enter(const sql::DB* by) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return holder_ == nullptr || holder_ == by; });
    holder_ = by;
    ++inside_;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--inside_ > 0) return;
    holder_ = nullptr;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const sql::DB* holder_ = nullptr;
  size_t inside_ = 0;
};

std::shared_ptr<SyncTurn> SyncTurnOf(const sql::DB& db) {
  static std::mutex mu;
  static auto* turns = new std::map<std::string, std::shared_ptr<SyncTurn>>;  // one per database; never freed
  std::lock_guard lock(mu);
  auto& turn = (*turns)[db.Describe()];
  if (!turn) turn = std::make_shared<SyncTurn>();
  return turn;
}

// The turn of the database, held while in scope; none on SQLite, whose writers take turns already.
class HeldTurn {
 public:
  explicit HeldTurn(const sql::DB& db) {
    if (!db.IsMySQL()) return;
    turn_ = SyncTurnOf(db);
    turn_->Enter(&db);
  }
  ~HeldTurn() {
    if (turn_) turn_->Leave();
  }
  HeldTurn(const HeldTurn&) = delete;
  HeldTurn& operator=(const HeldTurn&) = delete;

 private:
  std::shared_ptr<SyncTurn> turn_;
};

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

  // Handed to the database's writer, which shares the frames' write transaction: one commit for many lists and
  // reports. The turn is held until the list's outcome is told.
  struct List {
    std::weak_ptr<sql::DB> db;
    std::vector<model::TeamUser> members;
    MemberSyncHooks hooks;
    HeldTurn turn;
    List(const sql::DBPtr& d, std::vector<model::TeamUser> m, const MemberSyncHooks& h)
        : db(d), members(std::move(m)), hooks(h), turn(*d) {}
  };
  auto list = std::make_shared<List>(db, std::move(members), hooks);
  const size_t bytes = list->members.size() * sizeof(model::TeamUser) * 2;
  sql::HandOffRetryingLocks(
      db,
      {.run = [list](sql::Executor& tx) { return SyncMembers(tx, list->members, list->hooks); },
       .done =
           [list](const common::Status& st) {
             if (!st) {
               LOGF("同步同盟成员事务失败: {}", st.error().message());
               return;
             }
             LOGF("同盟成员已同步入库: count={}", list->members.size());
             if (!list->hooks.snapshot) return;
             auto own = list->db.lock();
             if (!own) return;
             list->hooks.snapshot(own, list->members);
             // The turn is held until what the snapshot handed over has ended too (SQLite takes none).
             if (own->IsMySQL()) own->HandOff({.run = nullptr, .done = [list](const common::Status&) {}});
           },
       .bytes = bytes},
      [](int attempt, std::chrono::milliseconds pause, const common::Error& err) {
        LOGF("同步同盟成员事务遇到数据库锁，{}ms 后第{}次尝试: {}", pause.count(), attempt, err.message());
      });
}

}  // namespace parse
