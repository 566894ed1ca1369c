#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "common/log.h"
#include "common/strings.h"
#include "database/system_db.h"
#include "http/handle/routes.h"
#include "http/middleware/session.h"
#include "http/record_json.h"
#include "http/response.h"
#include "model/system_records.h"
#include "service/sso.h"
#include "service/sso_config.h"

// Sign-on: device login, token refresh, the logout event stream and logout.
namespace http::handle::auth {
namespace {
void Logout(Context& c);
void GetSSOConfig(Context& c);
void StartSSODeviceLogin(Context& c);
void PollSSODeviceLogin(Context& c);
void RefreshSSOToken(Context& c);
void SSOLogoutStream(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.open.POST("auth/logout", Logout);
  g.open.GET("auth/sso/config", GetSSOConfig);
  g.open.POST("auth/sso/device/start", StartSSODeviceLogin);
  g.open.GET("auth/sso/device/poll", PollSSODeviceLogin);

  g.signed_in.POST("auth/sso/refresh", RefreshSSOToken);
  g.signed_in.GET("auth/sso/logout/stream", SSOLogoutStream);
}

namespace {

using nlohmann::ordered_json;

constexpr int64_t kDefaultFlowSeconds = 1800;
constexpr int64_t kDefaultInterval = 5;
constexpr int64_t kSlowDownStep = 5;
constexpr size_t kFlowIDBytes = 32;
constexpr const char* kMsgFlowExpired = "SSO 设备授权已过期，请重新登录";
constexpr const char* kMsgSignInFirst = "请先登录";
constexpr auto kBrowserCheck = std::chrono::seconds(1);
constexpr size_t kPipeCapacity = size_t{256} * 1024;
constexpr size_t kMaxEventLine = size_t{64} * 1024;

const uint64_t* RequestUser(const Context& c) { return c.GetAs<uint64_t>(middleware::kCtxUserID); }

service::FormFields ClientForm(service::FormFields form) {
  form.emplace_back("client_id", service::SSOClientID());
  if (const std::string secret = service::SSOClientSecret(); !secret.empty())
    form.emplace_back("client_secret", secret);
  return form;
}

// An in-memory pipe from the relay task to the handler: bounded, closable from either end.
class Pipe {
 public:
  bool Write(std::string_view data) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reader_closed_ || buf_.size() < kPipeCapacity; });
    if (reader_closed_) return false;
    buf_.append(data);
    cv_.notify_all();
    return true;
  }
  void CloseWriter() {
    std::lock_guard lock(mu_);
    writer_closed_ = true;
    cv_.notify_all();
  }
  void CloseReader() {
    std::lock_guard lock(mu_);
    reader_closed_ = true;
    cv_.notify_all();
  }

