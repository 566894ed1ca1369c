#include "model/system_records.h"

namespace model {
namespace orm = sql::orm;

const orm::Table& User::Descriptor() {
  static const orm::Table t("users",
                            {
                                orm::Field(&User::ID, "id").PrimaryKey(),
                                orm::Field(&User::Username, "username").Size(50).NotNull(),
                                orm::Field(&User::Password, "password").Size(255).NotNull().NoJSON(),
                                orm::Field(&User::Nickname, "nickname").Size(50),
                                orm::Field(&User::Role, "role").Size(20).Default("user"),
                                orm::Field(&User::Status, "status").Default(1),
                                orm::Field(&User::LastLoginAt, "last_login_at"),
                                orm::Field(&User::LastLoginIP, "last_login_ip").Size(50),
                                orm::Field(&User::CreatedAt, "created_at"),
                                orm::Field(&User::UpdatedAt, "updated_at"),
                                orm::Field(&User::DatabaseID, "database_id"),
                            },
                            {
                                orm::MakeUniqueIndex("idx_users_username", {"username"}),
                                orm::MakeIndex("idx_users_last_login_at", {"last_login_at"}),
                            });
  return t;
}

const orm::Table& SSOIdentity::Descriptor() {
  static const orm::Table t(orm::DefaultTableName("SSOIdentity"),
                            {
                                orm::Field(&SSOIdentity::ID, "id").PrimaryKey(),
                                orm::Field(&SSOIdentity::UserID, "user_id").NotNull(),
                                orm::Field(&SSOIdentity::Issuer, "issuer").Size(255).NotNull(),
                                orm::Field(&SSOIdentity::Subject, "subject").Size(255).NotNull(),
                                orm::Field(&SSOIdentity::Email, "email").Size(255),
                                orm::Field(&SSOIdentity::AccessTokenEncrypted, "access_token_encrypted").NoJSON(),
                                orm::Field(&SSOIdentity::RefreshTokenEncrypted, "refresh_token_encrypted").NoJSON(),
                                orm::Field(&SSOIdentity::IDTokenEncrypted, "id_token_encrypted").NoJSON(),
                                orm::Field(&SSOIdentity::TokenType, "token_type").Size(32).NoJSON(),
                                orm::Field(&SSOIdentity::Scope, "scope").Size(512),
                                orm::Field(&SSOIdentity::ExpiresAt, "expires_at"),
                                orm::Field(&SSOIdentity::CreatedAt, "created_at"),
                                orm::Field(&SSOIdentity::UpdatedAt, "updated_at"),
                            },
                            {
                                orm::MakeUniqueIndex("idx_sso_identities_user_id", {"user_id"}),
                                orm::MakeUniqueIndex("idx_sso_identity", {"issuer", "subject"}),
                            });
  return t;
}

const orm::Table& SSODeviceState::Descriptor() {
  static const orm::Table t(orm::DefaultTableName("SSODeviceState"),
                            {
                                orm::Field(&SSODeviceState::FlowID, "flow_id").Size(64).PrimaryKey(),
                                // The device code lets anyone finish the sign-in: it never leaves the server.
                                orm::Field(&SSODeviceState::DeviceCode, "device_code").Size(512).NoJSON(),
                                orm::Field(&SSODeviceState::ExpiresAt, "expires_at"),
                                orm::Field(&SSODeviceState::Interval, "interval"),
                                orm::Field(&SSODeviceState::CreatedAt, "created_at"),
                            },
                            {});
  return t;
}

const orm::Table& SystemConfig::Descriptor() {
  static const orm::Table t("system_config",
                            {
                                orm::Field(&SystemConfig::Key, "key").Size(100).PrimaryKey().NoJSON(),
                                orm::Field(&SystemConfig::Value, "value").NoJSON(),
                            },
                            {});
  return t;
}

}  // namespace model
