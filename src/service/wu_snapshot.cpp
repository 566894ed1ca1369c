#include "service/wu_snapshot.h"

#include "common/log.h"
#include "common/timeutil.h"
#include "model/team_user_row.h"
#include "sql/orm/orm.h"

namespace service {

namespace {

int64_t SaveSnapshots(sql::Executor& ex, const std::vector<model::TeamUser>& users, const std::string& date,
                      int64_t now) {
  int64_t saved = 0;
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
    auto st = sql::orm::Upsert(ex, s, {"player_id", "snapshot_date"},
                               {"player_name", "group_name", "wu", "power", "captured_at"});
    if (!st) {
      LOGF("[wu-snapshot] upsert failed player={} err={}", u.Id, st.error().message());
      continue;
    }
    ++saved;
  }
  return saved;
}

}  // namespace

void UpsertWuSnapshots(const sql::DBPtr& db, const std::vector<model::TeamUser>& users) {
  if (!db || users.empty()) return;
  const int64_t now = common::NowUnix();
  const std::string date = common::FormatDate(now);
  // The day's rows in one transaction; when none can start, each row is tried on its own so every
  // failure still gets its line.
  bool ran = false;
  int64_t saved = 0;
  auto st = db->Transaction([&](sql::Executor& tx) {
    ran = true;
    saved = SaveSnapshots(tx, users, date, now);
    return common::Ok();
  });
  if (!ran) saved = SaveSnapshots(*db, users, date, now);
  if (!st && ran) LOGF("[wu-snapshot] transaction failed date={} err={}", date, st.error().message());
  LOGF("[wu-snapshot] upsert date={} saved={} total={}", date, saved, users.size());
}

}  // namespace service
