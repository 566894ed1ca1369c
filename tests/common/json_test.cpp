#include "common/json.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using nlohmann::ordered_json;

// What replies were written as before the one-pass writer: the library's dump, then the HTML-safe escapes.
std::string Reference(const ordered_json& v, int indent = -1) {
  const std::string raw = v.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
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
  return out;
}

TEST(EncodeJSON, StringsByteForByteAsTheDumpWithHTMLEscapes) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::string cases[] = {
      "",
      every_ascii,
      "成员1 <b>&amp;</b> \"引号\" \\ / \x7f",
      "\xE2\x80\xA8 and \xE2\x80\xA9, \xE2\x80\xA7 \xE2\x80\xAA",  // only U+2028/U+2029 escaped
      "\xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBD \xC2\x80",
      // invalid: the dump's replacement rules apply
      "\x80",
      "a\xE5\x90",
      "\xE5\x90z\xE2\x80",
      "\xC0\xAF \xC1\xBF",
      "\xE0\x80\xAF \xE0\x9F\xBF",
      "\xED\xA0\x80 \xED\xBF\xBF",
      "\xF0\x80\x80\x80 \xF0\x8F\xBF\xBF",
      "\xF4\x90\x80\x80 \xF5\x80\x80\x80 \xFF\xFE",
      "<\xE2\x80\xA8\xE2\x80>&\xE2\x80\xA8",
      std::string("nul\0inside", 10),
      // long texts: sequences and escapes across the writer's steps of 16 KiB, a bad byte far in
      std::string(16383, 'a') + "成成" + std::string(16381, '"') + "\xF0\x9F\x98\x80\xE2\x80\xA8",
      std::string(40000, '<') + "\xE5\x90" + std::string(100, 'x'),
      // a bad byte after a long plain run, in a step's blocks and in the last bytes; a step's blocks ending just
      // before the last bytes, with a sequence across
      std::string(16391, 'a') + "\xFF" + std::string(40, 'b'),
      std::string(100000, 'a') + "\xE5\x90",
      std::string(16384 + 15, 'a'),
      std::string(16384 + 14, 'a') + "成&",
  };
  for (const auto& s : cases) {
    const ordered_json v = s;
    EXPECT_EQ(common::EncodeJSON(v), Reference(v)) << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    const ordered_json keyed = {{s, s}};
    EXPECT_EQ(common::EncodeJSON(keyed), Reference(keyed));
  }
}

// Random strings written as the dump writes them: short ones drawn mostly from the bytes that need care, bad and cut
// sequences too; and valid ones long enough for several blocks, of quote and backslash runs, Chinese and special
// bytes.
TEST(EncodeJSON, RandomStringsMatchTheDump) {
  struct Mix {
    const char* name;
    std::vector<std::string> alphabet;
    size_t min_len, max_len;
    int count;
    unsigned seed;
  };
  const Mix mixes[] = {
      {"short, any bytes",
       {"a", "\"", "\\", "<", ">", "&", "\n", "\x01", "\x1f", "\x7f", "成", "\xE2\x80\xA8", "\xE2\x80", "\xE2", "\x80",
        "\xBF", "\xC2", "\xED\xA0", "\xF0\x9F", "\xF4\x90", "\xF0\x9F\x98\x80", "\xFF"},
       0, 12, 20000, 20260417},
      {"long, valid",
       {"a", "\"", "\"\"\"\"", "\\", "\\\\", "<", "&", "\n", "\x01", "成", "\xE2\x80\xA8", "\xE2\x80\xA7",
        "\xF0\x9F\x98\x80", "abcdefgh"},
       8, 40, 5000, 20261217},
  };
  for (const Mix& mix : mixes) {
    SCOPED_TRACE(mix.name);
    std::mt19937 rng(mix.seed);
    std::uniform_int_distribution<size_t> pick(0, mix.alphabet.size() - 1), len(mix.min_len, mix.max_len);
    for (int n = 0; n < mix.count; ++n) {
      std::string s;
      for (size_t k = len(rng); k > 0; --k) s += mix.alphabet[pick(rng)];
      const ordered_json v = s;
      ASSERT_EQ(common::EncodeJSON(v), Reference(v))
          << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
    }
  }
}

// The writer scans blocks of 16 bytes and takes the last ones of a string through a copy: each byte that needs
// care, alone or as a cut or bad sequence, at every place in plain strings of every length up to four blocks, so it
// lands at each block's first and last byte, across the boundary and in the copied tail, and after a long plain run.
TEST(EncodeJSON, EveryPlaceOfASpecialByteInStringsUpToFourBlocks) {
  const std::string items[] = {"\"", "\\", "<", ">", "&", "\n", "\x1f", "\x7f", "成", "\xC2\x80", "\xF0\x9F\x98\x80",
                               "\xE2\x80\xA8", "\xE2\x80\xA9",
                               // 0xE2 beginning other sequences, copied as they are
                               "\xE2\x80\xA7", "\xE2\x80\xAA", "\xE2\x81\xA8", "\xE2\x82\xAC",
                               // invalid: a cut sequence, a lone continuation byte, a byte that begins nothing, an
                               // overlong form, a surrogate, a code point above U+10FFFF
                               "\xE5\x90", "\xF0\x9F\x98", "\x80", "\xFF", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80",
                               "\xF4\x90\x80\x80", "\xE2\x80"};
  for (const auto& item : items) {
    for (size_t len = 0; len <= 64; ++len) {
      for (size_t at = 0; at <= len; ++at) {
        const std::string s = std::string(at, 'a') + item + std::string(len - at, 'b');
        const ordered_json v = s;
        ASSERT_EQ(common::EncodeJSON(v), Reference(v)) << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
      }
    }
  }
}

