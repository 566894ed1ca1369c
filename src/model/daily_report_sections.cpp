#include "model/daily_report_sections.h"

#include <nlohmann/json.hpp>
#include <tuple>
#include <vector>

#include "model/json_read.h"

namespace model {
namespace {
using nlohmann::ordered_json;

// One stored key of a section type and the member it holds; both directions walk the same list, so the
// written key order and the read keys can't drift apart.
template <class T, class M>
struct Field {
  const char* key;
  M T::*member;
  bool empty_as_null = false;  // an empty list is written as null instead of []
};

constexpr auto FieldsOf(const LandPlayerStats*) {
  using T = LandPlayerStats;
  return std::tuple{Field{"player_name", &T::PlayerName}, Field{"group_name", &T::GroupName}, Field{"count", &T::Count},
                    Field{"success_count", &T::SuccessCount}};
}

constexpr auto FieldsOf(const LandStatsByGroup*) {
  using T = LandStatsByGroup;
  return std::tuple{Field{"group_name", &T::GroupName}, Field{"total_count", &T::TotalCount},
                    Field{"success_count", &T::SuccessCount}, Field{"fail_count", &T::FailCount},
                    Field{"players", &T::Players}};
}

constexpr auto FieldsOf(const MemberChangeItem*) {
  using T = MemberChangeItem;
  return std::tuple{Field{"name", &T::Name}, Field{"action_time", &T::ActionTime}, Field{"power", &T::Power}};
}

constexpr auto FieldsOf(const MemberChangeInfo*) {
  using T = MemberChangeInfo;
  return std::tuple{Field{"group_name", &T::GroupName}, Field{"join_list", &T::JoinList},
                    Field{"leave_list", &T::LeaveList}};
}

constexpr auto FieldsOf(const GroupAttendanceStats*) {
  using T = GroupAttendanceStats;
  return std::tuple{Field{"group_name", &T::GroupName}, Field{"total_members", &T::TotalMembers},
                    Field{"attended_members", &T::AttendedMembers}, Field{"atk_num", &T::AtkNum},
                    Field{"dis_num", &T::DisNum}};
}

constexpr auto FieldsOf(const TaskAttendanceInfo*) {
  using T = TaskAttendanceInfo;
  // A task whose target groups have no members has none: null, like a section without tasks.
  return std::tuple{Field{"task_id", &T::TaskID}, Field{"task_name", &T::TaskName}, Field{"task_pos", &T::TaskPos},
                    Field{"group_stats", &T::GroupStats, true}};
}

constexpr auto FieldsOf(const MemberInfo*) {
  using T = MemberInfo;
  return std::tuple{Field{"id", &T::ID}, Field{"name", &T::Name}, Field{"group", &T::Group}, Field{"power", &T::Power},
                    Field{"wu", &T::Wu}};
}

constexpr auto FieldsOf(const WuPlayerStats*) {
  using T = WuPlayerStats;
  return std::tuple{Field{"player_name", &T::PlayerName}, Field{"group_name", &T::GroupName}, Field{"wu", &T::Wu}};
}

constexpr auto FieldsOf(const WuStatsByGroup*) {
  using T = WuStatsByGroup;
  return std::tuple{Field{"group_name", &T::GroupName},      Field{"member_count", &T::MemberCount},
                    Field{"total_wu", &T::TotalWu},          Field{"average_wu", &T::AverageWu},
                    Field{"zero_wu_count", &T::ZeroWuCount}, Field{"players", &T::Players}};
}

template <class M>
constexpr bool kIsList = false;
template <class E>
constexpr bool kIsList<std::vector<E>> = true;

template <class T, class M>
void WriteField(ordered_json& j, const T& v, const Field<T, M>& f) {
  const M& value = v.*f.member;
  if constexpr (kIsList<M>) {
    if (f.empty_as_null && value.empty()) {
      j[f.key] = nullptr;
      return;
    }
  }
  j[f.key] = value;
}

template <class T>
void WriteFields(ordered_json& j, const T& v) {
  j = ordered_json::object();
  std::apply([&](const auto&... f) { (WriteField(j, v, f), ...); }, FieldsOf(&v));
}

template <class T>
void ReadFields(const ordered_json& j, T& v) {
  if (!j.is_object()) return;
  std::apply([&](const auto&... f) { (ReadField(j, f.key, v.*f.member), ...); }, FieldsOf(&v));
}

}  // namespace

// The header declares both functions for each type; each is a walk of that type's list.
#define SECTION_JSON(T)                                            \
  void to_json(ordered_json& j, const T& v) { WriteFields(j, v); } \
  void from_json(const ordered_json& j, T& v) { ReadFields(j, v); }

SECTION_JSON(LandPlayerStats)
SECTION_JSON(LandStatsByGroup)
SECTION_JSON(MemberChangeItem)
SECTION_JSON(MemberChangeInfo)
SECTION_JSON(GroupAttendanceStats)
SECTION_JSON(TaskAttendanceInfo)
SECTION_JSON(MemberInfo)
SECTION_JSON(WuPlayerStats)
SECTION_JSON(WuStatsByGroup)

#undef SECTION_JSON

}  // namespace model
