#include "http/middleware/auth.h"

#include <fmt/format.h>

#include <mutex>

#include "common/log.h"
#include "http/middleware/db_access.h"
#include "http/middleware/session.h"
#include "http/response.h"

namespace http::middleware {
namespace {

std::mutex g_backend_mu;
std::shared_ptr<AccessBackend> g_backend;

void Refuse(Context& c, int64_t code, std::string message) {
  Response{code, std::move(message), nullptr}.ErrorWithHTTP(c);
  c.Abort();
}

bool SessionFlag(const std::optional<SessionValues>& values, std::string_view key) {
  if (!values) return false;
  auto it = values->find(key);
  if (it == values->end()) return false;
  const bool* b = std::get_if<bool>(&it->second);
  return b && *b;
}

uint64_t CtxUint(const Context& c, std::string_view key) {
  const uint64_t* v = c.GetAs<uint64_t>(key);
  return v ? *v : 0;
}

// The db_id of the query, else of the form body; 0 when absent or not a number.
uint64_t RequestDBID(Context& c) {
  std::optional<std::string> raw = c.GetQuery("db_id");
  if (!raw || raw->empty()) raw = c.GetPostForm("db_id");
  uint64_t id = 0;
  if (!raw || !ParseUint(*raw, id)) return 0;
  return id;
}

// The pool hands out a cached connection without reading the registry again, so the status of the record read
// for this request decides; a disabled database loses its pooled connection, which the capture would go on using.
common::Result<std::any> OpenGameDB(AccessBackend& backend, const GameDBRef& record) {
  if (record.Status != kGameDBEnabled) {
    backend.DropGameDB(record.Name);
    return common::Fail("数据库已禁用");
  }
  return backend.GetGameDB(record.Name);
}

}  // namespace

void SetAccessBackend(std::shared_ptr<AccessBackend> backend) {
  std::lock_guard lock(g_backend_mu);
  g_backend = std::move(backend);
}

std::shared_ptr<AccessBackend> GetAccessBackend() {
  std::lock_guard lock(g_backend_mu);
  return g_backend;
}

std::optional<AuthUser> SignedInUser(Context& c) {
  const uint64_t user_id = getSessionUint(c, kSessionUserID);
  if (user_id == 0) {
    LOGF("[AuthRequired] 未登录: method={} path={} ip={} session_header={} cookie={}", c.Method(), c.Path(),
         c.ClientIP(), !c.Header(kSessionHeader).empty(), hasCookie(c, kSessionCookie));
    Refuse(c, 401, "请先登录");
    return std::nullopt;
  }
  auto backend = GetAccessBackend();
  if (!backend || !backend->SystemDBReady()) {
    Refuse(c, 503, "系统数据库不可用");
    return std::nullopt;
  }

  auto found = backend->FindUser(user_id);
  if (!found) {
    LOGF("[AuthRequired] 查询账号失败: user_id={} path={} err={}", user_id, c.Path(), found.error().message());
    Refuse(c, 503, "系统数据库暂时不可用");
    return std::nullopt;
  }
  if (!found->has_value()) {
    DeleteSession(currentSessionID(c));
    Refuse(c, 401, "账号不存在或登录已失效");
    return std::nullopt;
  }
  if ((*found)->Status != kUserActive) {
    DeleteSession(currentSessionID(c));
    Refuse(c, 403, "账号已被禁用");
    return std::nullopt;
  }
  return **found;
}

void AuthRequired(Context& c) {
  const std::string& path = c.Path();
  const std::optional<AuthUser> signed_in = SignedInUser(c);
  if (!signed_in) return;
  auto backend = GetAccessBackend();
  if (!backend) return Refuse(c, 503, "系统数据库不可用");
  const AuthUser& user = *signed_in;

  c.Set(kCtxUserID, user.ID);
  c.Set(kCtxUsername, user.Username);
  c.Set(kCtxRole, user.Role);
  if (user.record.has_value()) c.Set(kCtxUserRecord, user.record);
  c.SetHeader("X-User-Role", user.Role);
  SessionIdentity identity{user.ID, user.Username, user.Role};
  updateSessionIdentity(c, &identity);

  const std::optional<SessionValues> session = getSession(c);
  uint64_t candidate = session ? SessionUint(*session, kSessionDatabaseID) : 0;
  if (candidate == 0) candidate = RequestDBID(c);
  if (candidate == 0) candidate = user.DatabaseID;

  std::string connect_error;
  bool attached = false;
  if (candidate != 0) {
    auto record = backend->GetGameDatabaseByID(candidate);
    if (!record) {
      connect_error = fmt::format("数据库记录不存在(ID={})", candidate);
      LOGF("[AuthRequired] {} path={} user_id={} err={}", connect_error, path, user.ID, record.error().message());
    } else if (auto db = OpenGameDB(*backend, *record); !db) {
      connect_error = fmt::format("数据库连接失败(ID={}, name={}): {}", candidate, record->Name, db.error().message());
      LOGF("[AuthRequired] {} path={} user_id={}", connect_error, path, user.ID);
    } else {
      c.Set(kCtxDB, std::move(*db));
      c.Set(kCtxDBID, candidate);
      attached = true;
      LOGF("[AuthRequired] 数据库连接成功: user_id={} db_id={} db_name={} path={}", user.ID, candidate, record->Name,
           path);
    }
  }

  if (!attached) {
    if (SessionFlag(session, kSessionDatabaseBound) || SessionFlag(session, kSessionDatabaseCleared)) {
      LOGF("[AuthRequired] 用户已解绑数据库，跳过自动兜底: user_id={} path={}", user.ID, path);
    } else {
      const bool is_admin = user.Role == kRoleAdmin;
      auto newest = backend->NewestGameDatabaseID(user.ID, is_admin);
      if (!newest) {
        LOGF("[AuthRequired] 数据库列表查询失败: user_id={} is_admin={} path={} err={}", user.ID, is_admin, path,
             newest.error().message());
      } else if (!newest->has_value()) {
        LOGF("[AuthRequired] 用户无可用数据库: user_id={} is_admin={} path={}", user.ID, is_admin, path);
      } else if (auto record = backend->GetGameDatabaseByID(**newest); record) {
        const uint64_t fallback_id = **newest;
        if (auto db = OpenGameDB(*backend, *record); !db) {
          if (connect_error.empty()) {
            connect_error = fmt::format("兜底数据库连接也失败(ID={}): {}", fallback_id, db.error().message());
          }
          LOGF("[AuthRequired] 兜底数据库连接失败: user_id={} db_id={} path={} err={}", user.ID, fallback_id, path,
               db.error().message());
        } else {
          c.Set(kCtxDB, std::move(*db));
          c.Set(kCtxDBID, fallback_id);
          LOGF("[AuthRequired] 兜底数据库连接成功: user_id={} db_id={} db_name={} path={}", user.ID, fallback_id,
               record->Name, path);
          connect_error.clear();
        }
      }
    }
  }
  if (!connect_error.empty()) c.Set(kCtxDBConnectError, connect_error);
}

void AdminRequired(Context& c) {
  const std::string* role = c.GetAs<std::string>(kCtxRole);
  if (role && *role == kRoleAdmin) return;
  Refuse(c, 403, "需要管理员权限");
}

void DBRequired(Context& c) {
  if (c.Get(kCtxDB)) return;
  RefuseWithoutGameDB(c);
}

void RefuseWithoutGameDB(Context& c) {
  const std::string* err = c.GetAs<std::string>(kCtxDBConnectError);
  const std::string message = err && !err->empty() ? *err : kNoGameDatabase;
  LOGF("[DBRequired] 拒绝请求: method={} path={} user_id={} db_id={} err={} ip={}", c.Method(), c.Path(),
       CtxUint(c, kCtxUserID), CtxUint(c, kCtxDBID), message, c.ClientIP());
  Refuse(c, 400, message);
}

std::optional<uint64_t> ShareDBID(std::string_view raw) {
  constexpr uint64_t kMax = UINT64_MAX;
  uint64_t id = 0;
  for (char ch : raw) {
    if (ch < '0' || ch > '9') continue;
    const uint64_t digit = static_cast<uint64_t>(ch - '0');
    if (id > (kMax - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

void ShareDBRequired(Context& c) {
  const std::string& path = c.Path();
  const std::string raw = c.Query("db_id");
  if (raw.empty()) {
    LOGF("[ShareDBRequired] 缺少数据库参数: path={} ip={}", path, c.ClientIP());
    return Refuse(c, 400, "缺少数据库参数");
  }
  const std::optional<uint64_t> id = ShareDBID(raw);
  if (!id || *id == 0) {
    LOGF("[ShareDBRequired] 数据库ID无效: db_id={} path={} ip={}", raw, path, c.ClientIP());
    return Refuse(c, 400, "数据库ID无效");
  }
  auto backend = GetAccessBackend();
  if (!backend || !backend->SystemDBReady()) return Refuse(c, 503, "系统数据库不可用");
  auto record = backend->GetGameDatabaseByID(*id);
  if (!record) {
    LOGF("[ShareDBRequired] 数据库不存在: db_id={} path={} err={}", *id, path, record.error().message());
    return Refuse(c, 400, "数据库不存在");
  }
  auto db = OpenGameDB(*backend, *record);
  if (!db) {
    LOGF("[ShareDBRequired] 数据库连接失败: db_id={} db_name={} path={} err={}", *id, record->Name, path,
         db.error().message());
    return Refuse(c, 500, "数据库连接失败");
  }
  c.Set(kCtxDB, std::move(*db));
  c.Set(kCtxDBID, *id);
}

}  // namespace http::middleware