// Blocks of quotes, backslashes and Chinese, as in JSON text carried as a string, are written without a branch per
// quote: each special byte, sequence or bad byte at every place in such backgrounds of every length up to five
// blocks, so blocks of quotes alone sit before, after and around the one that needs care.
TEST(EncodeJSON, EveryPlaceOfASpecialByteAmongQuotesAndChinese) {
  auto repeated = [](const std::string& unit) {
    std::string s;
    while (s.size() < 80) s += unit;
    return s;
  };
  const std::string backgrounds[] = {
      std::string(80, '"'),
      repeated(R"(\""\a"""\\"b""\""c"""""\"d\\"""""\e"""""""")"),
      repeated(R"("组"成"员"\"甲""""乙")"),
      R"({"group_name":"组0","task_name":"攻城任务100","leader":"李四","absent":["m1","甲"]},{"x":"乙"})",
  };
  // cuts only between sequences, so only the item can be invalid
  auto between = [](const std::string& s, size_t i) {
    return i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
  };
  const std::string items[] = {"", "\"", "\\", "<", "&", "\n", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xA7", "\xE2\x81\xA9",
                               "成", "\xF0\x9F\x98\x80",
                               // invalid
                               "\xE5\x90", "\x80", "\xFF", "\xED\xA0\x80"};
  for (const auto& background : backgrounds) {
    for (const auto& item : items) {
      for (size_t len = 0; len <= 80 && len <= background.size(); ++len) {
        for (size_t at = 0; at <= len; ++at) {
          if (!between(background, at) || !between(background, len)) continue;
          const std::string s = background.substr(0, at) + item + background.substr(at, len - at);
          const ordered_json v = s;
          ASSERT_EQ(common::EncodeJSON(v), Reference(v))
              << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
        }
      }
    }
  }
}

// Long JSON text with a sequence, an escape or a bad byte at each place around the end of the writer's first step
// of 16 KiB and around where its blocks stop before the last bytes.
TEST(EncodeJSON, SequencesAndEscapesAcrossTheEndsOfSteps) {
  std::string text;
  while (text.size() < 16500) text += R"({"name":"玩家张三","group":"一组"},)";
  const std::string items[] = {"成", "\xF0\x9F\x98\x80", "\xE2\x80\xA8", "\xE2\x80\xA7", "\"\"", "<", "\xE5\x90"};
  for (const size_t size : {size_t{16384} + 31, text.size()}) {
    for (const auto& item : items) {
      for (size_t at = 16376; at <= 16392; ++at) {
        std::string s = text.substr(0, at);
        // a sequence cut at the end gives way to plain bytes, so only the item can be invalid
        while ((static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
        if ((static_cast<unsigned char>(s.back()) & 0x80) != 0) s.pop_back();
        s.resize(at, 'a');
        s += item;
        s += std::string(size > s.size() ? size - s.size() : 0, 'a');
        const ordered_json v = s;
        ASSERT_EQ(common::EncodeJSON(v), Reference(v)) << "item at " << at << ", size " << s.size();
      }
    }
  }
}

// Mixed text cut to every length from 0 to 64 and begun at each of its first bytes, so runs of plain bytes, escapes
// and sequences end at every offset of a block; a cut at the end leaves a bad sequence.
TEST(EncodeJSON, MixedTextOfEveryLengthUpToFourBlocks) {
  const std::string texts[] = {
      "成员1 <b>&amp;</b> \"引号\" \\ /\x7f\t\xE2\x80\xA8\xF0\x9F\x98\x80 玩家张三加入同盟，今晚八点集合",
      "{\"id\":1,\"name\":\"玩家\",\"group\":\"一组\"}{\"id\":2,\"name\":\"成员\",\"note\":\"<&>\"}",
      "三字节序列组成的中文文本没有任何需要转义的字节只有多字节序列一直到结尾",
  };
  for (const auto& text : texts) {
    for (size_t from = 0; from < 4; ++from) {
      for (size_t len = 0; len <= 64 && from + len <= text.size(); ++len) {
        const std::string s = text.substr(from, len);
        const ordered_json v = s;
        ASSERT_EQ(common::EncodeJSON(v), Reference(v)) << ordered_json(s).dump(-1, ' ', true, ordered_json::error_handler_t::replace);
      }
    }
  }
}

TEST(EncodeJSON, ValuesOfEveryKindCompactAndIndented) {
  const ordered_json doc = {
      {"int", std::numeric_limits<int64_t>::min()},
      {"uint", std::numeric_limits<uint64_t>::max()},
      {"zero", 0},
      {"floats", {0.0, -0.0, 1.0, 0.1, 1e21, 1.5e-7, 123456789.125, std::numeric_limits<double>::infinity()}},
      {"bools", {true, false}},
      {"null", nullptr},
      {"empty", {{"object", ordered_json::object()}, {"array", ordered_json::array()}}},
      {"order", {{"z", 1}, {"a", 2}, {"<k>", "v&"}}},
      {"nested", {{{"a", {{"b", {1, "\xE2\x80\xA9"}}}}}, "x\x80y"}},
      {"binary", ordered_json::binary({1, 2, 3})},
  };
  EXPECT_EQ(common::EncodeJSON(doc), Reference(doc));
  EXPECT_EQ(common::EncodeJSON(doc, 2), Reference(doc, 2));
  std::string appended = "prefix,";
  common::AppendJSON(appended, doc);
  EXPECT_EQ(appended, "prefix," + Reference(doc));
}

}  // namespace
