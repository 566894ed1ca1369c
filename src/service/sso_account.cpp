#include <crypt.h>

#include <chrono>
#include <memory>
#include <optional>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "database/system_db.h"
#include "service/sso.h"
#include "service/sso_config.h"
#include "service/user.h"
#include "sql/orm/orm.h"

namespace service {
namespace {
namespace orm = sql::orm;

constexpr int kBcryptCost = 10;
constexpr size_t kLocalSecretBytes = 32;
constexpr size_t kSaltEntropy = 16;
constexpr size_t kSubjectTailBytes = 6;

bool AllowedInUsername(char32_t cp) {
  return cp == '_' || cp == '-' || cp == '.' || (cp >= '0' && cp <= '9') || (cp >= 'a' && cp <= 'z') ||
         (cp >= 'A' && cp <= 'Z') || (cp >= 0x4E00 && cp <= 0x9FFF);
}

// Each code point outside the alphabet, an invalid byte included, becomes "_".
std::string Sanitize(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const common::CodePoint cp = common::DecodeCodePoint(s.substr(i));
    if (cp.valid && AllowedInUsername(cp.value)) {
      out.append(s.substr(i, cp.size));
    } else {
      out += '_';
    }
    i += cp.size;
  }
  return out;
}

std::string FirstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    std::string v = common::TrimSpace(t);
    if (!v.empty()) return v;
  }
  return "";
}

bool UsernameTaken(sql::Executor& ex, const std::string& name) {
  auto n = orm::Count<model::User>(ex, orm::Query().Eq("username", name));
  return n && *n > 0;  // a failed count counts as free: the unique index still refuses a clash
}

common::Result<std::string> UniqueUsername(sql::Executor& ex, std::string_view base, std::string_view subject) {
  std::string name = common::TrimSpace(base);
  if (name.empty()) name = "sso_" + std::string(subject);
  name = common::CutCodePoints(Sanitize(name), kUsernameBaseMax);
  if (!UsernameTaken(ex, name)) return name;
  const std::string_view tail =
      subject.size() <= kSubjectTailBytes ? subject : subject.substr(subject.size() - kSubjectTailBytes);
  // The tail becomes part of a username, so it obeys the same alphabet.
  const std::string safe_tail = Sanitize(tail);
  for (uint64_t n = 1;; ++n) {
    const std::string suffix = "_" + safe_tail + "_" + std::to_string(n);
    const size_t room =
        kUserTextMax > common::CountCodePoints(suffix) ? kUserTextMax - common::CountCodePoints(suffix) : 0;
    std::string candidate = common::CutCodePoints(name, room) + suffix;
    if (!UsernameTaken(ex, candidate)) return candidate;
  }
}

common::Result<sql::DBPtr> Sys() {
  auto db = database::SystemDB();
  if (!db) return common::Fail(kMsgSystemDBUnavailable);
  return db;
}

struct SealedTokens {
  std::string access, refresh, id;
};

common::Result<SealedTokens> SealAll(const SSOProfile& p) {
  SealedTokens s;
  for (auto [plain, out] :
       {std::pair{&p.AccessToken, &s.access}, std::pair{&p.RefreshToken, &s.refresh}, std::pair{&p.IDToken, &s.id}}) {
    auto sealed = EncryptSSOSecret(*plain);
    if (!sealed) return common::Fail(sealed.error());
    *out = std::move(*sealed);
  }
  return s;
}

void FillIdentity(model::SSOIdentity& ident, const SSOProfile& p, const SealedTokens& sealed, sql::DateTime now) {
  ident.Email = p.Email;
  ident.AccessTokenEncrypted = sealed.access;
  ident.RefreshTokenEncrypted = sealed.refresh;
  ident.IDTokenEncrypted = sealed.id;
  ident.TokenType = p.TokenType;
  ident.Scope = p.Scope;
  if (p.ExpiresIn > 0) ident.ExpiresAt = now + std::chrono::seconds(p.ExpiresIn);
  ident.UpdatedAt = now;
}

}  // namespace

common::Result<std::string> uniqueSSOUsername(std::string_view base, std::string_view subject) {
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  return UniqueUsername(**db, base, subject);
}

