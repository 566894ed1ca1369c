#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "model/system_records.h"
#include "service/sso_http.h"
#include "sql/db.h"

// Sign-on through the outside service: the device login's calls, the ID-token check, account linking,
// token refresh, revocation and the logout event stream.
namespace service {

struct SSOProfile {
  std::string Subject;
  std::string Username;
  std::string Name;
  std::string Email;
  std::string AccessToken;
  std::string RefreshToken;
  std::string IDToken;
  std::string TokenType;
  std::string Scope;
  int64_t ExpiresIn = 0;
  bool EmailVerified = false;
  std::string PreferredUsername;
};

struct ssoDeviceAuthorizationResponse {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::string verification_uri_complete;
  int64_t expires_in = 0;
  int64_t interval = 0;
};

struct ssoTokenResponse {
  std::string access_token;
  std::string refresh_token;
  std::string id_token;
  std::string token_type;
  std::string scope;
  int64_t expires_in = 0;
};

struct ssoUserInfo {
  std::string sub;
  std::string username;
  std::string name;
  std::string preferred_username;
  std::string email;
  bool email_verified = false;
};

using FormFields = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kSSOScope = "openid profile email offline_access";
inline constexpr const char* kDeviceCodeGrant = "urn:ietf:params:oauth:grant-type:device_code";
inline constexpr const char* kPathDeviceAuthorization = "/oauth/device/authorization";
inline constexpr const char* kPathToken = "/oauth/token";
inline constexpr const char* kPathUserInfo = "/oauth/userinfo";
inline constexpr const char* kPathLogoutStream = "/oauth/logout/stream";
inline constexpr const char* kPathLogout = "/api/logout";
inline constexpr int64_t kIDTokenIssuedAtLeeway = 60;

// Messages of the ID-token check, in the order of the checks.
inline constexpr const char* kMsgNoIDToken = "SSO 未返回 ID Token";
inline constexpr const char* kMsgIDTokenFormat = "SSO ID Token 格式无效";
inline constexpr const char* kMsgIDTokenHeader = "SSO ID Token 头部无效";
inline constexpr const char* kMsgIDTokenAlg = "SSO ID Token 必须使用 HS256";
inline constexpr const char* kMsgIDTokenSigFormat = "SSO ID Token 签名格式无效";
inline constexpr const char* kMsgIDTokenSig = "SSO ID Token 签名校验失败";
inline constexpr const char* kMsgIDTokenClaims = "SSO ID Token 载荷无效";
inline constexpr const char* kMsgIDTokenIssuer = "SSO ID Token issuer 校验失败";
inline constexpr const char* kMsgIDTokenAudience = "SSO ID Token audience 校验失败";
inline constexpr const char* kMsgIDTokenExpired = "SSO ID Token 已过期";
inline constexpr const char* kMsgIDTokenIssuedAt = "SSO ID Token 签发时间无效";
inline constexpr const char* kMsgIDTokenUse = "SSO ID Token 类型或用户标识无效";

inline constexpr const char* kMsgNoSub = "SSO 用户信息缺少 sub";
inline constexpr const char* kMsgLinkedUserMissing = "SSO 绑定的本地用户不存在";
inline constexpr const char* kMsgAccountDisabled = "账户已被禁用";
inline constexpr const char* kMsgNoRefreshToken = "缺少 refresh_token";

inline constexpr size_t kUsernameBaseMax = 42;
inline constexpr size_t kUserTextMax = 50;  // username and nickname columns, in characters

// The issuer base address followed by a fixed path.
std::string SSOURL(std::string_view path);

// Posts a form; decodes a 2xx JSON reply into the target; other statuses become the service's error text.
common::Status postSSOForm(const std::string& url, const FormFields& form, ssoDeviceAuthorizationResponse& out);
struct TokenFormResult {
  int status = 0;
  std::string code;  // OAuth error code, possibly empty
};
// The token endpoint reports refusals as error codes; the error is set only when no usable reply came.
common::Result<TokenFormResult> postSSOTokenForm(const std::string& url, const FormFields& form, ssoTokenResponse& out);
// Readers of the service's JSON replies: a key that is missing or null leaves the target alone, one of
// another type fails the decoding.
bool DecodeTokenResponse(const nlohmann::json& j, ssoTokenResponse& out);

bool audienceContains(const nlohmann::json* aud, std::string_view expected);
// The subject of a valid ID token, or the message of the first check that failed.
common::Result<std::string> validateIDToken(std::string_view token, std::string_view issuer, std::string_view audience,
                                            std::string_view signing_key, int64_t now_unix);
common::Result<std::string> validateIDToken(std::string_view token, std::string_view issuer, std::string_view audience,
                                            std::string_view signing_key);
common::Result<ssoUserInfo> fetchSSOUserInfo(const std::string& access_token);
// n random bytes as unpadded URL-safe Base64.
common::Result<std::string> randomURLToken(size_t n);

// Device-login flows in the system database, keyed by flow id.
common::Status SaveSSODeviceFlow(sql::Executor& sys, const model::SSODeviceState& flow);
common::Result<model::SSODeviceState> FindSSODeviceFlow(sql::Executor& sys, const std::string& flow_id);
// Failures are ignored: a flow left behind expires and is purged later.
void DeleteSSODeviceFlow(sql::Executor& sys, const std::string& flow_id);
// Deletes the flows past their expiry; does nothing while the system database is unavailable.
void PurgeExpiredSSODeviceFlows();

// Account linking.
common::Result<model::User> LoginOrCreateFromSSO(const SSOProfile& profile, const std::string& client_ip);
common::Result<std::string> uniqueSSOUsername(std::string_view base, std::string_view subject);
common::Result<std::string> randomLocalPassword();

// Tokens after sign-in.
common::Result<model::SSOIdentity> GetSSOIdentityByUserID(uint64_t user_id);
std::shared_ptr<std::mutex> userRefreshLock(uint64_t user_id);
common::Result<SSOProfile> RefreshSSOTokens(uint64_t user_id);
common::Status RevokeSSOSession(uint64_t user_id);
// Copies the service's logout event stream into write until it ends; cancel ends it early.
common::Status SSOLogoutStream(ssohttp::Canceller& cancel, const std::string& access_token,
                               const std::function<bool(std::string_view)>& write);

}  // namespace service
