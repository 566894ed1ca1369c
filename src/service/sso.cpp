#include "service/sso.h"

#include <openssl/crypto.h>

#include <limits>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "service/sso_config.h"

namespace service {
namespace {
using nlohmann::json;

bool Str(const json& o, const char* key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool Int(const json& o, const char* key, int64_t& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    const auto v = it->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    out = static_cast<int64_t>(v);
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool Bool(const json& o, const char* key, bool& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Parsed JSON that a record can be decoded from: an object, or null (which leaves every field alone).
std::optional<json> ParseObject(std::string_view body) {
  json j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null())) return std::nullopt;
  if (j.is_null()) j = json::object();
  return j;
}

bool DecodeDeviceAuth(const json& j, ssoDeviceAuthorizationResponse& out) {
  return Str(j, "device_code", out.device_code) && Str(j, "user_code", out.user_code) &&
         Str(j, "verification_uri", out.verification_uri) &&
         Str(j, "verification_uri_complete", out.verification_uri_complete) && Int(j, "expires_in", out.expires_in) &&
         Int(j, "interval", out.interval);
}

bool DecodeUserInfo(const json& j, ssoUserInfo& out) {
  return Str(j, "sub", out.sub) && Str(j, "username", out.username) && Str(j, "name", out.name) &&
         Str(j, "preferred_username", out.preferred_username) && Str(j, "email", out.email) &&
         Bool(j, "email_verified", out.email_verified);
}

ssohttp::Request FormRequest(const std::string& url, const FormFields& form) {
  ssohttp::Request req;
  req.method = "POST";
  req.url = url;
  req.body = ssohttp::EncodeForm(form);
  req.content_type = "application/x-www-form-urlencoded";
  return req;
}

std::string StatusText(int status, const std::string& reason) {
  return std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

}  // namespace

bool DecodeTokenResponse(const json& j, ssoTokenResponse& out) {
  return Str(j, "access_token", out.access_token) && Str(j, "refresh_token", out.refresh_token) &&
         Str(j, "id_token", out.id_token) && Str(j, "token_type", out.token_type) && Str(j, "scope", out.scope) &&
         Int(j, "expires_in", out.expires_in);
}

std::string SSOURL(std::string_view path) { return SSOIssuer() + std::string(path); }

common::Status postSSOForm(const std::string& url, const FormFields& form, ssoDeviceAuthorizationResponse& out) {
  auto reply = ssohttp::Do(FormRequest(url, form));
  if (!reply) return common::Fail("连接 SSO 失败: " + reply.error().message());
  if (reply->status >= 200 && reply->status <= 299) {
    if (reply->read_error) return common::Fail("连接 SSO 失败: " + *reply->read_error);
    auto j = ParseObject(reply->body);
    if (!j || !DecodeDeviceAuth(*j, out)) return common::Fail("SSO 响应格式无效");
    return common::Ok();
  }
  std::string error, description, message;
  if (auto j = ParseObject(reply->body)) {
    Str(*j, "error", error);
    Str(*j, "error_description", description);
    Str(*j, "message", message);
  }
  for (const std::string* text : {&description, &message, &error}) {
    if (!text->empty()) return common::Fail(*text);
  }
  return common::Fail(StatusText(reply->status, reply->reason));
}

common::Result<TokenFormResult> postSSOTokenForm(const std::string& url, const FormFields& form,
                                                 ssoTokenResponse& out) {
  auto reply = ssohttp::Do(FormRequest(url, form));
  if (!reply) return common::Fail("连接 SSO 失败: " + reply.error().message());
  if (reply->read_error) return common::Fail("连接 SSO 失败: " + *reply->read_error);
  TokenFormResult res{reply->status, ""};
  if (reply->status >= 200 && reply->status <= 299) {
    auto j = ParseObject(reply->body);
    if (!j || !DecodeTokenResponse(*j, out)) return common::Fail("SSO Token 响应格式无效");
    return res;
  }
  auto j = ParseObject(reply->body);
  if (!j || !Str(*j, "error", res.code)) return common::Fail("SSO Token 错误响应无效");
  return res;
}

bool audienceContains(const json* aud, std::string_view expected) {
  if (!aud) return false;
  if (aud->is_string()) return aud->get<std::string>() == expected;
  if (!aud->is_array()) return false;
  bool found = false;
  for (const auto& v : *aud) {
    if (!v.is_string()) return false;  // not an array of texts at all
    if (v.get<std::string>() == expected) found = true;
  }
  return found;
}

common::Result<std::string> validateIDToken(std::string_view token, std::string_view issuer, std::string_view audience,
                                            std::string_view signing_key, int64_t now) {
  if (token.empty()) return common::Fail(kMsgNoIDToken);
  const std::vector<std::string> parts = common::Split(token, ".");
  if (parts.size() != 3) return common::Fail(kMsgIDTokenFormat);
  auto header_raw = common::Base64URLDecode(parts[0]);
  if (!header_raw) return common::Fail(kMsgIDTokenHeader);
  json header = json::parse(*header_raw, nullptr, false);
  if (header.is_discarded() || !header.is_object()) return common::Fail(kMsgIDTokenAlg);
  auto alg = header.find("alg");
  if (alg == header.end() || !alg->is_string() || alg->get<std::string>() != "HS256") {
    return common::Fail(kMsgIDTokenAlg);
  }
  if (!signing_key.empty()) {
    auto sig = common::Base64URLDecode(parts[2]);
    if (!sig) return common::Fail(kMsgIDTokenSigFormat);
    const std::string want = common::HmacSha256(signing_key, parts[0] + "." + parts[1]);
    if (sig->size() != want.size() || CRYPTO_memcmp(sig->data(), want.data(), want.size()) != 0) {
      return common::Fail(kMsgIDTokenSig);
    }
  }
  auto claims_raw = common::Base64URLDecode(parts[1]);
  if (!claims_raw) return common::Fail(kMsgIDTokenClaims);
  auto claims = ParseObject(*claims_raw);
  std::string iss, token_use, sub;
  int64_t exp = 0, iat = 0;
  if (!claims || !Str(*claims, "iss", iss) || !Int(*claims, "exp", exp) || !Int(*claims, "iat", iat) ||
      !Str(*claims, "token_use", token_use) || !Str(*claims, "sub", sub)) {
    return common::Fail(kMsgIDTokenClaims);
  }
  auto strip = [](std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
  };
  if (strip(iss) != strip(std::string(issuer))) return common::Fail(kMsgIDTokenIssuer);
  auto aud = claims->find("aud");
  if (!audienceContains(aud == claims->end() ? nullptr : &*aud, audience)) return common::Fail(kMsgIDTokenAudience);
  if (exp <= now) return common::Fail(kMsgIDTokenExpired);
  if (iat < 1 || iat > now + kIDTokenIssuedAtLeeway) return common::Fail(kMsgIDTokenIssuedAt);
  if (token_use != "id" || sub.empty()) return common::Fail(kMsgIDTokenUse);
  return sub;
}

common::Result<std::string> validateIDToken(std::string_view token, std::string_view issuer, std::string_view audience,
                                            std::string_view signing_key) {
  return validateIDToken(token, issuer, audience, signing_key, common::NowUnix());
}

common::Result<ssoUserInfo> fetchSSOUserInfo(const std::string& access_token) {
  ssohttp::Request req;
  req.url = SSOURL(kPathUserInfo);
  req.headers = {{"Authorization", "Bearer " + access_token}};
  auto reply = ssohttp::Do(req);
  if (!reply) return common::Fail("连接 SSO UserInfo 接口失败: " + reply.error().message());
  if (reply->read_error) return common::Fail(*reply->read_error);
  if (reply->status != 200) return common::Fail("SSO UserInfo 接口返回 " + std::to_string(reply->status));
  ssoUserInfo info;
  auto j = ParseObject(reply->body);
  if (!j || !DecodeUserInfo(*j, info) || info.sub.empty()) return common::Fail("SSO UserInfo 响应无效");
  return info;
}

common::Result<std::string> randomURLToken(size_t n) {
  const std::string bytes = common::RandomBytes(n);
  if (bytes.size() != n) return common::Fail("crypto/rand: random source failed");
  return common::Base64URLEncode(bytes);
}

}  // namespace service
