#pragma once
#include <cstddef>

#include "http/router.h"

// Handlers of the sign-on: device login, token refresh, the logout event stream and logout.
namespace http::handle {

inline constexpr size_t kMaxEventLine = 64 * 1024;

void GetSSOConfig(Context& c);
void StartSSODeviceLogin(Context& c);
void PollSSODeviceLogin(Context& c);
void RefreshSSOToken(Context& c);
void SSOLogoutStream(Context& c);
void Logout(Context& c);

}  // namespace http::handle
