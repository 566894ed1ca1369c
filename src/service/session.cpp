#include "service/session.h"

#include <openssl/rand.h>

#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

namespace service {
namespace {

constexpr size_t kSessionIDBytes = 32;

struct Store {
  std::shared_mutex mu;
  std::unordered_map<std::string, SessionValues> sessions;
};

Store& globalSessions() {
  static Store store;
  return store;
}

}  // namespace

std::string generateSessionID() {
  unsigned char bytes[kSessionIDBytes];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

std::optional<SessionValues> GetSessionData(std::string_view id) {
  if (id.empty()) return std::nullopt;
  Store& s = globalSessions();
  std::shared_lock lock(s.mu);
  auto it = s.sessions.find(std::string(id));
  if (it == s.sessions.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

uint64_t SessionUint(const SessionValues& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return 0;
  if (const auto* u = std::get_if<uint64_t>(&it->second)) return *u;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<uint64_t>(*i);
  if (const auto* d = std::get_if<double>(&it->second)) {
    // Only values an unsigned can hold convert; the rest have no meaning as an id.
    if (!std::isfinite(*d) || *d < 0 || *d >= 18446744073709551616.0) return 0;
    return static_cast<uint64_t>(*d);
  }
  return 0;
}

void SetSession(const std::string& id, SessionValues values) {
  Store& s = globalSessions();
  std::unique_lock lock(s.mu);
  s.sessions[id] = std::move(values);
}

void DeleteSession(std::string_view id) {
  if (id.empty()) return;
  Store& s = globalSessions();
  std::unique_lock lock(s.mu);
  s.sessions.erase(std::string(id));
}

void DeleteUserSessions(uint64_t user_id) {
  Store& s = globalSessions();
  std::unique_lock lock(s.mu);
  std::erase_if(s.sessions, [user_id](const auto& kv) { return SessionUint(kv.second, kSessionUserID) == user_id; });
}

void SetSessionDatabase(const std::string& id, uint64_t database_id) {
  Store& s = globalSessions();
  std::unique_lock lock(s.mu);
  SessionValues& values = s.sessions[id];
  values[kSessionDatabaseID] = database_id;
  values[kSessionDatabaseBound] = true;
  values[kSessionDatabaseCleared] = database_id == 0;
}

namespace {

bool SameIdentity(const SessionValues& values, const SessionIdentity& user) {
  auto holds = [&](const char* key, const SessionValue& want) {
    auto it = values.find(key);
    return it != values.end() && it->second == want;
  };
  return holds(kSessionUserID, user.id) && holds(kSessionUsername, user.username) && holds(kSessionRole, user.role);
}

}  // namespace

void SetSessionIdentity(const std::string& id, const SessionIdentity& user) {
  Store& s = globalSessions();
  {
    // Every signed-in request lands here with the identity it already holds: the write lock would make
    // all of them wait in turn.
    std::shared_lock read(s.mu);
    auto it = s.sessions.find(id);
    if (it == s.sessions.end() || it->second.empty() || SameIdentity(it->second, user)) return;
  }
  std::unique_lock lock(s.mu);
  auto it = s.sessions.find(id);
  if (it == s.sessions.end() || it->second.empty()) return;
  it->second[kSessionUserID] = user.id;
  it->second[kSessionUsername] = user.username;
  it->second[kSessionRole] = user.role;
}

size_t SessionCount() {
  Store& s = globalSessions();
  std::shared_lock lock(s.mu);
  return s.sessions.size();
}

std::vector<std::pair<std::string, SessionValues>> SnapshotSessions() {
  Store& s = globalSessions();
  std::shared_lock lock(s.mu);
  return {s.sessions.begin(), s.sessions.end()};
}

}  // namespace service
