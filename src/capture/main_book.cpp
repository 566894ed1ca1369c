#include "capture/main_book.h"

#include <cmath>
#include <limits>

#include "capture/frame_handler.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "global/global.h"
#include "model/conn.h"

namespace capture {
namespace {

using nlohmann::json;

constexpr const char* kNilText = "<nil>";
constexpr int kMaxDeepSearchDepth = 5;
constexpr size_t kMaxShortSeasonBytes = 12;
constexpr size_t kMinMainBookItems = 2;

bool Usable(std::string_view t) { return !t.empty() && t != kNilText; }

bool Contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

bool ContainsAny(std::string_view s, std::initializer_list<std::string_view> parts) {
  for (auto p : parts) {
    if (Contains(s, p)) return true;
  }
  return false;
}

void Fill(std::string& field, const std::string& value) {
  if (field.empty()) field = value;
}

std::string TypeName(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::object:
      return "object";
    case json::value_t::array:
      return "array";
    case json::value_t::string:
      return "string";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "number";
    default:
      return "unknown";
  }
}

// The value text of D.path, where path may be dotted ("role.name"). A container's rendering ("map[name:S2]") is
// no name, so a "season" object leaves the way to season.name open.
std::string PathText(const json& d, std::string_view path) {
  const auto keys = common::Split(path, ".");
  const json* cur = &d;
  for (const auto& key : keys) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return cur->is_object() || cur->is_array() ? std::string() : asString(*cur);
}

// First usable value text among the members or dotted paths of d.
std::string FirstPath(const json& d, std::initializer_list<std::string_view> paths, bool season = false) {
  std::vector<std::string> candidates;
  candidates.reserve(paths.size());
  for (auto p : paths) {
    std::string t = PathText(d, p);
    candidates.push_back(season ? normalizeSeasonLabel(t) : std::move(t));
  }
  return firstNonEmptyString(candidates);
}

void FromServerArray(const json& a, mainBookMeta& m) {
  m.ServerRaw = a;
  std::vector<std::string> server{asString(a[0])};
  if (a.size() > 1) server.push_back(asString(a[1]));
  Fill(m.Server, firstNonEmptyString(server));
  if (a.size() > 1) {
    std::string t = common::TrimSpace(asString(a[1]));
    if (Usable(t)) {
      if (looksLikeSeason(t)) {
        Fill(m.Season, normalizeSeasonLabel(t));
      } else {
        Fill(m.State, t);
      }
    }
  }
  if (a.size() > 2) {
    std::string t = common::TrimSpace(asString(a[2]));
    if (Usable(t)) {
      if (looksLikeSeason(t) && m.Season.empty()) {
        m.Season = normalizeSeasonLabel(t);
      } else {
        Fill(m.State, t);
      }
    }
  }
}

void FromServerObject(const json& s, mainBookMeta& m) {
  m.ServerRaw = s;
  Fill(m.Server, FirstPath(s, {"name", "server_name", "server", "title", "id"}));
  Fill(m.Season, FirstPath(s, {"season", "season_name", "season_id", "saiji"}, true));
  Fill(m.State, FirstPath(s, {"state", "province", "zhou", "area"}));
}

// Renders a value inside a container: texts untrimmed, every number in the shortest float form.
void RenderNested(const json& v, std::string& out) {
  switch (v.type()) {
    case json::value_t::null:
      out += kNilText;
      return;
    case json::value_t::string:
      out += v.get_ref<const std::string&>();
      return;
    case json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return;
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      out += common::FormatFloatShortest(v.get<double>());
      return;
    case json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, member] : v.items()) {  // std::map order: keys ascending
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        RenderNested(member, out);
      }
      out += ']';
      return;
    }
    case json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i) out += ' ';
        RenderNested(v[i], out);
      }
      out += ']';
      return;
    }
    default:
      return;
  }
}

}  // namespace

std::string renderValue(const json& v) {
  std::string out;
  RenderNested(v, out);
  return out;
}

std::string asString(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "";
    case json::value_t::string:
      return common::TrimSpace(v.get_ref<const std::string&>());
    case json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: {
      const uint64_t u = v.get<uint64_t>();
      if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::to_string(u);
      return common::FormatFloatShortest(static_cast<double>(u));
    }
    case json::value_t::number_float: {
      const double d = v.get<double>();
      // [-2^63, 2^63): the doubles that convert to int64 exactly.
      constexpr double kTwo63 = 9223372036854775808.0;
      if (std::isfinite(d) && std::trunc(d) == d && d >= -kTwo63 && d < kTwo63) {
        return std::to_string(static_cast<int64_t>(d));
      }
      return common::FormatFloatShortest(d);
    }
    case json::value_t::object:
    case json::value_t::array:
      return common::TrimSpace(renderValue(v));
    default:
      return "";
  }
}

std::string mapPathString(const json& obj, const std::vector<std::string>& keys) {
  if (keys.empty()) return "";
  const json* cur = &obj;
  for (const auto& key : keys) {
    if (!cur->is_object()) return "";
    auto it = cur->find(key);
    if (it == cur->end()) return "";
    cur = &*it;
  }
  return asString(*cur);
}

