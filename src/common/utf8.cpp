#include "common/utf8.h"

#include <utf8.h>

#include <algorithm>

namespace common {
namespace {

constexpr std::string_view kReplacementUTF8 = "\xEF\xBF\xBD";
constexpr size_t kMaxSequence = 4;

bool IsContinuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Where the last code point of non-empty s starts, as a forward walk would see it.
size_t LastCodePointStart(std::string_view s) {
  size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < kMaxSequence && IsContinuation(s[start])) --start;
  return DecodeCodePoint(s.substr(start)).size == s.size() - start ? start : s.size() - 1;
}

bool IsXMLControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// U+FFFE or U+FFFF at i of valid UTF-8 (EF BF BE, EF BF BF); no other sequence there starts with EF BF B.
bool IsXMLNonCharacterAt(std::string_view s, size_t i) {
  constexpr unsigned char kLead = 0xEF, kSecond = 0xBF, kLastBase = 0xBE, kLastMask = 0xFE;
  return i + 2 < s.size() && static_cast<unsigned char>(s[i]) == kLead &&
         static_cast<unsigned char>(s[i + 1]) == kSecond &&
         (static_cast<unsigned char>(s[i + 2]) & kLastMask) == kLastBase;
}

}  // namespace

CodePoint DecodeCodePoint(std::string_view s) {
  if (s.empty()) return {};
  const auto lead = static_cast<unsigned char>(s.front());
  if (lead < 0x80) return {lead, 1, true};
  const char* begin = s.data();
  // A valid first sequence fits in the window, so the first invalid byte is at its front or not in it.
  const char* end = begin + std::min(s.size(), kMaxSequence);
  if (utf8::find_invalid(begin, end) == begin) return {kReplacementChar, 1, false};
  const char* it = begin;
  const char32_t value = utf8::unchecked::next(it);
  return {value, static_cast<size_t>(it - begin), true};
}

bool IsValidUTF8(std::string_view s) { return utf8::is_valid(s.begin(), s.end()); }

std::string RepairUTF8(std::string_view s) {
  const char* it = s.data();
  const char* const end = it + s.size();
  const char* bad = utf8::find_invalid(it, end);
  if (bad == end) return std::string(s);
  std::string out;
  out.reserve(s.size() + 16);
  while (bad != end) {
    out.append(it, bad);
    out += kReplacementUTF8;
    it = bad + 1;
    bad = utf8::find_invalid(it, end);
  }
  out.append(it, end);
  return out;
}

std::string XMLSafeText(std::string_view s) {
  if (IsXMLSafeText(s)) return std::string(s);
  const std::string valid = RepairUTF8(s);
  std::string out;
  out.reserve(valid.size() + 16);
  for (size_t i = 0; i < valid.size(); ++i) {
    if (IsXMLControl(valid[i])) {
      out += kReplacementUTF8;
    } else if (IsXMLNonCharacterAt(valid, i)) {
      out += kReplacementUTF8;
      i += 2;
    } else {
      out += valid[i];
    }
  }
  return out;
}

bool IsXMLSafeText(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (IsXMLControl(s[i]) || IsXMLNonCharacterAt(s, i)) return false;
  }
  return IsValidUTF8(s);
}

size_t CountCodePoints(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeCodePoint(s.substr(i)).size) ++n;
  return n;
}

std::string CutCodePoints(std::string_view s, size_t n) {
  size_t end = 0;
  for (; n > 0 && end < s.size(); --n) end += DecodeCodePoint(s.substr(end)).size;
  return std::string(s.substr(0, end));
}

bool IsWhiteSpace(char32_t c) {
  switch (c) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view TrimWhiteSpace(std::string_view s) {
  while (!s.empty()) {
    const CodePoint cp = DecodeCodePoint(s);
    if (!cp.valid || !IsWhiteSpace(cp.value)) break;
    s.remove_prefix(cp.size);
  }
  while (!s.empty()) {
    const size_t start = LastCodePointStart(s);
    const CodePoint cp = DecodeCodePoint(s.substr(start));
    if (!cp.valid || !IsWhiteSpace(cp.value)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

}  // namespace common
