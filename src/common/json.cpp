#include "common/json.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <string_view>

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

// ASCII bytes a string carries as they are: all but the controls, the quote, the backslash and "<>&".
constexpr std::array<bool, 128> kPlainASCII = [] {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// The length of the well-formed UTF-8 sequence at p (a byte of 0x80 or above), or 0: the sequences the
// dump's decoder accepts, no overlong forms, surrogates or code points above U+10FFFF.
size_t SequenceLength(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return p + i < end && p[i] >= lo && p[i] <= hi;
  };
  const unsigned char c = *p;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// Writes the escape of an ASCII byte that is not plain; returns the end of what it wrote.
char* WriteEscapedASCII(char* w, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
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
  if (short_form != 0) {
    *w++ = '\\';
    *w++ = short_form;
    return w;
  }
  const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  std::memcpy(w, esc, sizeof esc);
  return w + sizeof esc;
}

// Input bytes escaped per step: the output room of a step is bounded by six bytes for each.
constexpr size_t kStepBytes = 16 << 10;
constexpr size_t kMaxEscape = 6;

// A valid UTF-8 string quoted and escaped in one pass over its bytes; false, with out as it was, when the
// string holds invalid UTF-8 (whose replacement rules are the dump's own).
bool AppendValidString(std::string& out, std::string_view s) {
  const size_t mark = out.size();
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  out += '"';
  bool valid = true;
  while (valid && p < end) {
    const size_t step = std::min(kStepBytes, static_cast<size_t>(end - p));
    const size_t at = out.size();
    // A sequence begun inside the step may run up to three bytes past it.
    out.resize_and_overwrite(at + kMaxEscape * (step + 3), [&](char* buf, size_t) {
      char* w = buf + at;
      const auto* const limit = p + step;
      while (p < limit) {
        const unsigned char c = *p;
        if (c < 0x80) {
          if (kPlainASCII[c]) {
            *w++ = static_cast<char>(c);
          } else {
            w = WriteEscapedASCII(w, c);
          }
          ++p;
          continue;
        }
        const size_t n = SequenceLength(p, end);
        if (n == 0) {
          valid = false;
          break;
        }
        if (c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
          std::memcpy(w, p[2] == 0xA8 ? "\\u2028" : "\\u2029", kMaxEscape);
          w += kMaxEscape;
        } else {
          std::memcpy(w, p, n);
          w += n;
        }
        p += n;
      }
      return static_cast<size_t>(w - buf);
    });
  }
  if (!valid) {
    out.resize(mark);
    return false;
  }
  out += '"';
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
