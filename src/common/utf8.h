#pragma once
#include <cstddef>
#include <string>
#include <string_view>

// UTF-8 text, one code point at a time. Everywhere in the system an invalid or cut-short sequence counts as a
// single U+FFFD standing for its first byte, and the walk goes on at the next byte.
namespace common {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct CodePoint {
  char32_t value = 0;
  size_t size = 0;  // bytes; 0 only for empty text
  bool valid = false;
};

// The code point at the front of s; U+FFFD of one byte where no valid sequence starts.
CodePoint DecodeCodePoint(std::string_view s);

bool IsValidUTF8(std::string_view s);
// The text with every byte of an invalid sequence replaced by U+FFFD; valid text comes back unchanged.
std::string RepairUTF8(std::string_view s);

// Text as XML 1.0 can carry it: repaired, and every character XML can't hold (the C0 controls but tab, line feed
// and carriage return, NUL included; U+FFFE and U+FFFF) replaced by U+FFFD.
std::string XMLSafeText(std::string_view s);
// Whether XMLSafeText would give the text back unchanged.
bool IsXMLSafeText(std::string_view s);

size_t CountCodePoints(std::string_view s);
// At most the first n code points; an invalid byte counts as one and stays as it is.
std::string CutCodePoints(std::string_view s, size_t n);

// Unicode white space: \t \n \v \f \r and the blank, U+0085, U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029,
// U+202F, U+205F and U+3000.
bool IsWhiteSpace(char32_t c);
// s without leading and trailing white space; an invalid byte is not white space.
std::string_view TrimWhiteSpace(std::string_view s);

}  // namespace common
