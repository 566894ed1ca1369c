#include "service/wu_snapshot.h"

#include "common/log.h"
#include "common/timeutil.h"
#include "model/team_user_row.h"
#include "sql/lock_retry.h"
#include "sql/orm/batched.h"
#include "sql/orm/orm.h"

namespace service {

namespace {

const std::vector<std::string> kConflict = {"player_id", "snapshot_date"};
const std::vector<std::string> kUpdated = {"player_name", "group_name", "wu", "power", "captured_at"};

std::vector<model::WuSnapshot> SnapshotRows(const std::vector<model::TeamUser>& users, const std::string& date,
                                            int64_t now) {
  std::vector<model::WuSnapshot> rows;
  rows.reserve(users.size());
  for (const auto& u : users) {
    if (u.Id == 0) continue;
    model::WuSnapshot s;
    s.PlayerID = u.Id;
    s.PlayerName = u.Name;
    s.GroupName = u.Group.empty() ? model::kUngrouped : u.Group;
    s.Wu = u.Wu;
    s.Power = u.Power;
    s.SnapshotDate = date;
    s.CapturedAt = now;
    rows.push_back(std::move(s));
  }
  return rows;
}

// Upserts the rows in multi-row statements; *saved counts the rows stored. Only lock contention fails it.
common::Status SaveSnapshots(sql::Executor& ex, std::vector<model::WuSnapshot> rows, int64_t* saved) {
  int64_t failed = 0;
  auto st = sql::orm::WriteBatched<model::WuSnapshot>(
      rows, [&](std::vector<model::WuSnapshot>& batch) { return sql::orm::UpsertManyLater(ex, batch, kConflict, kUpdated); },
      [&](model::WuSnapshot& s) {
        auto one = sql::orm::Upsert(ex, s, kConflict, kUpdated);
        if (!one) {
          ++failed;
          LOGF("[wu-snapshot] upsert failed player={} err={}", s.PlayerID, one.error().message());
        }
        return one;
      });
  *saved = st ? static_cast<int64_t>(rows.size()) - failed : 0;
  return st;
}

}  // namespace

void UpsertWuSnapshots(const sql::DBPtr& db, const std::vector<model::TeamUser>& users) {
  if (!db || users.empty()) return;
  const int64_t now = common::NowUnix();
  const std::string date = common::FormatDate(now);
  // The day's rows in one transaction, handed to the database's writer and shared with the other frames' rows,
  // and started again when it loses a lock; when none can start, each row is tried on its own so every failure
  // still gets its line.
  struct Snapshot {
    std::weak_ptr<sql::DB> db;
    std::vector<model::WuSnapshot> rows;
    std::string date;
    size_t total = 0;
    bool ran = false;
    int64_t saved = 0;
  };
  auto snap = std::make_shared<Snapshot>(Snapshot{db, SnapshotRows(users, date, now), date, users.size(), false, 0});
  const size_t bytes = snap->rows.size() * sizeof(model::WuSnapshot) * 2;
  sql::HandOffRetryingLocks(
      db,
      {.run =
           [snap](sql::Executor& tx) {
             snap->ran = true;
             return SaveSnapshots(tx, snap->rows, &snap->saved);
           },
       .done =
           [snap](const common::Status& st) {
             if (!snap->ran) {
               if (auto own = snap->db.lock()) (void)SaveSnapshots(*own, snap->rows, &snap->saved);
             }
             if (!st && snap->ran) {
               snap->saved = 0;
               LOGF("[wu-snapshot] transaction failed date={} err={}", snap->date, st.error().message());
             }
             LOGF("[wu-snapshot] upsert date={} saved={} total={}", snap->date, snap->saved, snap->total);
           },
       .bytes = bytes},
      nullptr);
}

}  // namespace service
