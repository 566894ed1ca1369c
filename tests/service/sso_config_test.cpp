#include "service/sso_config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "common/aead.h"
#include "common/base64.h"
#include "common/env.h"
#include "fixtures/log_capture.h"

namespace {

// Sets the sign-on variables for one test and puts the old values back.
class SealingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* k : {"SSO_ISSUER", "SSO_ENCRYPTION_KEY", "SSO_CLIENT_ID"})
      saved_.emplace_back(k, common::env::Lookup(k));
    common::env::Set("SSO_ISSUER", "https://sso.example.test");
    common::env::Set("SSO_ENCRYPTION_KEY", std::string(40, 'z'));
  }
  void TearDown() override {
    for (const auto& [k, v] : saved_) v ? (void)common::env::Set(k, *v) : common::env::Unset(k);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SealingTest, KeyMaterialRules) {
  struct Case {
    std::string material;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"", false},
      {std::string(31, 'a'), false},
      {"   " + std::string(31, 'a') + "\t", false},
      {std::string(32, 'a'), true},
      {service::kSSOKeyPlaceholder, false},
      {std::string(" ") + service::kSSOKeyPlaceholder + " ", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.material);
    common::env::Set("SSO_ENCRYPTION_KEY", tc.material);
    auto key = service::ssoEncryptionKey();
    ASSERT_EQ(key.has_value(), tc.ok);
    if (tc.ok) {
      EXPECT_EQ(key->size(), 32u);
    } else {
      EXPECT_EQ(key.error().message(), "请配置至少32位随机 SSO_ENCRYPTION_KEY");
      EXPECT_EQ(service::EncryptSSOSecret("tok").error().message(), "请配置至少32位随机 SSO_ENCRYPTION_KEY");
      // An empty token needs no key.
      EXPECT_EQ(*service::EncryptSSOSecret(""), "");
    }
  }
  common::env::Set("SSO_ENCRYPTION_KEY", std::string(32, 'a'));
  const std::string k1 = *service::ssoEncryptionKey();
  common::env::Set("SSO_ENCRYPTION_KEY", std::string(32, 'b'));
  EXPECT_NE(*service::ssoEncryptionKey(), k1);
}

TEST_F(SealingTest, SealsFreshlyAndOpensUnderTheSameIssuerOnly) {
  const std::string token = "eyJ.secret.token";
  auto a = service::EncryptSSOSecret(token);
  auto b = service::EncryptSSOSecret(token);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->starts_with("v1:"));
  EXPECT_EQ(a->find(token), std::string::npos);
  auto raw = common::Base64URLDecode(a->substr(3));
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12 + token.size() + 16);  // nonce, ciphertext, tag
  EXPECT_EQ(*service::DecryptSSOSecret(*a), token);
  EXPECT_EQ(*service::DecryptSSOSecret(*b), token);

  common::env::Set("SSO_ISSUER", "https://sso.example.test//");
  EXPECT_EQ(service::SSOIssuer(), "https://sso.example.test");
  EXPECT_EQ(*service::DecryptSSOSecret(*a), token);
  common::env::Set("SSO_ISSUER", "https://sso2.example.test");
  EXPECT_FALSE(service::DecryptSSOSecret(*a));
  common::env::Set("SSO_ISSUER", "https://sso.example.test");
  common::env::Set("SSO_ENCRYPTION_KEY", std::string(40, 'y'));
  EXPECT_FALSE(service::DecryptSSOSecret(*a));
}

TEST_F(SealingTest, MalformedSealedTexts) {
  struct Case {
    std::string text;
    std::string message;  // empty: any failure
  };
  const std::vector<Case> cases = {
      {"v1:", "SSO 密文长度无效"},
      {"v1:AAAA", "SSO 密文长度无效"},
      {"v2:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "不支持的 SSO 密文版本"},
      {"plain-token", "不支持的 SSO 密文版本"},
      {"v1:!!!!", ""},
      {"v1:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    auto got = service::DecryptSSOSecret(tc.text);
    ASSERT_FALSE(got);
    if (!tc.message.empty()) {
      EXPECT_EQ(got.error().message(), tc.message);
    }
  }
  EXPECT_EQ(*service::DecryptSSOSecret(""), "");
}

TEST_F(SealingTest, SettingsDefaultsAndTrimming) {
  common::env::Unset("SSO_ISSUER");
  common::env::Set("SSO_CLIENT_ID", "   ");
  EXPECT_EQ(service::SSOIssuer(), service::kDefaultSSOIssuer);
  EXPECT_TRUE(service::SSOIssuer().ends_with(".invalid"));
  EXPECT_EQ(service::SSOClientID(), service::kDefaultSSOClientID);
  EXPECT_TRUE(service::SSOConfigured());
  common::env::Set("SSO_CLIENT_ID", " cid ");
  EXPECT_EQ(service::SSOClientID(), "cid");
}

TEST(AESGCM, RoundTripAndTamper) {
  const std::string key(32, 'k'), nonce(12, 'n');
  auto sealed = common::AESGCMSeal(key, nonce, "hello", "aad");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), 5u + 16u);
  EXPECT_EQ(*common::AESGCMOpen(key, nonce, *sealed, "aad"), "hello");
  EXPECT_FALSE(common::AESGCMOpen(key, nonce, *sealed, "other"));
  std::string flipped = *sealed;
  flipped[0] ^= 1;
  EXPECT_FALSE(common::AESGCMOpen(key, nonce, flipped, "aad"));
  EXPECT_FALSE(common::AESGCMOpen(std::string(31, 'k'), nonce, *sealed, "aad"));
  EXPECT_EQ(*common::AESGCMOpen(key, nonce, *common::AESGCMSeal(key, nonce, "", "aad"), "aad"), "");
}

}  // namespace

namespace {

// The start-up lines name the setting that keeps sign-in from working, and only while it does.
TEST_F(SealingTest, StartupLinesNameTheMissingSettings) {
  struct Case {
    const char* name;
    std::optional<std::string> issuer;
    std::optional<std::string> key;
    bool issuer_line;
    bool key_line;
  };
  const std::vector<Case> cases = {
      {"both set", "https://sso.example.test", std::string(40, 'z'), false, false},
      {"no issuer", std::nullopt, std::string(40, 'z'), true, false},
      {"blank issuer", "  ", std::string(40, 'z'), true, false},
      {"no key", "https://sso.example.test", std::nullopt, false, true},
      {"short key", "https://sso.example.test", std::string(31, 'z'), false, true},
      {"placeholder key", "https://sso.example.test", std::string(service::kSSOKeyPlaceholder), false, true},
      {"neither", std::nullopt, std::nullopt, true, true},
  };
  for (const auto& c : cases) {
    c.issuer ? (void)common::env::Set("SSO_ISSUER", *c.issuer) : common::env::Unset("SSO_ISSUER");
    c.key ? (void)common::env::Set("SSO_ENCRYPTION_KEY", *c.key) : common::env::Unset("SSO_ENCRYPTION_KEY");
    fixtures::LogCapture log;
    service::LogSSOSetupProblems();
    EXPECT_EQ(log.Count("sign-on: SSO_ISSUER is not set"), c.issuer_line ? 1u : 0u) << c.name;
    EXPECT_EQ(log.Count("sign-on: SSO_ENCRYPTION_KEY is missing"), c.key_line ? 1u : 0u) << c.name;
  }
}

}  // namespace
