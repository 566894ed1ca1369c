#include "common/base64.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>

namespace common {
namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < data.size(); i += 3) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(data[i]) << 16;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8);
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

using ReverseTable = std::array<int8_t, 256>;

constexpr ReverseTable Reverse(const char* alphabet) {
  ReverseTable rev{};
  rev.fill(-1);
  for (int i = 0; i < 64; ++i) rev[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
  return rev;
}

struct DecodeRules {
  const ReverseTable& rev;
  bool padded;   // "=" pads the last group to four characters
  bool lenient;  // line breaks are skipped, and the unused bits of the last character may be set
};

common::Result<std::string> Decode(std::string_view s, const DecodeRules& rules) {
  auto corrupt = [](size_t at) { return common::Fail(fmt::format("illegal base64 data at input byte {}", at)); };
  auto line_break = [&](char c) { return rules.lenient && (c == '\r' || c == '\n'); };
  std::string out;
  out.reserve(s.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int have = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (line_break(c)) continue;
    if (rules.padded && c == '=') break;
    const int8_t v = rules.rev[static_cast<uint8_t>(c)];
    if (v < 0) return corrupt(i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++have == 4) {
      out += static_cast<char>((acc >> 16) & 0xFF);
      out += static_cast<char>((acc >> 8) & 0xFF);
      out += static_cast<char>(acc & 0xFF);
      acc = 0;
      have = 0;
    }
  }
  if (i == s.size()) {
    if (rules.padded && have != 0) return corrupt(s.size() - static_cast<size_t>(have));
    if (have == 1) return corrupt(s.size() - 1);
  } else {
    // Padding: two "=" after two characters, one after three, then nothing but line breaks.
    if (have < 2) return corrupt(i);
    size_t j = i;
    for (int p = have; p < 4; ++p) {
      while (j < s.size() && line_break(s[j])) ++j;
      if (j >= s.size() || s[j] != '=') return corrupt(j >= s.size() ? s.size() : j);
      ++j;
    }
    while (j < s.size() && line_break(s[j])) ++j;
    if (j < s.size()) return corrupt(j);
  }
  if (have == 2) {
    if (!rules.lenient && (acc & 0xF) != 0) return corrupt(s.size() - 1);
    out += static_cast<char>((acc >> 4) & 0xFF);
  } else if (have == 3) {
    if (!rules.lenient && (acc & 0x3) != 0) return corrupt(s.size() - 1);
    out += static_cast<char>((acc >> 10) & 0xFF);
    out += static_cast<char>((acc >> 2) & 0xFF);
  }
  return out;
}

constexpr ReverseTable kStdReverse = Reverse(kStd);
constexpr ReverseTable kURLReverse = Reverse(kURL);
}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
common::Result<std::string> Base64Decode(std::string_view text) {
  return Decode(text, DecodeRules{kStdReverse, true, true});
}
std::string Base64URLEncode(std::string_view data) { return Encode(data, kURL, false); }
common::Result<std::string> Base64URLDecode(std::string_view text) {
  return Decode(text, DecodeRules{kURLReverse, false, false});
}

}  // namespace common
