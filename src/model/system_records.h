#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "sql/orm/table.h"

// Records of the system database (users, sign-on identities, pending device logins, settings).
namespace model {

struct User {
  uint64_t ID = 0;
  std::string Username;
  std::string Password;
  std::string Nickname;
  std::string Role;
  int64_t Status = 0;
  std::optional<sql::DateTime> LastLoginAt;
  std::string LastLoginIP;
  sql::DateTime CreatedAt{};
  sql::DateTime UpdatedAt{};
  uint64_t DatabaseID = 0;

  static constexpr const char* TableName() { return "users"; }
  // Role is exactly "admin" (case counts).
  bool IsAdmin() const { return Role == "admin"; }
  // Status is exactly 1; anything else is a disabled account.
  bool IsActive() const { return Status == 1; }
  static const sql::orm::Table& Descriptor();
};

struct SSOIdentity {
  uint64_t ID = 0;
  uint64_t UserID = 0;
  std::string Issuer;
  std::string Subject;
  std::string Email;
  std::string AccessTokenEncrypted;
  std::string RefreshTokenEncrypted;
  std::string IDTokenEncrypted;
  std::string TokenType;
  std::string Scope;
  std::optional<sql::DateTime> ExpiresAt;
  sql::DateTime CreatedAt{};
  sql::DateTime UpdatedAt{};

  static const sql::orm::Table& Descriptor();
};

struct SSODeviceState {
  std::string FlowID;
  std::string DeviceCode;
  sql::DateTime ExpiresAt{};
  int64_t Interval = 0;
  sql::DateTime CreatedAt{};

  static const sql::orm::Table& Descriptor();
};

struct SystemConfig {
  std::string Key;
  std::string Value;

  static constexpr const char* TableName() { return "system_config"; }
  static const sql::orm::Table& Descriptor();
};

}  // namespace model
