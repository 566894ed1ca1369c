#include "http/middleware/session.h"

namespace http::middleware {

std::string currentSessionID(const Context& c) {
  std::string id = c.Header(kSessionHeader);
  if (!id.empty()) return id;
  if (auto cookie = c.Cookie(kSessionCookie); cookie && !cookie->empty()) return *cookie;
  return c.Query(kSessionQuery);
}

std::optional<SessionValues> getSession(const Context& c) { return GetSessionData(currentSessionID(c)); }

uint64_t getSessionUint(const Context& c, std::string_view key) {
  auto values = getSession(c);
  return values ? SessionUint(*values, key) : 0;
}

void UpdateSessionDatabase(const Context& c, uint64_t database_id) {
  const std::string id = currentSessionID(c);
  if (!id.empty()) service::SetSessionDatabase(id, database_id);
}

void updateSessionIdentity(const Context& c, const SessionIdentity* user) {
  if (!user) return;
  const std::string id = currentSessionID(c);
  if (!id.empty()) service::SetSessionIdentity(id, *user);
}

bool hasCookie(const Context& c, std::string_view name) { return c.Cookie(name).has_value(); }

}  // namespace http::middleware
