#include "service/sso_config.h"

#include "common/aead.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"

namespace service {
namespace {

// Fixed for every installation that must open the same stored tokens; 25 ASCII characters.
constexpr std::string_view kKeyDomain = "rezodazezo/sso-tokens/v01";
static_assert(kKeyDomain.size() == 25);

std::string Setting(std::string_view name, std::string_view fallback) {
  std::string v = common::TrimSpace(common::env::Get(name));
  return v.empty() ? std::string(fallback) : v;
}

}  // namespace

std::string SSOIssuer() {
  std::string v = Setting("SSO_ISSUER", kDefaultSSOIssuer);
  while (!v.empty() && v.back() == '/') v.pop_back();
  return v;
}

std::string SSOClientID() { return Setting("SSO_CLIENT_ID", kDefaultSSOClientID); }
std::string SSOClientSecret() { return Setting("SSO_CLIENT_SECRET", ""); }
std::string SSOJWTSigningKey() { return Setting("SSO_JWT_SIGNING_KEY", ""); }
bool SSOConfigured() { return !SSOClientID().empty(); }

void LogSSOSetupProblems() {
  if (SSOIssuer() == kDefaultSSOIssuer) {
    LOGF("sign-on: SSO_ISSUER is not set; the placeholder {} is used, so device sign-in fails until it is set",
         kDefaultSSOIssuer);
  }
  if (!ssoEncryptionKey()) {
    LOGF(
        "sign-on: SSO_ENCRYPTION_KEY is missing, too short (under {} characters) or the placeholder; "
        "sign-in fails when it stores its tokens until it is set",
        kMinSSOKeyMaterial);
  }
}

common::Result<std::string> ssoEncryptionKey() {
  const std::string material = common::TrimSpace(common::env::Get("SSO_ENCRYPTION_KEY"));
  if (material.size() < kMinSSOKeyMaterial || material == kSSOKeyPlaceholder) return common::Fail(kMsgSSOKeyMissing);
  std::string input(kKeyDomain);
  input += material;
  return common::Sha256(input);
}

common::Result<std::string> EncryptSSOSecret(std::string_view plain) {
  if (plain.empty()) return std::string();
  auto key = ssoEncryptionKey();
  if (!key) return common::Fail(key.error());
  const std::string nonce = common::RandomBytes(common::kAESGCMNonceSize);
  if (nonce.size() != common::kAESGCMNonceSize) return common::Fail("crypto/rand: random source failed");
  auto sealed = common::AESGCMSeal(*key, nonce, plain, SSOIssuer());
  if (!sealed) return common::Fail(sealed.error());
  return std::string(kSealedPrefix) + common::Base64URLEncode(nonce + *sealed);
}

common::Result<std::string> DecryptSSOSecret(std::string_view sealed) {
  if (sealed.empty()) return std::string();
  if (!common::HasPrefix(sealed, kSealedPrefix)) return common::Fail(kMsgSealedVersion);
  auto decoded = common::Base64URLDecode(sealed.substr(std::string_view(kSealedPrefix).size()));
  if (!decoded) return common::Fail("illegal base64 data in sealed token");
  auto key = ssoEncryptionKey();
  if (!key) return common::Fail(key.error());
  if (decoded->size() < common::kAESGCMNonceSize) return common::Fail(kMsgSealedLength);
  const std::string_view all(*decoded);
  return common::AESGCMOpen(*key, all.substr(0, common::kAESGCMNonceSize), all.substr(common::kAESGCMNonceSize),
                            SSOIssuer());
}

}  // namespace service