common::Result<std::string> randomLocalPassword() {
  const std::string secret = common::RandomBytes(kLocalSecretBytes);
  if (secret.size() != kLocalSecretBytes) return common::Fail("crypto/rand: random source failed");
  const std::string entropy = common::RandomBytes(kSaltEntropy);
  if (entropy.size() != kSaltEntropy) return common::Fail("crypto/rand: random source failed");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn("$2b$", kBcryptCost, entropy.data(), static_cast<int>(entropy.size()), salt, sizeof salt)) {
    return common::Fail("bcrypt: salt generation failed");
  }
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(common::Base64URLEncode(secret).c_str(), salt, data.get());
  if (!hash || hash[0] == '*') return common::Fail("bcrypt: hashing failed");
  return std::string(hash);
}

common::Result<model::User> LoginOrCreateFromSSO(const SSOProfile& p, const std::string& client_ip) {
  if (common::TrimSpace(p.Subject).empty()) return common::Fail(kMsgNoSub);
  auto db = Sys();
  if (!db) return common::Fail(db.error());
  const std::string issuer = SSOIssuer();
  // Both columns compare byte for byte on either engine (see MigrateSystemDB).
  auto link = orm::First<model::SSOIdentity>(**db, orm::Query().Eq("issuer", issuer).Eq("subject", p.Subject));
  if (!link && !orm::IsNotFound(link.error())) return common::Fail(link.error());
  std::optional<model::SSOIdentity> found;
  if (link) found = std::move(*link);
  const auto now = std::chrono::system_clock::now();

  if (found) {
    auto user = orm::First<model::User>(**db, orm::Query().Eq("id", found->UserID));
    if (!user) return common::Fail(kMsgLinkedUserMissing);
    if (!user->IsActive()) return common::Fail(kMsgAccountDisabled);
    auto sealed = SealAll(p);
    if (!sealed) return common::Fail(sealed.error());
    FillIdentity(*found, p, *sealed, now);
    if (auto st = orm::Save(**db, *found); !st) return common::Fail(st.error().Wrap("保存加密 SSO 凭据失败: "));
    const std::string nickname = common::CutCodePoints(FirstNonBlank({p.Name, user->Nickname}), kUserTextMax);
    auto n = orm::Update<model::User>(
        **db, orm::Query().Eq("id", user->ID),
        {{"last_login_at", orm::DateTimeValue(now)}, {"last_login_ip", client_ip}, {"nickname", nickname}});
    if (!n) return common::Fail(n.error());
    user->LastLoginAt = now;
    user->LastLoginIP = client_ip;
    user->Nickname = nickname;
    return std::move(*user);
  }

  // A new account: the sealing key is checked before anything is written, and the user row and its
  // link are written together, so a failure leaves no account that can never sign in.
  auto sealed = SealAll(p);
  if (!sealed) return common::Fail(sealed.error());
  auto password = randomLocalPassword();
  if (!password) return common::Fail(password.error());
  model::User user;
  auto st = (*db)->Transaction([&](sql::Executor& tx) -> common::Status {
    auto count = orm::Count<model::User>(tx);
    if (!count) return common::Fail(count.error());
    auto id = NextReusableUserID(tx);
    if (!id) return common::Fail(id.error());
    auto username = UniqueUsername(tx, FirstNonBlank({p.PreferredUsername, p.Username}), p.Subject);
    if (!username) return common::Fail(username.error());
    user = model::User{};
    user.ID = *id;
    user.Username = *username;
    user.Password = *password;
    user.Nickname =
        common::CutCodePoints(FirstNonBlank({p.Name, p.PreferredUsername, p.Username, *username}), kUserTextMax);
    user.Role = *count == 0 ? kRoleAdmin : kRoleUser;
    user.Status = 1;
    user.CreatedAt = now;
    user.UpdatedAt = now;
    user.LastLoginAt = now;
    user.LastLoginIP = client_ip;
    if (auto ins = orm::Insert(tx, user); !ins) return ins;
    model::SSOIdentity ident;
    ident.UserID = user.ID;
    ident.Issuer = issuer;
    ident.Subject = p.Subject;
    ident.CreatedAt = now;
    FillIdentity(ident, p, *sealed, now);
    if (auto ins = orm::Insert(tx, ident); !ins) return common::Fail(ins.error().Wrap("保存加密 SSO 凭据失败: "));
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  return user;
}

}  // namespace service