std::string firstNonEmptyString(const std::vector<std::string>& candidates) {
  for (const auto& c : candidates) {
    std::string t = common::TrimSpace(c);
    if (Usable(t)) return t;
  }
  return "";
}

std::string normalizeSeasonLabel(std::string_view s) {
  std::string t = common::TrimSpace(s);
  if (!Usable(t)) return "";
  std::string out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size();) {
    if (t[i] == ' ') {
      ++i;
    } else if (t.compare(i, std::string_view("赛季").size(), "赛季") == 0) {
      out += 'S';
      i += std::string_view("赛季").size();
    } else {
      out += t[i++];
    }
  }
  return common::TrimSpace(out);
}

bool looksLikeSeason(std::string_view s) {
  const std::string t = common::TrimSpace(s);
  if (t.empty()) return false;
  if (Contains(t, "赛季") || Contains(common::ToLower(t), "season")) return true;
  if (t.size() > kMaxShortSeasonBytes) return false;
  bool letter = false, digit = false;
  for (unsigned char c : t) {
    letter = letter || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

void deepFillMainBookMeta(const json& v, mainBookMeta& m, int depth) {
  if (depth > kMaxDeepSearchDepth || v.is_null()) return;
  if (v.is_array()) {
    for (const auto& item : v) deepFillMainBookMeta(item, m, depth + 1);
    return;
  }
  if (!v.is_object()) return;
  for (const auto& [key, member] : v.items()) {
    const std::string k = common::ToLower(key);
    // A container's rendering ("map[id:42]") is not a name: only plain values fill the fields.
    const bool plain = !member.is_object() && !member.is_array();
    const std::string t = plain ? asString(member) : std::string();
    if (Usable(t)) {
      if (m.AllianceName.empty() && ContainsAny(k, {"union", "alliance", "league", "同盟"}) &&
          (Contains(k, "name") || k == "union" || k == "alliance" || k == "league")) {
        m.AllianceName = t;
      }
      if (m.AllianceID.empty() && ContainsAny(k, {"union", "alliance", "league"}) && Contains(k, "id")) {
        m.AllianceID = t;
      }
      if (m.Season.empty() && ContainsAny(k, {"season", "saiji", "赛季"}) &&
          (looksLikeSeason(t) || Contains(k, "name") || Contains(k, "id"))) {
        m.Season = normalizeSeasonLabel(t);
      }
      if (m.State.empty() && ContainsAny(k, {"state", "province", "zhou", "州"})) m.State = t;
    }
    deepFillMainBookMeta(member, m, depth + 1);
  }
}

mainBookMeta extractMainBookMeta(const json& d) {
  mainBookMeta m;
  if (!d.is_object()) return m;

  if (auto it = d.find("server"); it != d.end()) {
    if (it->is_array() && !it->empty()) {
      FromServerArray(*it, m);
    } else if (it->is_object()) {
      FromServerObject(*it, m);
    }
  }

  if (auto it = d.find("log"); it != d.end() && it->is_object()) {
    const json& l = *it;
    Fill(m.RoleName, FirstPath(l, {"role_name", "roleName", "name"}));
    Fill(m.AllianceName, FirstPath(l, {"union_name", "alliance_name", "league_name", "unionName"}));
    Fill(m.AllianceID, FirstPath(l, {"union_id", "alliance_id", "league_id"}));
    Fill(m.Season, FirstPath(l, {"season", "season_name", "season_id"}, true));
    Fill(m.State, FirstPath(l, {"state", "province", "zhou"}));
  }

  Fill(m.RoleName, FirstPath(d, {"role_name", "roleName", "role.name", "player.name", "user.name"}));
  Fill(m.AllianceName, FirstPath(d, {"union_name", "alliance_name", "league_name", "union.name", "alliance.name",
                                     "league.name", "guild.name", "team.name"}));
  Fill(m.AllianceID, FirstPath(d, {"union_id", "alliance_id", "league_id", "union.id", "alliance.id", "league.id"}));
  Fill(m.Season, FirstPath(d, {"season", "season_name", "season_id", "saiji", "season.name", "season.id"}, true));
  Fill(m.State, FirstPath(d, {"state", "province", "zhou", "area.name", "state.name"}));

  if (m.AllianceName.empty() || m.Season.empty() || m.State.empty()) deepFillMainBookMeta(d, m, 0);

  m.RoleName = common::TrimSpace(m.RoleName);
  m.Server = common::TrimSpace(m.Server);
  m.Season = common::TrimSpace(m.Season);
  m.State = common::TrimSpace(m.State);
  m.AllianceName = common::TrimSpace(m.AllianceName);
  return m;
}

std::string buildMainBookDatabaseName(const mainBookMeta& m) {
  std::string base = m.AllianceName;
  if (base.empty() && !m.AllianceID.empty()) base = "同盟" + m.AllianceID;
  if (base.empty()) base = m.RoleName;
  std::vector<std::string> parts{base, m.Server};
  if (!m.Season.empty()) parts.push_back(m.Season);
  std::string name = common::Join(parts, "_");
  std::erase(name, ' ');
  return name;
}

std::string buildMainBookDisplayName(const mainBookMeta& m) {
  std::vector<std::string> parts;
  if (!m.AllianceName.empty()) {
    parts.push_back(m.AllianceName);
  } else if (!m.RoleName.empty()) {
    parts.push_back(m.RoleName);
  }
  if (!m.Server.empty()) parts.push_back(m.Server);
  if (!m.Season.empty()) parts.push_back(m.Season);
  if (parts.empty()) return m.RoleName;
  return common::Join(parts, "#");
}

bool MainBookBinder::DatabaseSelected() {
  std::lock_guard lock(dbSelectMutex);
  return databaseSelected;
}

void MainBookBinder::bindGameDatabaseFromMainBook(const std::string& data, const std::string& src_ip,
                                                  const std::string& dst_ip, const std::string& device_name) {
  if (data.empty()) return;
  json payload;
  try {
    payload = json::parse(data);
  } catch (const json::exception& e) {
    LOGF("[pcap] skip cmd3686 invalid json: {}", e.what());
    return;
  }
  if (!payload.is_array()) {
    LOGF("[pcap] skip cmd3686 invalid json: cannot read a JSON {} as an array", TypeName(payload));
    return;
  }
  if (payload.size() < kMinMainBookItems) {
    LOGF("[pcap] skip cmd3686 invalid payload length={}", payload.size());
    return;
  }
  const json& section = payload[1];
  if (!section.is_object()) {
    LOGF("[pcap] skip cmd3686 invalid data section type={}", TypeName(section));
    return;
  }
  const mainBookMeta meta = extractMainBookMeta(section);
  if (meta.Server.empty()) {
    LOGF("[pcap] skip cmd3686 missing server info");
    return;
  }
  if (meta.RoleName.empty()) {
    LOGF("[pcap] skip cmd3686 missing role_name");
    return;
  }
  LOGF("server info: {}", renderValue(meta.ServerRaw));
  LOGF("main-book meta: role={} server={} season={} state={} alliance={}", meta.RoleName, meta.Server, meta.Season,
       meta.State, meta.AllianceName);

  std::lock_guard lock(dbSelectMutex);
  try {
    bindLocked(meta, src_ip, dst_ip, device_name);
  } catch (const std::exception& e) {  // capture goes on whatever the registry throws
    LOGF("[pcap] cmd3686 binding failed: {}", e.what());
  }
}

void MainBookBinder::bindLocked(const mainBookMeta& meta, const std::string& src_ip, const std::string& dst_ip,
                                const std::string& device_name) {
  if (!databaseSelected) {
    LOGF("local IP: {}", dst_ip);
    LOGF("game server IP: {}", src_ip);
    LOGF("capture device: {}", device_name);
    global::SetOnlyDevice(device_name);
  }
  const std::string local_ip(LocalAddress(dst_ip));

  std::string name;
  bool by_bind_ip = false;
  if (backend_.get_game_db_by_bind_ip) {
    auto bound = backend_.get_game_db_by_bind_ip(local_ip);
    if (bound && bound->db && !bound->name.empty()) {
      name = bound->name;
      by_bind_ip = true;
      LOGF("matched configured bind IP: {} -> {}", local_ip, name);
    }
  }
  if (!by_bind_ip) {
    name = buildMainBookDatabaseName(meta);
    LOGF("received main-book data, opening database {}", name);
  }
  const std::string display_name = buildMainBookDisplayName(meta);

  auto rec =
      backend_.create_game_database(name, display_name, meta.Server, meta.State, meta.AllianceName, meta.Season, 0);
  if (!rec) {
    LOGF("prepare game database failed: logical={} err={}", name, rec.error().message());
    return;
  }
  if (rec->ID != 0) {
    // Found by display name under another logical name: that record is the one to open and bind.
    if (!rec->Name.empty() && rec->Name != name) {
      LOGF("game database matched by display name: requested={} logical={}", name, rec->Name);
      name = rec->Name;
    }
    if (backend_.upsert_game_database_meta) {
      auto st = backend_.upsert_game_database_meta(rec->ID, display_name, meta.Server, meta.State, meta.AllianceName,
                                                   meta.Season);
      if (!st) LOGF("game database meta not updated: logical={} err={}", name, st.error().message());
    }
    if (!rec->DBName.empty() && rec->DBName != name) {
      LOGF("game database physical name: logical={} physical={}", name, rec->DBName);
    }
  }

  auto db = backend_.get_game_db(name);
  if (!db || !*db) {
    LOGF("connect game database failed: logical={} err={}", name,
         db ? std::string("no connection") : db.error().message());
    return;
  }
  databaseSelected = true;
  global::SetUserDBName(local_ip, name);
  if (by_bind_ip) {
    LOGF("game database bound by configured IP: {}, device IP: {}", name, local_ip);
  } else {
    LOGF("game database connected: {}, device IP: {} (server={} season={} alliance={})", name, local_ip, meta.Server,
         meta.Season, meta.AllianceName);
  }
  model::SetConn(*db);
}

}  // namespace capture
