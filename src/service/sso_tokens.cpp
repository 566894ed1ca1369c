#include <chrono>
#include <map>

#include "sql/orm/orm.h"
#include "database/system_db.h"
#include "service/sso.h"
#include "service/sso_config.h"
#include "service/user.h"

namespace service {
namespace {
namespace orm = sql::orm;
using nlohmann::json;

std::mutex refreshLocksMu;
std::map<uint64_t, std::shared_ptr<std::mutex>> refreshLocks;

common::Result<sql::DBPtr> Sys() {
  auto db = database::SystemDB();
  if (!db) return common::Fail(kMsgSystemDBUnavailable);
  return db;
}

}  // namespace

common::Result<model::SSOIdentity> GetSSOIdentityByUserID(uint64_t user_id) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  return orm::First<model::SSOIdentity>(**db, orm::Query().Eq("user_id", user_id));
}

std::shared_ptr<std::mutex> userRefreshLock(uint64_t user_id) {
  std::lock_guard lock(refreshLocksMu);
  auto& m = refreshLocks[user_id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

common::Result<SSOProfile> RefreshSSOTokens(uint64_t user_id) {
  auto user_lock = userRefreshLock(user_id);
  std::lock_guard hold(*user_lock);
  auto ident = GetSSOIdentityByUserID(user_id);
  if (!ident) return common::Fail(ident.error());
  auto refresh = DecryptSSOSecret(ident->RefreshTokenEncrypted);
  if (!refresh) return common::Fail(refresh.error());
  if (refresh->empty()) return common::Fail(kMsgNoRefreshToken);

  FormFields form = {{"grant_type", "refresh_token"}, {"refresh_token", *refresh}, {"client_id", SSOClientID()}};
  if (const std::string secret = SSOClientSecret(); !secret.empty()) form.emplace_back("client_secret", secret);
  ssohttp::Request req;
  req.method = "POST";
  req.url = SSOURL(kPathToken);
  req.body = ssohttp::EncodeForm(form);
  req.content_type = "application/x-www-form-urlencoded";
  auto reply = ssohttp::Do(req);
  if (!reply) return common::Fail("请求 SSO refresh token 失败: " + reply.error().message());
  if (reply->read_error) return common::Fail(*reply->read_error);

  if (reply->status != 200) {
    std::string detail;
    json j = json::parse(reply->body, nullptr, false);
    if (j.is_object()) {
      for (const char* key : {"error_description", "error"}) {
        auto it = j.find(key);
        if (detail.empty() && it != j.end() && it->is_string()) detail = it->get<std::string>();
      }
    }
    if (detail.empty()) detail = reply->body;
    return common::Fail("SSO refresh token 失败: " + detail);
  }
  ssoTokenResponse tok;
  json j = json::parse(reply->body, nullptr, false);
  if (j.is_discarded() || !(j.is_object() || j.is_null()) || (j.is_object() && !DecodeTokenResponse(j, tok))) {
    return common::Fail("SSO refresh 响应格式无效");
  }
  if (tok.access_token.empty()) return common::Fail("SSO refresh 响应缺少 access_token");

  auto access = EncryptSSOSecret(tok.access_token);
  if (!access) return common::Fail(access.error());
  std::string sealed_refresh, sealed_id;
  if (!tok.refresh_token.empty()) {
    auto s = EncryptSSOSecret(tok.refresh_token);
    if (!s) return common::Fail(s.error());
    sealed_refresh = std::move(*s);
  }
  if (!tok.id_token.empty()) {
    auto s = EncryptSSOSecret(tok.id_token);
    if (!s) return common::Fail(s.error());
    sealed_id = std::move(*s);
  }
  const auto now = std::chrono::system_clock::now();
  ident->AccessTokenEncrypted = std::move(*access);
  if (!sealed_refresh.empty()) ident->RefreshTokenEncrypted = std::move(sealed_refresh);
  if (!sealed_id.empty()) ident->IDTokenEncrypted = std::move(sealed_id);
  ident->TokenType = tok.token_type;
  ident->Scope = tok.scope;
  if (tok.expires_in > 0) ident->ExpiresAt = now + std::chrono::seconds(tok.expires_in);
  ident->UpdatedAt = now;
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  if (auto st = orm::Save(**db, *ident); !st) return common::Fail(st.error());

  SSOProfile out;
  out.AccessToken = tok.access_token;
  out.RefreshToken = tok.refresh_token;
  out.IDToken = tok.id_token;
  out.TokenType = tok.token_type;
  out.Scope = tok.scope;
  out.ExpiresIn = tok.expires_in;
  return out;
}

common::Status RevokeSSOSession(uint64_t user_id) {
  auto ident = GetSSOIdentityByUserID(user_id);
  if (!ident) {
    if (orm::IsNotFound(ident.error())) return common::Ok();
    return common::Fail(ident.error());
  }
  auto access = DecryptSSOSecret(ident->AccessTokenEncrypted);
  if (!access) return common::Fail(access.error());
  if (access->empty()) return common::Ok();
  ssohttp::Request req;
  req.method = "POST";
  req.url = SSOURL(kPathLogout);
  req.headers = {{"Authorization", "Bearer " + *access}, {"X-Requested-With", "SSO-API"}};
  req.body = "{}";
  req.content_type = "application/json";
  auto reply = ssohttp::Do(req);
  if (!reply) return common::Fail("请求 SSO logout 失败: " + reply.error().message());
  return common::Ok();
}

common::Status SSOLogoutStream(ssohttp::Canceller& cancel, const std::string& access_token,
                               const std::function<bool(std::string_view)>& write) {
  ssohttp::Request req;
  req.url = SSOURL(kPathLogoutStream);
  req.headers = {{"Authorization", "Bearer " + access_token}, {"Accept", "text/event-stream"}};
  int status = 0;
  auto res = ssohttp::Stream(
      req, cancel,
      [&status](int s) {
        status = s;
        return s == 200;
      },
      write);
  if (!res) {
    if (status == 0) return common::Fail("连接 SSO logout stream 失败: " + res.error().message());
    return common::Fail(res.error());
  }
  if (*res != 200) return common::Fail("SSO logout stream 返回 " + std::to_string(*res));
  return common::Ok();
}

}  // namespace service
