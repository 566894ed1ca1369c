#include "common/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include <simdjson.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common {
namespace {

using Json = nlohmann::ordered_json;

// The HTML-safe escapes over a dump's bytes. "<>&" occur only inside strings, so escaping them never changes
// the JSON's meaning; the dump is valid UTF-8, so E2 80 A8/A9 are always U+2028/U+2029.
void AppendHTMLSafe(std::string& out, std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
               (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
      out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
}

// Bytes scanned at a time. A block is copied out from any of its bytes with one unaligned load, so the scan needs
// two blocks readable from where it stands.
constexpr size_t kBlock = 16;
constexpr size_t kReadable = 2 * kBlock;

// A bit for each of the 16 bytes at p that needs care: a control, the quote, the backslash, "<>&" or 0xE2, the lead
// byte of U+2028 and U+2029. The blocks are scanned only in strings known to be valid UTF-8, so other bytes of 0x80
// and above are copied as they are.
#if defined(__SSE2__)
unsigned AttentionMask(const unsigned char* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  // Unsigned, a byte is below 0x20 when its minimum with 0x1F is itself. '"' and '&' differ only in bit 2, '<' and
  // '>' in bit 1, so each pair is one compare.
  const __m128i low = _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v);
  const __m128i quote_amp = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8('&'));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8('>'));
  const __m128i backslash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  const __m128i lead = _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xE2)));
  return static_cast<unsigned>(_mm_movemask_epi8(
      _mm_or_si128(_mm_or_si128(low, quote_amp), _mm_or_si128(_mm_or_si128(angle, backslash), lead))));
}

void CopyBlock(char* w, const unsigned char* p) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(w), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

#else
// Without SSE2 (other than x86-64): the same mask a byte at a time.
unsigned AttentionMask(const unsigned char* p) {
  unsigned mask = 0;
  for (unsigned i = 0; i < kBlock; ++i) {
    const unsigned char c = p[i];
    const bool care = c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
    mask |= static_cast<unsigned>(care) << i;
  }
  return mask;
}

void CopyBlock(char* w, const unsigned char* p) { std::memcpy(w, p, kBlock); }
#endif

// What each ASCII byte is written as (itself when plain), padded to eight bytes so that one store writes it.
struct Escape {
  char text[7];
  unsigned char size;
};
static_assert(sizeof(Escape) == 8);
constexpr std::array<Escape, 128> kASCII = [] {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    char short_form = 0;
    switch (c) {
      case '\b':
        short_form = 'b';
        break;
      case '\t':
        short_form = 't';
        break;
      case '\n':
        short_form = 'n';
        break;
      case '\f':
        short_form = 'f';
        break;
      case '\r':
        short_form = 'r';
        break;
      case '"':
      case '\\':
        short_form = static_cast<char>(c);
        break;
      default:
        break;
    }
    if (c >= 0x20 && c != '<' && c != '>' && c != '&' && short_form == 0) {
      t[c] = {{static_cast<char>(c)}, 1};
    } else if (short_form != 0) {
      t[c] = {{'\\', short_form}, 2};
    } else {
      t[c] = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    }
  }
  return t;
}();

// The well-formed sequences a lead byte of 0x80 or above begins, as the dump's decoder accepts them (no overlong
// forms, surrogates or code points above U+10FFFF): their length and the range of the second byte (the rest are
// continuation bytes). Bytes that begin none have an empty range.
struct Lead {
  unsigned char size, lo, hi;
};
constexpr std::array<Lead, 128> kLeads = [] {
  std::array<Lead, 128> t{};
  for (int c = 0x80; c < 0x100; ++c) {
    Lead& l = t[c - 0x80];
    l = {0, 1, 0};
    if (c >= 0xC2 && c <= 0xDF) l = {2, 0x80, 0xBF};
    if (c >= 0xE0 && c <= 0xEF) l = {3, 0x80, 0xBF};
    if (c == 0xE0) l.lo = 0xA0;
    if (c == 0xED) l.hi = 0x9F;
    if (c >= 0xF0 && c <= 0xF4) l = {4, 0x80, 0xBF};
    if (c == 0xF0) l.lo = 0x90;
    if (c == 0xF4) l.hi = 0x8F;
  }
  return t;
}();

