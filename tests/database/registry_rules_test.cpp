#include "database/registry_rules.h"

#include <gtest/gtest.h>

namespace {

TEST(RegistryRules, NormalizeBindIPs) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"10.0.0.5:8001, 10.0.0.6 ,10.0.0.5,,fe80::1", "10.0.0.5,10.0.0.6,fe80::1"},
      {":80", ":80"},
      {"10.0.0.7:", "10.0.0.7"},
      {"10.0.0.8:80x", "10.0.0.8:80x"},
      {"", ""},
      {" , ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(database::normalizeBindIPs(c.in), c.want) << c.in;
}

TEST(RegistryRules, ServerAndFullNames) {
  EXPECT_EQ(database::ServerNameOf("Guild_X42", ""), "X42");
  EXPECT_EQ(database::ServerNameOf("Guild_x42", ""), "Guild_x42");
  EXPECT_EQ(database::ServerNameOf("a_X1_X2", ""), "X2");
  EXPECT_EQ(database::ServerNameOf("Guild_X42", "S9"), "S9");
  EXPECT_EQ(database::FullNameOf("n", "A", "", "S3"), "A#S3");
  EXPECT_EQ(database::FullNameOf("n", "", "", ""), "n");
  EXPECT_EQ(database::FullNameOf("n", "A", "X1", "S3"), "A#X1#S3");
  EXPECT_TRUE(database::SameSeason(" S1 ", "S1"));
  EXPECT_FALSE(database::SameSeason("S1", "s1"));
}

}  // namespace
