#pragma once
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "http/router.h"

// In-memory sessions of signed-in browsers, and the request's game database.
namespace http::middleware {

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

// Request-context keys set by the access checks.
inline constexpr const char* kCtxUserID = "user_id";                   // uint64_t
inline constexpr const char* kCtxUsername = "username";                // std::string
inline constexpr const char* kCtxRole = "role";                        // std::string
inline constexpr const char* kCtxDB = "db";                            // the game-database handle
inline constexpr const char* kCtxDBID = "db_id";                       // uint64_t
inline constexpr const char* kCtxDBConnectError = "db_connect_error";  // std::string

inline constexpr const char* kSessionHeader = "X-Session-ID";
inline constexpr const char* kSessionCookie = "session_id";
inline constexpr const char* kSessionQuery = "session_id";

// 64 lowercase hexadecimal characters from 32 bytes of a secure random source; empty when it fails.
std::string generateSessionID();

// The first non-empty of the header X-Session-ID, the cookie session_id, the query parameter session_id.
std::string currentSessionID(const Context& c);
std::optional<SessionValues> GetSessionData(std::string_view id);
std::optional<SessionValues> getSession(const Context& c);
// 0 unless the value is an unsigned, a signed or a floating-point number.
uint64_t getSessionUint(const Context& c, std::string_view key);
uint64_t SessionUint(const SessionValues& values, std::string_view key);
void SetSession(const std::string& id, SessionValues values);
void DeleteSession(std::string_view id);
void DeleteUserSessions(uint64_t user_id);
void UpdateSessionDatabase(const Context& c, uint64_t database_id);
bool hasCookie(const Context& c, std::string_view name);

// The identity keys that updateSessionIdentity writes.
struct SessionIdentity {
  uint64_t id = 0;
  std::string username;
  std::string role;
};
void updateSessionIdentity(const Context& c, const SessionIdentity* user);

// The game-database handle that DBRequired or ShareDBRequired attached, as the type the pool hands out.
template <typename T>
std::shared_ptr<T> GetDB(const Context& c) {
  const std::any* v = c.Get(kCtxDB);
  if (!v) return nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<T>>(v)) return *p;
  return nullptr;
}

// Number of stored sessions (tests).
size_t SessionCount();
// Copies of every session with its id, so a caller can test each one without holding the lock (the live
// switch of the system database drops sessions whose user the new database lacks).
std::vector<std::pair<std::string, SessionValues>> SnapshotSessions();

}  // namespace http::middleware
