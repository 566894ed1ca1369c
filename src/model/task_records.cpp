#include "model/task_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "model/json_read.h"

namespace model {
namespace orm = sql::orm;
using nlohmann::ordered_json;

void to_json(ordered_json& j, const TaskUserList& u) {
  j = ordered_json{{"id", u.Id},
                   {"name", u.Name},
                   {"group", u.Group},
                   {"atk_num", u.AtkNum},
                   {"dis_num", u.DisNum},
                   {"atk_team_num", u.AtkTeamNum},
                   {"dis_team_num", u.DisTeamNum},
                   {"is_leave", u.IsLeave},
                   {"leave_reason", u.LeaveReason},
                   {"leave_time", u.LeaveTime}};
}

namespace {

// Keys in the order a text sort gives, as the stored form has always had them.
ordered_json UserListJSON(const std::map<int64_t, TaskUserList>& m) {
  std::vector<std::pair<std::string, const TaskUserList*>> items;
  items.reserve(m.size());
  for (const auto& [id, u] : m) items.emplace_back(std::to_string(id), &u);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  ordered_json out = ordered_json::object();
  for (const auto& [k, u] : items) out[k] = *u;
  return out;
}

struct TargetCodec {
  static std::optional<std::string> Encode(const std::optional<std::vector<std::string>>& v) {
    if (!v) return std::nullopt;
    return ordered_json(*v).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  static void Decode(const std::string& text, std::optional<std::vector<std::string>>& v) {
    v.reset();
    if (text.empty()) return;
    auto j = ordered_json::parse(text, nullptr, false);
    if (!j.is_array()) return;
    std::vector<std::string> out;
    for (const auto& e : j) out.push_back(e.is_string() ? e.get<std::string>() : std::string());
    v = std::move(out);
  }
  static void ToJSON(const std::optional<std::vector<std::string>>& v, ordered_json& out) {
    out = v ? ordered_json(*v) : ordered_json(nullptr);
  }
  static bool Empty(const std::optional<std::vector<std::string>>& v) { return !v; }
};

struct UserListCodec {
  static std::optional<std::string> Encode(const std::map<int64_t, TaskUserList>& m) {
    if (m.empty()) return std::nullopt;
    return UserListJSON(m).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  static void Decode(const std::string& text, std::map<int64_t, TaskUserList>& m) {
    m.clear();
    if (text.empty()) return;
    auto j = ordered_json::parse(text, nullptr, false);
    if (!j.is_object()) return;
    for (const auto& [k, v] : j.items()) {
      int64_t id = 0;
      auto [p, ec] = std::from_chars(k.data(), k.data() + k.size(), id);
      if (ec != std::errc() || p != k.data() + k.size() || !v.is_object()) continue;
      from_json(v, m[id]);
    }
  }
  static void ToJSON(const std::map<int64_t, TaskUserList>& m, ordered_json& out) { out = UserListJSON(m); }
  static bool Empty(const std::map<int64_t, TaskUserList>& m) { return m.empty(); }
};

orm::Column UserListColumn() {
  auto c = orm::JSONField<UserListCodec>(&Task::UserList, "user_list");
  c.omit_json = [](const void* r) { return static_cast<const Task*>(r)->UserList.empty(); };
  return c;
}
}  // namespace

void from_json(const ordered_json& j, TaskUserList& u) {
  if (!j.is_object()) return;
  ReadField(j, "id", u.Id);
  ReadField(j, "name", u.Name);
  ReadField(j, "group", u.Group);
  ReadField(j, "atk_num", u.AtkNum);
  ReadField(j, "dis_num", u.DisNum);
  ReadField(j, "atk_team_num", u.AtkTeamNum);
  ReadField(j, "dis_team_num", u.DisTeamNum);
  ReadField(j, "is_leave", u.IsLeave);
  ReadField(j, "leave_reason", u.LeaveReason);
  ReadField(j, "leave_time", u.LeaveTime);
}

const orm::Table& Task::Descriptor() {
  static const orm::Table t("task",
                            {
                                orm::Field(&Task::Id, "id").PrimaryKey(),
                                orm::Field(&Task::Status, "status"),
                                orm::Field(&Task::Name, "name"),
                                orm::Field(&Task::Time, "time"),
                                orm::Field(&Task::EndTime, "end_time"),
                                orm::Field(&Task::Pos, "pos"),
                                orm::JSONField<TargetCodec>(&Task::Target, "target"),
                                orm::Field(&Task::TargetUserNum, "target_user_num"),
                                orm::Field(&Task::CompleteUserNum, "complete_user_num"),
                                orm::Field(&Task::LeaveUserNum, "leave_user_num"),
                                UserListColumn(),
                                orm::Field(&Task::CreatedAt, "created_at"),
                            },
                            {});
  return t;
}

const orm::Table& DailyReport::Descriptor() {
  static const orm::Table t("daily_report",
                            {
                                orm::Field(&DailyReport::ID, "id").PrimaryKey(),
                                orm::Field(&DailyReport::Date, "date").Size(20),
                                orm::Field(&DailyReport::DBName, "db_name"),
                                orm::Field(&DailyReport::Content, "content"),
                                orm::Field(&DailyReport::LandStats, "land_stats"),
                                orm::Field(&DailyReport::MemberChanges, "member_changes"),
                                orm::Field(&DailyReport::TaskAttendance, "task_attendance"),
                                orm::Field(&DailyReport::MemberList, "member_list"),
                                orm::Field(&DailyReport::WuStats, "wu_stats"),
                                orm::Field(&DailyReport::CreatedAt, "created_at"),
                            },
                            {
                                orm::MakeUniqueIndex("idx_daily_report_date", {"date"}),
                                orm::MakeIndex("idx_daily_report_db_name", {"db_name"}),
                            });
  return t;
}

const orm::Table& PointsLedger::Descriptor() {
  static const orm::Table t("points_ledger",
                            {
                                orm::Field(&PointsLedger::ID, "id").PrimaryKey(),
                                orm::Field(&PointsLedger::PlayerID, "player_id"),
                                orm::Field(&PointsLedger::PlayerName, "player_name").Size(64),
                                orm::Field(&PointsLedger::GroupName, "group_name").Size(64),
                                orm::Field(&PointsLedger::DeltaTenths, "delta_tenths"),
                                orm::Field(&PointsLedger::Reason, "reason").Size(255),
                                orm::Field(&PointsLedger::Source, "source").Size(32),
                                orm::Field(&PointsLedger::Category, "category").Size(64),
                                orm::Field(&PointsLedger::Operator, "operator").Size(64),
                                orm::Field(&PointsLedger::RelatedID, "related_id"),
                                orm::Field(&PointsLedger::Reversed, "reversed").Default(false),
                                orm::Field(&PointsLedger::SeasonKey, "season_key").Size(64),
                                orm::Field(&PointsLedger::CreatedAt, "created_at"),
                            },
                            {
                                orm::MakeIndex("idx_points_ledger_player_id", {"player_id"}),
                                orm::MakeIndex("idx_points_ledger_player_name", {"player_name"}),
                                orm::MakeIndex("idx_points_ledger_source", {"source"}),
                                orm::MakeIndex("idx_points_ledger_category", {"category"}),
                                orm::MakeIndex("idx_points_ledger_related_id", {"related_id"}),
                                orm::MakeIndex("idx_points_ledger_season_key", {"season_key"}),
                                orm::MakeIndex("idx_points_ledger_created_at", {"created_at"}),
                            });
  return t;
}

const orm::Table& SchemaMeta::Descriptor() {
  static const orm::Table t("schema_meta",
                            {
                                orm::Field(&SchemaMeta::Key, "key").Size(64).PrimaryKey(),
                                orm::Field(&SchemaMeta::Value, "value").Size(255),
                                orm::Field(&SchemaMeta::UpdatedAt, "updated_at"),
                            },
                            {});
  return t;
}

int64_t ToTaskPos(const std::vector<std::string>& pos) {
  if (pos.size() != 2) return 0;
  auto parse = [](const std::string& s, int64_t& out) {
    const char* b = s.data();
    const char* e = b + s.size();
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, out);
    return ec == std::errc() && p == e && b != e;
  };
  int64_t x = 0, y = 0;
  if (!parse(pos[0], x) || !parse(pos[1], y)) return 0;
  std::string joined = fmt::format("{}{:04d}", x, y);
  int64_t out = 0;
  return parse(joined, out) ? out : 0;
}

}  // namespace model
