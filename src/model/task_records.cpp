#include "model/task_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "common/json.h"
#include "common/json_fields.h"
#include "common/json_number.h"
#include "common/utf8.h"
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

using Member = std::pair<const int64_t, TaskUserList>;

// Where a key's decimal text sorts, without the text: negatives first ('-' sorts before the digits), then the
// digits as a number left-aligned to 19 places, a key before the longer ones that it begins.
struct TextRank {
  bool nonnegative;
  uint64_t aligned;
  int digits;
  auto operator<=>(const TextRank&) const = default;
};

TextRank RankOf(int64_t key) {
  constexpr int kMaxDigits = 19;  // of an int64_t's magnitude
  const uint64_t magnitude = key < 0 ? 0 - static_cast<uint64_t>(key) : static_cast<uint64_t>(key);
  int digits = 1;
  for (uint64_t v = magnitude; v >= 10; v /= 10) ++digits;
  uint64_t aligned = magnitude;
  for (int i = digits; i < kMaxDigits; ++i) aligned *= 10;
  return {key >= 0, aligned, digits};
}

// The members in the order a text sort of their keys gives, as the stored form has always had them.
std::vector<const Member*> InKeyTextOrder(const std::map<int64_t, TaskUserList>& m) {
  std::vector<std::pair<TextRank, const Member*>> ranked;
  ranked.reserve(m.size());
  for (const Member& e : m) ranked.emplace_back(RankOf(e.first), &e);
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<const Member*> out;
  out.reserve(ranked.size());
  for (const auto& [rank, e] : ranked) out.push_back(e);
  return out;
}

std::vector<std::pair<std::string, const TaskUserList*>> ByKeyText(const std::map<int64_t, TaskUserList>& m) {
  std::vector<std::pair<std::string, const TaskUserList*>> items;
  items.reserve(m.size());
  for (const Member* e : InKeyTextOrder(m)) items.emplace_back(std::to_string(e->first), &e->second);
  return items;
}

}  // namespace

ordered_json UserListJSON(const std::map<int64_t, TaskUserList>& m) {
  auto items = ByKeyText(m);
  ordered_json out = ordered_json::object();
  // The keys are distinct ids: appended, not looked up among those before.
  for (auto& [k, u] : items) common::AppendMember(out, std::move(k), *u);
  return out;
}

namespace {

// The map's order is the text order when every key is non-negative and of one length, as member ids are.
bool KeysInTextOrder(const std::map<int64_t, TaskUserList>& m) {
  if (m.empty()) return true;
  const int64_t lo = m.begin()->first, hi = m.rbegin()->first;
  return lo >= 0 && std::to_string(lo).size() == std::to_string(hi).size();
}

// One member under its key text (digits, no escape), the fields in to_json's order.
void AppendMemberJSON(std::string_view key, const TaskUserList& u, std::string& out) {
  out += '"';
  out += key;
  out += "\":";
  common::JSONFieldText put{out};
  put("id", u.Id);
  put("name", u.Name);
  put("group", u.Group);
  put("atk_num", u.AtkNum);
  put("dis_num", u.DisNum);
  put("atk_team_num", u.AtkTeamNum);
  put("dis_team_num", u.DisTeamNum);
  put("is_leave", u.IsLeave);
  put("leave_reason", u.LeaveReason);
  put("leave_time", u.LeaveTime);
  out += '}';
}

}  // namespace

void AppendUserListJSON(const std::map<int64_t, TaskUserList>& m, std::string& out) {
  out += '{';
  bool first = true;
  char digits[24];
  auto append = [&](int64_t key, const TaskUserList& u) {
    if (!first) out += ',';
    first = false;
    AppendMemberJSON({digits, std::to_chars(digits, digits + sizeof digits, key).ptr}, u, out);
  };
  if (KeysInTextOrder(m)) {
    for (const auto& [id, u] : m) append(id, u);
  } else {
    for (const Member* e : InKeyTextOrder(m)) append(e->first, e->second);
  }
  out += '}';
}

