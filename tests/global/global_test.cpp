#include "global/global.h"

#include <gtest/gtest.h>

namespace {

TEST(UserDBName, BindingsReplaceAndShare) {
  EXPECT_EQ(global::GetUserDBName("10.9.9.9"), "");
  global::SetUserDBName("10.0.0.1", "alpha");
  global::SetUserDBName("10.0.0.2", "alpha");
  EXPECT_EQ(global::GetUserDBName("10.0.0.1"), "alpha");
  EXPECT_EQ(global::GetUserDBName("10.0.0.2"), "alpha");
  global::SetUserDBName("10.0.0.1", "beta");
  EXPECT_EQ(global::GetUserDBName("10.0.0.1"), "beta");
}

TEST(Version, IsFixed) { EXPECT_STREQ(global::Version, "1.0.0-dbv2"); }

}  // namespace
