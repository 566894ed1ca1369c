#pragma once
#include <string>
#include <string_view>

#include "common/error.h"

// Sign-on settings from the process environment (read anew on every call) and the sealing of the
// sign-on tokens that the system database keeps.
namespace service {

// Placeholders of this installation: a name that never resolves, so nothing is contacted until configured.
inline constexpr const char* kDefaultSSOIssuer = "https://sso.rezodazezo.invalid";
inline constexpr const char* kDefaultSSOClientID = "client_5e0d1c3a9b7f42e8a6c4d2b0";
inline constexpr const char* kSSOKeyPlaceholder = "wfgydx-gz-aj-y-islj-imeobb-crnvnz";
inline constexpr size_t kMinSSOKeyMaterial = 32;
inline constexpr const char* kSealedPrefix = "v1:";

inline constexpr const char* kMsgSSOKeyMissing = "请配置至少32位随机 SSO_ENCRYPTION_KEY";
inline constexpr const char* kMsgSealedVersion = "不支持的 SSO 密文版本";
inline constexpr const char* kMsgSealedLength = "SSO 密文长度无效";

// SSO_ISSUER trimmed, every trailing "/" removed; the default when unset or blank.
std::string SSOIssuer();
std::string SSOClientID();
std::string SSOClientSecret();
std::string SSOJWTSigningKey();
bool SSOConfigured();

// Start-up lines for a sign-on set-up that can't work yet: the placeholder issuer, a missing or short
// sealing key. Silent when both are set.
void LogSSOSetupProblems();

// SHA-256 of the domain-separation text and SSO_ENCRYPTION_KEY (trimmed); refused when shorter than 32
// bytes or the placeholder.
common::Result<std::string> ssoEncryptionKey();
// "v1:" + unpadded URL-safe Base64 of nonce, ciphertext and tag, with the issuer as additional data.
// An empty token stays empty and needs no key.
common::Result<std::string> EncryptSSOSecret(std::string_view plain);
common::Result<std::string> DecryptSSOSecret(std::string_view sealed);

}  // namespace service
