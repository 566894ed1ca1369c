#include <gtest/gtest.h>

#include "common/env.h"
#include "database/system_db.h"
#include "fixtures/sso_env.h"
#include "model/system_records.h"
#include "service/sso.h"
#include "sql/orm/orm.h"

namespace {
namespace orm = sql::orm;

class AccountLinkTest : public testsso::SignOnTest {
 protected:
  // The account that signing in as this issuer and subject gives, or 0 when the login failed.
  uint64_t LoginAs(const std::string& issuer, const std::string& subject) {
    common::env::Set("SSO_ISSUER", issuer);
    service::SSOProfile p;
    p.Subject = subject;
    p.PreferredUsername = "alice";
    p.AccessToken = "access";
    auto user = service::LoginOrCreateFromSSO(p, "10.0.0.9");
    EXPECT_TRUE(user) << issuer << " " << subject << ": " << user.error().message();
    return user ? user->ID : 0;
  }
};

// MySQL compares text without regard to case by default: a link must still belong only to exactly its
// issuer and subject, or one person could take over another's account.
TEST_P(AccountLinkTest, IssuerAndSubjectCompareExactly) {
  const uint64_t upper = LoginAs("http://SSO.x", "s-1");
  const uint64_t lower = LoginAs("http://sso.x", "s-1");
  const uint64_t other_subject = LoginAs("http://sso.x", "S-1");
  EXPECT_NE(upper, 0u);
  EXPECT_NE(lower, upper) << "an issuer differing only in case reached the same account";
  EXPECT_NE(other_subject, lower) << "a subject differing only in case reached the same account";
  EXPECT_NE(other_subject, upper);
  EXPECT_EQ(LoginAs("http://SSO.x", "s-1"), upper) << "the same issuer and subject sign in to their account";
  EXPECT_EQ(*orm::Count<model::User>(*sys_), 3);
  EXPECT_EQ(*orm::Count<model::SSOIdentity>(*sys_), 3);
}

// A system database made before the key compared exactly is converted by the migration, its links kept.
TEST_P(AccountLinkTest, MigrationMakesAnOldCaseBlindKeyExact) {
  if (!IsMySQL()) GTEST_SKIP() << "SQLite compares text exactly already";
  const uint64_t first = LoginAs("http://SSO.x", "s-1");
  ASSERT_TRUE(
      sys_->Exec("ALTER TABLE `sso_identities` "
                 "MODIFY `issuer` varchar(255) COLLATE utf8mb4_unicode_ci NOT NULL, "
                 "MODIFY `subject` varchar(255) COLLATE utf8mb4_unicode_ci NOT NULL"));
  auto st = database::MigrateSystemDB(*sys_);
  ASSERT_TRUE(st) << st.error().message();
  auto collations = sys_->Raw(
      "SELECT COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = DATABASE() AND "
      "TABLE_NAME = 'sso_identities' AND COLUMN_NAME IN ('issuer', 'subject') ORDER BY COLUMN_NAME");
  ASSERT_TRUE(collations) << collations.error().message();
  ASSERT_EQ(collations->rows.size(), 2u);
  for (const auto& row : collations->rows) EXPECT_EQ(row[1].AsText(), "utf8mb4_bin") << row[0].AsText();
  EXPECT_EQ(LoginAs("http://SSO.x", "s-1"), first);
  EXPECT_NE(LoginAs("http://sso.x", "s-1"), first);
}

INSTANTIATE_TEST_SUITE_P(Backends, AccountLinkTest,
                         ::testing::Values(testdb::Backend::kSQLite, testdb::Backend::kMySQL), testdb::BackendName);

}  // namespace