  enum class Read { kLine, kEnd, kTooLong, kIdle };
  // One line without its "\n" (and a "\r" before it); the last piece before the end counts as a line.
  Read ReadLine(std::string& line, std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (true) {
      const size_t nl = buf_.find('\n');
      if (nl != std::string::npos) {
        if (nl > kMaxEventLine) return Read::kTooLong;
        line.assign(buf_, 0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        cv_.notify_all();
        return Read::kLine;
      }
      if (buf_.size() > kMaxEventLine) return Read::kTooLong;
      if (writer_closed_) {
        if (buf_.empty()) return Read::kEnd;
        line = std::move(buf_);
        buf_.clear();
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return Read::kLine;
      }
      if (cv_.wait_until(lock, deadline) == std::cv_status::timeout) return Read::kIdle;
    }
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buf_;
  bool writer_closed_ = false;
  bool reader_closed_ = false;
};

// True once the browser has closed its side of the connection.
bool BrowserGone(Context& c) {
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&c.Request());
  if (!impl) return false;
  try {
    Poco::Net::StreamSocket& sock = impl->socket();
    if (!sock.poll(Poco::Timespan(0), Poco::Net::Socket::SELECT_READ | Poco::Net::Socket::SELECT_ERROR)) return false;
    return sock.available() <= 0;
  } catch (...) {
    return true;
  }
}

// The event name and data mark of the event being read.
struct EventState {
  std::string name;
  bool has_data = false;
  bool IsLogout() const { return name == "logout" && has_data; }
};

void GetSSOConfig(Context& c) {
  Response{200, "", ordered_json{{"enabled", service::SSOConfigured()}, {"issuer", service::SSOIssuer()}}}.Success(c);
}

void StartSSODeviceLogin(Context& c) {
  if (!service::SSOConfigured()) return ReplyError(c, 503, "SSO 尚未配置");
  service::ssoDeviceAuthorizationResponse auth;
  auto st = service::postSSOForm(service::SSOURL(service::kPathDeviceAuthorization),
                                 ClientForm({{"scope", service::kSSOScope}}), auth);
  if (!st) return ReplyError(c, 502, st.error().message());
  if (auth.device_code.empty() || auth.verification_uri_complete.empty())
    return ReplyError(c, 502, "SSO 设备授权响应无效");
  if (auth.expires_in <= 0) auth.expires_in = kDefaultFlowSeconds;
  if (auth.interval <= 0) auth.interval = kDefaultInterval;
  auto flow_id = service::randomURLToken(kFlowIDBytes);
  if (!flow_id) return ReplyError(c, 500, "无法创建 SSO 设备授权");
  auto db = database::SystemDB();
  if (!db) return ReplyError(c, 503, "系统数据库不可用");
  const auto now = std::chrono::system_clock::now();
  model::SSODeviceState flow;
  flow.FlowID = *flow_id;
  flow.DeviceCode = auth.device_code;
  flow.ExpiresAt = now + std::chrono::seconds(auth.expires_in);
  flow.Interval = auth.interval;
  flow.CreatedAt = now;
  if (!service::SaveSSODeviceFlow(*db, flow)) return ReplyError(c, 500, "保存 SSO 设备授权失败");
  std::thread(service::PurgeExpiredSSODeviceFlows).detach();
  ordered_json data;
  data["flow_id"] = *flow_id;
  data["user_code"] = auth.user_code;
  data["verification_uri"] = auth.verification_uri;
  data["verification_uri_complete"] = auth.verification_uri_complete;
  data["expires_in"] = auth.expires_in;
  data["interval"] = auth.interval;
  Response{200, "", std::move(data)}.Success(c);
}

void PollSSODeviceLogin(Context& c) {
  const std::string flow_id = common::TrimSpace(c.Query("flow_id"));
  auto db = database::SystemDB();
  if (!db) return ReplyError(c, 503, "系统数据库不可用");
  auto flow = service::FindSSODeviceFlow(*db, flow_id);
  if (!flow) return ReplyError(c, 400, kMsgFlowExpired);
  if (std::chrono::system_clock::now() > flow->ExpiresAt) {
    service::DeleteSSODeviceFlow(*db, flow_id);
    return ReplyError(c, 400, kMsgFlowExpired);
  }
  service::ssoTokenResponse tok;
  auto res = service::postSSOTokenForm(
      service::SSOURL(service::kPathToken),
      ClientForm({{"grant_type", service::kDeviceCodeGrant}, {"device_code", flow->DeviceCode}}), tok);
  if (!res) return ReplyError(c, 502, res.error().message());
  if (!res->code.empty()) {
    if (res->code == "authorization_pending") {
      c.JSON(202, ordered_json{{"code", 202}, {"message", "等待浏览器授权"}, {"data", {{"pending", true}}}});
      return;
    }
    if (res->code == "slow_down") {
      c.JSON(202, ordered_json{{"code", 202},
                               {"message", "轮询过快"},
                               {"data", {{"pending", true}, {"interval", flow->Interval + kSlowDownStep}}}});
      return;
    }
    service::DeleteSSODeviceFlow(*db, flow_id);
    if (res->code == "expired_token") return ReplyError(c, 400, kMsgFlowExpired);
    return ReplyError(c, res->status >= 400 ? res->status : 400, "SSO 设备授权失败: " + res->code);
  }
  // Granted: the device code is spent whatever the checks below decide.
  service::DeleteSSODeviceFlow(*db, flow_id);
  auto subject =
      service::validateIDToken(tok.id_token, service::SSOIssuer(), service::SSOClientID(), service::SSOJWTSigningKey());
  if (!subject) return ReplyError(c, 401, subject.error().message());
  auto info = service::fetchSSOUserInfo(tok.access_token);
  if (!info) return ReplyError(c, 502, info.error().message());
  if (info->sub.empty() || info->sub != *subject) return ReplyError(c, 401, "SSO ID Token 与 UserInfo 用户不一致");
  service::SSOProfile profile;
  profile.Subject = info->sub;
  profile.Username = info->username;
  profile.Name = info->name;
  profile.PreferredUsername = info->preferred_username;
  profile.Email = info->email;
  profile.EmailVerified = info->email_verified;
  profile.AccessToken = tok.access_token;
  profile.RefreshToken = tok.refresh_token;
  profile.IDToken = tok.id_token;
  profile.TokenType = tok.token_type;
  profile.Scope = tok.scope;
  profile.ExpiresIn = tok.expires_in;
  auto user = service::LoginOrCreateFromSSO(profile, c.ClientIP());
  if (!user) return ReplyError(c, 500, user.error().message());
  const std::string session_id = middleware::generateSessionID();
  if (session_id.empty()) return ReplyError(c, 500, "无法创建会话");
  middleware::SetSession(session_id, {{middleware::kSessionUserID, user->ID},
                                      {middleware::kSessionUsername, user->Username},
                                      {middleware::kSessionRole, user->Role},
                                      {middleware::kSessionDatabaseID, user->DatabaseID},
                                      {middleware::kSessionCreatedAt, std::chrono::system_clock::now()}});
  Response{200, "", ordered_json{{"session_id", session_id}, {"user", ToJSON(*user)}}}.Success(c);
}

void RefreshSSOToken(Context& c) {
  const uint64_t* user_id = RequestUser(c);
  if (!user_id) return ReplyError(c, 401, kMsgSignInFirst);
  auto tokens = service::RefreshSSOTokens(*user_id);
  if (!tokens) return ReplyError(c, 401, tokens.error().message());
  Response{200, "",
           ordered_json{{"access_token", tokens->AccessToken},
                        {"token_type", tokens->TokenType},
                        {"scope", tokens->Scope},
                        {"expires_in", tokens->ExpiresIn}}}
      .Success(c);
}

void SSOLogoutStream(Context& c) {
  const uint64_t* user_id = RequestUser(c);
  if (!user_id) return ReplyError(c, 401, kMsgSignInFirst);
  auto ident = service::GetSSOIdentityByUserID(*user_id);
  if (!ident) return ReplyError(c, 500, ident.error().message());
  auto access = service::DecryptSSOSecret(ident->AccessTokenEncrypted);
  if (!access) return ReplyError(c, 500, access.error().message());
  if (access->empty()) return ReplyError(c, 401, "缺少 SSO access_token");
  const std::string session_id = middleware::currentSessionID(c);

  c.SetHeader("Content-Type", "text/event-stream");
  c.SetHeader("Cache-Control", "no-cache");
  c.SetHeader("Connection", "keep-alive");
  c.SetHeader("X-Accel-Buffering", "no");
  std::ostream& out = c.Stream(200);
  out.flush();

  auto pipe = std::make_shared<Pipe>();
  auto cancel = std::make_shared<service::ssohttp::Canceller>();
  std::promise<common::Status> done;
  std::future<common::Status> relay_result = done.get_future();
  std::thread relay([pipe, cancel, token = *access, done = std::move(done)]() mutable {
    common::Status st = common::Ok();
    try {
      st = service::SSOLogoutStream(*cancel, token, [&pipe](std::string_view chunk) { return pipe->Write(chunk); });
    } catch (const std::exception& e) {
      st = common::Fail(e.what());
    }
    pipe->CloseWriter();
    done.set_value(std::move(st));
  });

  EventState event;
  bool ended = false;
  std::string line;
  while (true) {
    const Pipe::Read r = pipe->ReadLine(line, std::chrono::duration_cast<std::chrono::milliseconds>(kBrowserCheck));
    if (r == Pipe::Read::kIdle) {
      if (BrowserGone(c)) break;
      continue;
    }
    if (r == Pipe::Read::kEnd) {
      ended = true;
      break;
    }
    if (r == Pipe::Read::kTooLong) break;
    if (common::HasPrefix(line, "event:")) {
      event.name = common::TrimSpace(std::string_view(line).substr(6));
    } else if (common::HasPrefix(line, "data:")) {
      event.has_data = !common::TrimSpace(std::string_view(line).substr(5)).empty();
    } else if (line.empty()) {
      if (event.IsLogout()) middleware::DeleteSession(session_id);
      event = EventState{};
    }
    out << line << '\n';
    out.flush();
    if (!out) break;  // the browser went away
  }
  if (ended && event.IsLogout()) middleware::DeleteSession(session_id);
  // However reading stopped, the relay and its upstream request end with it.
  cancel->Cancel();
  pipe->CloseReader();
  relay.join();
  if (auto st = relay_result.get(); !st) LOGF("[sso] logout stream ended: {}", st.error().message());
}

void Logout(Context& c) {
  const std::string session_id = middleware::currentSessionID(c);
  if (!session_id.empty()) {
    if (auto values = middleware::GetSessionData(session_id)) {
      auto it = values->find(middleware::kSessionUserID);
      if (it != values->end()) {
        if (const auto* uid = std::get_if<uint64_t>(&it->second)) {
          if (auto st = service::RevokeSSOSession(*uid); !st) {
            LOGF("[sso] revoking the SSO session of user_id={} failed: {}", *uid, st.error().message());
          }
        }
      }
    }
    middleware::DeleteSession(session_id);
  }
  c.AddHeader("Set-Cookie", "session_id=; Path=/; Max-Age=0; HttpOnly");
  Response{200, "登出成功", nullptr}.Success(c);
}

}  // namespace
}  // namespace http::handle::auth
