#include "common/utf8.h"

#include <gtest/gtest.h>

#include "common/strings.h"

namespace {

const std::string kR = "\xEF\xBF\xBD";  // U+FFFD

TEST(DecodeCodePoint, ValidInvalidAndCutShortSequences) {
  struct Case {
    std::string in;
    char32_t value;
    size_t size;
    bool valid;
  } cases[] = {
      {"", 0, 0, false},
      {"a", 'a', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xC2\xA0x", 0xA0, 2, true},
      {"同", 0x540C, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      {"\xEF\xBF\xBD", 0xFFFD, 3, true},  // the replacement character itself is valid
      {"\x80", 0xFFFD, 1, false},         // a continuation byte alone
      {"\xE5\x90", 0xFFFD, 1, false},     // cut short
      {"\xE5\x90z", 0xFFFD, 1, false},    // broken by a byte that is no continuation
      {"\xC0\xAF", 0xFFFD, 1, false},     // overlong "/"
      {"\xE0\x80\xAF", 0xFFFD, 1, false},
      {"\xF0\x80\x80\xAF", 0xFFFD, 1, false},
      {"\xED\xA0\x80", 0xFFFD, 1, false},      // surrogate
      {"\xF4\x90\x80\x80", 0xFFFD, 1, false},  // beyond U+10FFFF
      {"\xF5\x80\x80\x80", 0xFFFD, 1, false},
      {"\xFF", 0xFFFD, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    const common::CodePoint got = common::DecodeCodePoint(c.in);
    EXPECT_EQ(static_cast<uint32_t>(got.value), static_cast<uint32_t>(c.value));
    EXPECT_EQ(got.size, c.size);
    EXPECT_EQ(got.valid, c.valid);
  }
}

TEST(RepairUTF8, ReplacesEachInvalidByteAndKeepsValidText) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"plain 同盟 \xF0\x9F\x98\x80", "plain 同盟 \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + kR + "b"},
      {"\xE5\x90", kR + kR},                    // a character cut short
      {"\xC0\xAF", kR + kR},                    // overlong
      {"\xED\xA0\x80", kR + kR + kR},           // surrogate
      {"\xF4\x90\x80\x80", kR + kR + kR + kR},  // beyond U+10FFFF
      {"\x80同", kR + "同"},
      {"同\xE5", "同" + kR},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::RepairUTF8(c.in), c.want) << ::testing::PrintToString(c.in);
    EXPECT_EQ(common::IsValidUTF8(c.in), c.in == c.want) << ::testing::PrintToString(c.in);
  }
}

TEST(XMLSafeText, ReplacesWhatXMLCannotCarry) {
  using namespace std::string_literals;
  struct Case {
    std::string label, in, want;
  } cases[] = {
      {"plain", "玩家 a&<b>", "玩家 a&<b>"},
      {"kept controls", "a\tb\nc\rd", "a\tb\nc\rd"},
      {"NUL inside", "a\0b"s, "a" + kR + "b"},
      {"NUL alone", "\0"s, kR},
      {"C0 controls", "\x01\x08\x0B\x0C\x0E\x1F", kR + kR + kR + kR + kR + kR},
      {"DEL and C1 are allowed", "\x7F\xC2\x85", "\x7F\xC2\x85"},
      {"non-characters", "x\xEF\xBF\xBEy\xEF\xBF\xBF", "x" + kR + "y" + kR},
      {"next to them", "\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC"},
      {"astral", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"invalid bytes", "a\xFF\x01", "a" + kR + kR},
      {"surrogate", "\xED\xA0\x80", kR + kR + kR},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(common::XMLSafeText(c.in), c.want);
    EXPECT_EQ(common::IsXMLSafeText(c.in), c.in == c.want);
  }
}

TEST(CutCodePoints, CountsCodePointsNotBytes) {
  struct Case {
    std::string in;
    size_t n;
    std::string want;
  } cases[] = {
      {"", 3, ""},
      {"abc", 0, ""},
      {"abc", 2, "ab"},
      {"abc", 9, "abc"},
      {"同盟会", 2, "同盟"},
      {"a\xF0\x9F\x98\x80z", 2, "a\xF0\x9F\x98\x80"},
      {"\xE5\x90同", 2, "\xE5\x90"},  // each broken byte is one and stays as it is
      {"\xE5\x90同", 3, "\xE5\x90同"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in) + " " + std::to_string(c.n));
    EXPECT_EQ(common::CutCodePoints(c.in, c.n), c.want);
  }
  EXPECT_EQ(common::CountCodePoints("a同\xF0\x9F\x98\x80\xE5\x90"), 5u);
  EXPECT_EQ(common::CountCodePoints(""), 0u);
}

TEST(TrimWhiteSpace, EachClassOfWhiteSpaceAtBothEnds) {
  const char* spaces[] = {"\t",     "\n",     "\v",     "\f",     "\r",     " ",      "\u0085", "\u00A0", "\u1680",
                          "\u2000", "\u2005", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  for (const char* sp : spaces) {
    SCOPED_TRACE(::testing::PrintToString(std::string(sp)));
    const std::string s = sp;
    EXPECT_EQ(common::TrimWhiteSpace(s + "a" + s + "b" + s + s), "a" + s + "b");
    EXPECT_EQ(common::TrimWhiteSpace(s + s), "");
    EXPECT_EQ(common::TrimSpace(s + "同" + s), "同");
  }
}

TEST(TrimWhiteSpace, WhatIsNotWhiteSpace) {
  const char* kept[] = {
      "\u200B",  // zero width space
      "\uFEFF",  // byte order mark
      "\u180E",  // Mongolian vowel separator, no longer white space
      "\u2060",  // word joiner
      "\xC2",    // the first byte of U+00A0 alone
      "\x85",    // the last byte of U+0085 alone
      "\xA0",
  };
  for (const char* k : kept) {
    SCOPED_TRACE(::testing::PrintToString(std::string(k)));
    const std::string s = std::string(k) + "x" + k;
    EXPECT_EQ(common::TrimWhiteSpace(" " + s + " "), s);
  }
  // A broken sequence ends the trim even when white space lies beyond it.
  EXPECT_EQ(common::TrimWhiteSpace("\x80 x \xE3\x80"), "\x80 x \xE3\x80");
  EXPECT_EQ(common::TrimWhiteSpace("x\x80\u3000"), "x\x80");
}

}  // namespace