namespace {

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

std::map<int64_t, TaskUserList> DecodeMemberList(std::string_view text);

struct UserListCodec {
  static std::optional<std::string> Encode(const std::map<int64_t, TaskUserList>& m) {
    if (m.empty()) return std::nullopt;
    return UserListJSON(m).dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  }
  static void Decode(const std::string& text, std::map<int64_t, TaskUserList>& m) { m = DecodeMemberList(text); }
  static void ToJSON(const std::map<int64_t, TaskUserList>& m, ordered_json& out) { out = UserListJSON(m); }
  static void AppendJSON(const std::map<int64_t, TaskUserList>& m, std::string& out) { AppendUserListJSON(m, out); }
  static bool Empty(const std::map<int64_t, TaskUserList>& m) { return m.empty(); }
};

// Events of the JSON parser for a stored member list. It follows the document parser and from_json: a repeated
// key keeps its first place and takes its last value, and a field of another kind (or null) leaves what an earlier
// entry of the same member gave.
class MemberListReader {
 public:
  using json = nlohmann::json;

  // texts: keep the name, group and leave reason too; the counts need none of them.
  explicit MemberListReader(bool texts) : texts_(texts) {}

  bool null() { return Scalar(std::nullopt, std::nullopt); }
  bool boolean(bool b) { return Scalar(std::nullopt, b); }
  bool number_integer(json::number_integer_t v) { return Scalar(v, std::nullopt); }
  // Beyond the 64-bit range a count takes the nearest bound, as every reader of stored numbers does.
  bool number_unsigned(json::number_unsigned_t v) { return Scalar(common::JsonInt64(json(v)), std::nullopt); }
  bool number_float(json::number_float_t v, const std::string&) {
    return Scalar(common::JsonInt64(json(v)), std::nullopt);
  }
  bool string(std::string& text) { return Scalar(std::nullopt, std::nullopt, &text); }
  bool binary(json::binary_t&) { return Scalar(std::nullopt, std::nullopt); }
  bool start_object(size_t) { return Open(true); }
  bool start_array(size_t) { return Open(false); }
  bool end_object() { return Close(); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    if (depth_ == 1 && top_is_object_) SelectEntry(k);
    if (depth_ == 2 && InMemberObject()) field_ = FieldOf(k);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  std::map<int64_t, TaskAttendance> TakeAttendance() const {
    std::map<int64_t, TaskAttendance> out;
    Apply([&out](int64_t id, const Entry& e) {
      TaskAttendance& a = out[id];
      int64_t* const ints[] = {&a.Id, &a.AtkNum, &a.DisNum, &a.AtkTeamNum, &a.DisTeamNum};
      for (size_t i = 0; i < std::size(ints); ++i) {
        if (e.ints[i]) *ints[i] = *e.ints[i];
      }
      if (e.leave) a.IsLeave = *e.leave;
    });
    return out;
  }

  std::map<int64_t, TaskUserList> TakeMembers() {
    std::map<int64_t, TaskUserList> out;
    Apply([&out](int64_t id, Entry& e) {
      TaskUserList& u = out[id];
      int64_t* const ints[kIntFields] = {&u.Id, &u.AtkNum, &u.DisNum, &u.AtkTeamNum, &u.DisTeamNum, &u.LeaveTime};
      for (size_t i = 0; i < kIntFields; ++i) {
        if (e.ints[i]) *ints[i] = *e.ints[i];
      }
      if (e.leave) u.IsLeave = *e.leave;
      std::string* const texts[kTextFields] = {&u.Name, &u.Group, &u.LeaveReason};
      for (size_t i = 0; i < kTextFields; ++i) {
        if (e.texts[i]) *texts[i] = std::move(*e.texts[i]);
      }
    });
    return out;
  }

 private:
  static constexpr size_t kIntFields = 6;  // the counts' five first
  static constexpr size_t kTextFields = 3;
  static constexpr int kLeaveField = kIntFields;
  static constexpr int kFirstTextField = kLeaveField + 1;
  static constexpr int kOtherField = -1;

  struct Entry {
    std::string key;
    bool is_object = false;
    std::optional<int64_t> ints[kIntFields];
    std::optional<bool> leave;
    std::optional<std::string> texts[kTextFields];
  };

  // The entries in the order of their first key, each under a whole-number key and holding an object.
  template <class Fn>
  void Apply(Fn&& fn) const {
    for (const auto& e : entries_) ApplyOne(e, fn);
  }
  template <class Fn>
  void Apply(Fn&& fn) {
    for (auto& e : entries_) ApplyOne(e, fn);
  }
  template <class E, class Fn>
  static void ApplyOne(E& e, Fn& fn) {
    int64_t id = 0;
    auto [p, ec] = std::from_chars(e.key.data(), e.key.data() + e.key.size(), id);
    if (ec != std::errc() || p != e.key.data() + e.key.size() || !e.is_object) return;
    fn(id, e);
  }

  int FieldOf(std::string_view k) const {
    static constexpr std::string_view kInts[kIntFields] = {"id",           "atk_num",      "dis_num",
                                                           "atk_team_num", "dis_team_num", "leave_time"};
    static constexpr std::string_view kTexts[kTextFields] = {"name", "group", "leave_reason"};
    for (size_t i = 0; i < kIntFields; ++i) {
      if (k == kInts[i]) return static_cast<int>(i);
    }
    if (k == "is_leave") return kLeaveField;
    for (size_t i = 0; texts_ && i < kTextFields; ++i) {
      if (k == kTexts[i]) return kFirstTextField + static_cast<int>(i);
    }
    return kOtherField;
  }

  bool InMemberObject() const { return top_is_object_ && current_ < entries_.size() && entries_[current_].is_object; }

  void SelectEntry(std::string& k) {
    auto [it, fresh] = index_.try_emplace(k, entries_.size());
    if (fresh) entries_.emplace_back().key = std::move(k);
    current_ = it->second;
    Entry& e = entries_[current_];
    e.is_object = false;
    for (auto& n : e.ints) n.reset();
    e.leave.reset();
    for (auto& t : e.texts) t.reset();
  }

  // A value of the field just named (a container counts as a value of another kind).
  void SetField(std::optional<int64_t> number, std::optional<bool> flag, std::string* text) {
    if (depth_ != 2 || !InMemberObject() || field_ == kOtherField) return;
    Entry& e = entries_[current_];
    if (field_ == kLeaveField) {
      e.leave = flag;
    } else if (field_ >= kFirstTextField) {
      auto& slot = e.texts[field_ - kFirstTextField];
      if (text) {
        slot = std::move(*text);
      } else {
        slot.reset();
      }
    } else {
      e.ints[field_] = number;
    }
    field_ = kOtherField;
  }

  bool Scalar(std::optional<int64_t> number, std::optional<bool> flag, std::string* text = nullptr) {
    SetField(number, flag, text);
    return true;
  }

  bool Open(bool object) {
    if (depth_ == 0) top_is_object_ = object;
    if (depth_ == 1 && top_is_object_ && current_ < entries_.size()) entries_[current_].is_object = object;
    SetField(std::nullopt, std::nullopt, nullptr);
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  bool texts_;
  int depth_ = 0;
  bool top_is_object_ = false;
  std::vector<Entry> entries_;
  std::unordered_map<std::string, size_t> index_;
  size_t current_ = SIZE_MAX;
  int field_ = kOtherField;
};

// The plain forms the quick reader takes; anything else sends a text on to the JSON library.
constexpr size_t kPlainMaxDigits = 18;  // always fits in int64_t

// A whole number of at most kPlainMaxDigits digits, without a leading zero; p is left after it.
bool ScanPlainInteger(const char*& p, const char* end, int64_t& v) {
  const char* start = p;
  if (p != end && *p == '-') ++p;
  const char* digits = p;
  while (p != end && *p >= '0' && *p <= '9') ++p;
  const auto n = static_cast<size_t>(p - digits);
  if (n == 0 || n > kPlainMaxDigits || (n > 1 && *digits == '0')) return false;
  std::from_chars(start, p, v);
  return true;
}

// A string at its opening quote, without escapes or control characters, of valid UTF-8; p is left after it.
bool ScanPlainString(const char*& p, const char* end, std::string_view& out) {
  if (p == end || *p != '"') return false;
  const char* start = ++p;
  bool wide = false;
  for (; p != end && *p != '"'; ++p) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '\\' || c < 0x20) return false;
    wide |= c >= 0x80;
  }
  if (p == end) return false;
  out = std::string_view(start, static_cast<size_t>(p - start));
  ++p;
  return !wide || common::IsValidUTF8(out);
}

// A stored member list through the JSON library's events; false when the text is no JSON document.
bool ReadMemberList(std::string_view text, MemberListReader& reader) {
  return !text.empty() && nlohmann::json::sax_parse(text.begin(), text.end(), &reader);
}

// The text exactly as AppendUserListJSON writes it (every field once, in its order, no blank), read straight into
// the members: the event reader's entries, index and copies were most of the time of a task's views. Numbers and
// strings only in their plain forms; any other text, a repeated member too, gives nullopt.
class WrittenListReader {
 public:
  explicit WrittenListReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  std::optional<std::map<int64_t, TaskUserList>> Read() {
    std::map<int64_t, TaskUserList> out;
    if (!Take("{")) return std::nullopt;
    if (Take("}")) return p_ == end_ ? std::optional(std::move(out)) : std::nullopt;
    do {
      int64_t key = 0;
      TaskUserList u;
      if (!Take("\"") || !Key(key) || !Take("\":{\"id\":") || !Integer(u.Id) || !Take(",\"name\":") ||
          !String(u.Name) || !Take(",\"group\":") || !String(u.Group) || !Take(",\"atk_num\":") ||
          !Integer(u.AtkNum) || !Take(",\"dis_num\":") || !Integer(u.DisNum) || !Take(",\"atk_team_num\":") ||
          !Integer(u.AtkTeamNum) || !Take(",\"dis_team_num\":") || !Integer(u.DisTeamNum) ||
          !Take(",\"is_leave\":") || !Bool(u.IsLeave) || !Take(",\"leave_reason\":") || !String(u.LeaveReason) ||
          !Take(",\"leave_time\":") || !Integer(u.LeaveTime) || !Take("}")) {
        return std::nullopt;
      }
      // Where a member repeats, the entries' order of first keys decides: the event reader's to follow.
      if (!out.try_emplace(key, std::move(u)).second) return std::nullopt;
    } while (Take(","));
    if (!Take("}") || p_ != end_) return std::nullopt;
    return out;
  }

