#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

struct DecodeCase {
  std::string in;
  std::string want;   // the bytes, when it decodes
  std::string error;  // the message, when it does not
};

void ExpectDecodes(common::Result<std::string> (*decode)(std::string_view), const std::vector<DecodeCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    auto got = decode(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST(Base64Decode, PaddedStandardAlphabetSkippingLineBreaks) {
  ExpectDecodes(common::Base64Decode, {
                                          {"", "", ""},
                                          {"YWJj", "abc", ""},
                                          {"YQ==", "a", ""},
                                          {"YWI=", "ab", ""},
                                          {"+/8=", "\xfb\xff", ""},
                                          {"YW\r\nJj\n", "abc", ""},
                                          {"YQ=\n=", "a", ""},
                                          {"YR==", "a", ""},  // unused bits ignored
                                          {"YQ", "", "illegal base64 data at input byte 0"},
                                          {"YWJ", "", "illegal base64 data at input byte 0"},
                                          {"Y===", "", "illegal base64 data at input byte 1"},
                                          {"YQ=", "", "illegal base64 data at input byte 3"},
                                          {"YQ==YQ==", "", "illegal base64 data at input byte 4"},
                                          {"-_8=", "", "illegal base64 data at input byte 0"},
                                      });
}

TEST(Base64URLDecode, UnpaddedURLAlphabetStrictly) {
  ExpectDecodes(common::Base64URLDecode, {
                                             {"", "", ""},
                                             {"YWJj", "abc", ""},
                                             {"YQ", "a", ""},
                                             {"YWI", "ab", ""},
                                             {"-_8", "\xfb\xff", ""},
                                             {"YR", "", "illegal base64 data at input byte 1"},
                                             {"YWJ", "", "illegal base64 data at input byte 2"},
                                             {"YQ==", "", "illegal base64 data at input byte 2"},
                                             {"YWJjZ", "", "illegal base64 data at input byte 4"},
                                             {"YW\nJj", "", "illegal base64 data at input byte 2"},
                                             {"+/8", "", "illegal base64 data at input byte 0"},
                                         });
}

TEST(Base64, EncodersReadBack) {
  const std::string bytes("\x00\xff\x10 binary \x80", 12);
  for (size_t n = 0; n <= bytes.size(); ++n) {
    const std::string part = bytes.substr(0, n);
    EXPECT_EQ(common::Base64Decode(common::Base64Encode(part)), part);
    EXPECT_EQ(common::Base64URLDecode(common::Base64URLEncode(part)), part);
  }
}

}  // namespace