bool Continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes the sequence at p (a byte of 0x80 or above, three more bytes readable) and returns the byte after it, or
// nullptr when it is not well formed. Each length has its own branch, so the next load's address waits on no load.
// Inlined so that w stays in a register.
[[gnu::always_inline]] inline const unsigned char* TakeSequence(const unsigned char* p, char*& w) {
  const unsigned char c = p[0];
  const Lead& lead = kLeads[c - 0x80];
  if (p[1] < lead.lo || p[1] > lead.hi) return nullptr;
  if (lead.size == 3) {
    if (!Continuation(p[2])) return nullptr;
    if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      w += 6;
    } else {
      std::memcpy(w, p, 4);
      w += 3;
    }
    return p + 3;
  }
  if (lead.size == 2) {
    std::memcpy(w, p, 2);
    w += 2;
    return p + 2;
  }
  if (!Continuation(p[2]) || !Continuation(p[3])) return nullptr;
  std::memcpy(w, p, 4);
  w += 4;
  return p + 4;
}

void TakeASCII(unsigned char c, char*& w) {
  const Escape& e = kASCII[c];
  std::memcpy(w, &e, sizeof e);
  w += e.size;
}

// Escapes the bytes of a valid UTF-8 string from `from` up to limit into w and returns the end of what it wrote,
// leaving `from` after the last byte taken (a sequence begun before limit is taken whole).
// Any byte before limit must have kReadable bytes readable from it, and w room for six bytes of each byte taken and
// kBlock more: stores run ahead of what they keep.
char* EscapeValidRun(const unsigned char*& from, const unsigned char* const limit, char* w) {
  const unsigned char* p = from;  // local: the output's stores could alias `from`
  while (p < limit) {
    const size_t size = std::min(kBlock, static_cast<size_t>(limit - p));
    const unsigned mask = AttentionMask(p) & ((1u << size) - 1);
    if (mask == 0) {
      CopyBlock(w, p);
      w += size;
      p += size;
      continue;
    }
    size_t done = 0;  // bytes of the block written
    for (unsigned rest = mask; rest != 0; rest &= rest - 1) {
      const size_t j = static_cast<size_t>(std::countr_zero(rest));
      if (p[j] == 0xE2) {
        if (p[j + 1] != 0x80 || (p[j + 2] | 1) != 0xA9) continue;  // another sequence, copied with the block
        CopyBlock(w, p + done);
        w += j - done;
        std::memcpy(w, p[j + 2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
        w += 6;
        done = j + 3;  // may pass the block's end
        continue;
      }
      CopyBlock(w, p + done);
      w += j - done;
      TakeASCII(p[j], w);
      done = j + 1;
    }
    if (done < size) {
      CopyBlock(w, p + done);
      w += size - done;
    }
    // The next block's place is known before this one's bytes are loaded: a branch, not a sum, takes the rest of a
    // U+2028 across the end (the empty asm keeps the compiler from making it a conditional move).
    p += size;
    if (done > size) [[unlikely]] {
      p += done - size;
      asm("" : "+r"(p));
    }
  }
  // The string is valid, so the rest of a sequence cut at limit is there.
  while (Continuation(*p)) *w++ = static_cast<char>(*p++);
  from = p;
  return w;
}

// The same a byte at a time, for the last bytes of a string (or all of a short one), which the blocks would read
// past.
char* EscapeTail(const unsigned char* p, const unsigned char* const end, char* w, bool& valid) {
  while (p < end) {
    if (*p < 0x80) {
      TakeASCII(*p++, w);
      continue;
    }
    if (end - p >= 4) {
      p = TakeSequence(p, w);
    } else {
      // A sequence's check reads three bytes on: past the string's end, spaces end it as a bad byte would.
      unsigned char last[4] = {' ', ' ', ' ', ' '};
      std::memcpy(last, p, static_cast<size_t>(end - p));
      const unsigned char* after = TakeSequence(last, w);
      p = after == nullptr ? nullptr : p + (after - last);
    }
    if (p == nullptr) {
      valid = false;
      return w;
    }
  }
  return w;
}

// Input bytes escaped per step: the output room of a step is bounded by six bytes for each.
constexpr size_t kStepBytes = 16 << 10;
constexpr size_t kMaxEscape = 6;

// A valid UTF-8 string quoted and escaped in one pass over its bytes; false, with out as it was, when the
// string holds invalid UTF-8 (whose replacement rules are the dump's own).
bool AppendValidString(std::string& out, std::string_view s) {
  // A long string is checked whole first, so its blocks copy sequences as they stand; the last bytes, and all of a
  // short string, are taken a sequence at a time, which checks each.
  if (s.size() >= kReadable && !simdjson::validate_utf8(s.data(), s.size())) return false;
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // Blocks are read up to here; the last bytes are taken one at a time.
  const auto* const body_end = s.size() >= kReadable ? end - (kReadable - 1) : p;
  while (p < body_end) {
    const size_t step = std::min(kStepBytes, static_cast<size_t>(body_end - p));
    const size_t at = out.size();
    out.resize_and_overwrite(at + 1 + kMaxEscape * step + kBlock, [&](char* buf, size_t) {
      char* w = buf + at;
      if (at == mark) *w++ = '"';
      return static_cast<size_t>(EscapeValidRun(p, p + step, w) - buf);
    });
  }
  bool valid = true;
  const size_t n = static_cast<size_t>(end - p);
  const size_t at = out.size();
  out.resize_and_overwrite(at + 2 + kMaxEscape * n + kBlock, [&](char* buf, size_t) {
    char* w = buf + at;
    if (at == mark) *w++ = '"';
    w = EscapeTail(p, end, w, valid);
    *w++ = '"';
    return static_cast<size_t>(w - buf);
  });
  if (!valid) {
    out.resize(mark);
    return false;
  }
  return true;
}

void AppendString(std::string& out, const std::string& s) {
  if (AppendValidString(out, s)) return;
  AppendHTMLSafe(out, Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
}

template <class N>
void AppendInteger(std::string& out, N n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJSON(std::string& out, const nlohmann::ordered_json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendString(out, it.key());
        out += ':';
        AppendJSON(out, it.value());
      }
      out += '}';
      return;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& v : value) {
        if (!first) out += ',';
        first = false;
        AppendJSON(out, v);
      }
      out += ']';
      return;
    }
    case Json::value_t::string:
      return AppendString(out, value.get_ref<const std::string&>());
    case Json::value_t::number_integer:
      return AppendInteger(out, value.get<int64_t>());
    case Json::value_t::number_unsigned:
      return AppendInteger(out, value.get<uint64_t>());
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    default:  // floats, binary values: the dump's own forms
      AppendHTMLSafe(out, value.dump(-1, ' ', false, Json::error_handler_t::replace));
  }
}

void AppendJSONInteger(std::string& out, int64_t n) { AppendInteger(out, n); }
void AppendJSONInteger(std::string& out, uint64_t n) { AppendInteger(out, n); }

void AppendJSONString(std::string& out, std::string_view s) {
  if (AppendValidString(out, s)) return;
  AppendHTMLSafe(out, Json(s).dump(-1, ' ', false, Json::error_handler_t::replace));
}

std::string EncodeJSON(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  if (indent < 0) {
    AppendJSON(out, value);
    return out;
  }
  const std::string raw = value.dump(indent, ' ', false, Json::error_handler_t::replace);
  out.reserve(raw.size());
  AppendHTMLSafe(out, raw);
  return out;
}

}  // namespace common