 private:
  bool Take(std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word) return false;
    p_ += word.size();
    return true;
  }

  // Any whole-number key, leading zeros too, as the entries' keys are read; the closing quote is left.
  bool Key(int64_t& v) {
    const char* start = p_;
    while (p_ != end_ && *p_ != '"') ++p_;
    const auto [q, ec] = std::from_chars(start, p_, v);
    return ec == std::errc() && q == p_ && p_ != start;
  }

  bool Integer(int64_t& v) { return ScanPlainInteger(p_, end_, v); }

  bool String(std::string& out) {
    std::string_view s;
    if (!ScanPlainString(p_, end_, s)) return false;
    out.assign(s);
    return true;
  }

  bool Bool(bool& v) {
    if (Take("true")) return v = true;
    v = false;
    return Take("false");
  }

  const char* p_;
  const char* const end_;
};

// Through the parser's events: building the document first took most of the time of a task's views.
std::map<int64_t, TaskUserList> DecodeMemberList(std::string_view text) {
  if (auto written = WrittenListReader(text).Read()) return std::move(*written);
  MemberListReader reader(true);
  if (!ReadMemberList(text, reader)) return {};
  return reader.TakeMembers();
}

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

std::map<int64_t, TaskAttendance> ReadTaskAttendance(std::string_view text) {
  if (auto written = WrittenListReader(text).Read()) {
    std::map<int64_t, TaskAttendance> out;
    for (const auto& [id, u] : *written) out[id] = {u.Id, u.AtkNum, u.DisNum, u.AtkTeamNum, u.DisTeamNum, u.IsLeave};
    return out;
  }
  MemberListReader reader(false);
  if (!ReadMemberList(text, reader)) return {};
  return reader.TakeAttendance();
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
