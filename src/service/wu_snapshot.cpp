#include "service/wu_snapshot.h"

#include "common/log.h"
#include "common/timeutil.h"
#include "sql/orm/orm.h"
#include "model/team_user_row.h"

namespace service {

void UpsertWuSnapshots(const sql::DBPtr& db, const std::vector<model::TeamUser>& users) {
  if (!db || users.empty()) return;
  const int64_t now = common::NowUnix();
  const std::string date = common::FormatDate(now);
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
    auto st = sql::orm::Upsert(*db, s, {"player_id", "snapshot_date"},
                                    {"player_name", "group_name", "wu", "power", "captured_at"});
    if (!st) {
      LOGF("[wu-snapshot] upsert failed player={} err={}", u.Id, st.error().message());
      continue;
    }
    ++saved;
  }
  LOGF("[wu-snapshot] upsert date={} saved={} total={}", date, saved, users.size());
}

}  // namespace service
