#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// In-memory sessions of signed-in browsers, keyed by session id.
namespace service {

// Session values are scalars, texts and points in time, replaced whole, so a shallow copy is a safe snapshot.
using SessionValue = std::variant<uint64_t, int64_t, double, bool, std::string, std::chrono::system_clock::time_point>;
using SessionValues = std::map<std::string, SessionValue, std::less<>>;

// Session keys.
inline constexpr const char* kSessionUserID = "user_id";
inline constexpr const char* kSessionUsername = "username";
inline constexpr const char* kSessionRole = "role";
inline constexpr const char* kSessionDatabaseID = "database_id";
inline constexpr const char* kSessionDatabaseBound = "database_bound";
inline constexpr const char* kSessionDatabaseCleared = "database_cleared";
inline constexpr const char* kSessionCreatedAt = "created_at";

// 64 lowercase hexadecimal characters from 32 bytes of a secure random source; empty when it fails.
std::string generateSessionID();

std::optional<SessionValues> GetSessionData(std::string_view id);
// 0 unless the value is an unsigned, a signed or a floating-point number.
uint64_t SessionUint(const SessionValues& values, std::string_view key);
void SetSession(const std::string& id, SessionValues values);
void DeleteSession(std::string_view id);
void DeleteUserSessions(uint64_t user_id);
// Marks the session as bound to a game database (0: bound to none); creates the session when absent.
void SetSessionDatabase(const std::string& id, uint64_t database_id);

// The identity keys that SetSessionIdentity writes.
struct SessionIdentity {
  uint64_t id = 0;
  std::string username;
  std::string role;
};
// Rewrites the identity of an existing, non-empty session; absent sessions stay absent.
void SetSessionIdentity(const std::string& id, const SessionIdentity& user);

// Number of stored sessions (tests).
size_t SessionCount();
// Copies of every session with its id, so a caller can test each one without holding the lock (the live
// switch of the system database drops sessions whose user the new database lacks).
std::vector<std::pair<std::string, SessionValues>> SnapshotSessions();

}  // namespace service
