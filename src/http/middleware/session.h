#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"
#include "service/session.h"

// The session of a request, and the request's game database.
namespace http::middleware {

// The session store lives in the service layer; the request-side helpers below read and write it.
using service::DeleteSession;
using service::DeleteUserSessions;
using service::generateSessionID;
using service::GetSessionData;
using service::kSessionCreatedAt;
using service::kSessionDatabaseBound;
using service::kSessionDatabaseCleared;
using service::kSessionDatabaseID;
using service::kSessionRole;
using service::kSessionUserID;
using service::kSessionUsername;
using service::SessionCount;
using service::SessionIdentity;
using service::SessionUint;
using service::SessionValue;
using service::SessionValues;
using service::SetSession;
using service::SnapshotSessions;

// Request-context keys set by the access checks.
inline constexpr const char* kCtxUserID = "user_id";                   // uint64_t
inline constexpr const char* kCtxUsername = "username";                // std::string
inline constexpr const char* kCtxRole = "role";                        // std::string
inline constexpr const char* kCtxDB = "db";                            // the game-database handle
inline constexpr const char* kCtxDBID = "db_id";                       // uint64_t
inline constexpr const char* kCtxDBConnectError = "db_connect_error";  // std::string
inline constexpr const char* kCtxUserRecord = "user_record";           // the backend's row of the signed-in user

inline constexpr const char* kSessionHeader = "X-Session-ID";
inline constexpr const char* kSessionCookie = "session_id";
inline constexpr const char* kSessionQuery = "session_id";

// The first non-empty of the header X-Session-ID, the cookie session_id, the query parameter session_id.
std::string currentSessionID(const Context& c);
std::optional<SessionValues> getSession(const Context& c);
// 0 unless the value is an unsigned, a signed or a floating-point number.
uint64_t getSessionUint(const Context& c, std::string_view key);
void UpdateSessionDatabase(const Context& c, uint64_t database_id);
bool hasCookie(const Context& c, std::string_view name);

void updateSessionIdentity(const Context& c, const SessionIdentity* user);

// The game-database handle that DBRequired or ShareDBRequired attached, as the type the pool hands out.
template <typename T>
std::shared_ptr<T> GetDB(const Context& c) {
  const std::any* v = c.Get(kCtxDB);
  if (!v) return nullptr;
  if (const auto* p = std::any_cast<std::shared_ptr<T>>(v)) return *p;
  return nullptr;
}

}  // namespace http::middleware
