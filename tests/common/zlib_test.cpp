#include "common/zlib.h"

#include <gtest/gtest.h>

#include "fixtures/frame_builder.h"
#include "fixtures/log_capture.h"

namespace {
using fixtures::Bytes;

std::string Str(const Bytes& b) { return std::string(b.begin(), b.end()); }

TEST(ParseZlibData, PassesOtherDataThrough) {
  fixtures::LogCapture log;
  const std::string json = "{\"k\":[1,2,3]}";
  Bytes best = fixtures::Zlib(json, 9);  // 78 DA
  ASSERT_EQ(best[1], 0xDA);
  struct Case {
    std::string in;
  } cases[] = {{""}, {"x"}, {"\x78"}, {json}, {Str(best)}};
  for (const auto& c : cases) EXPECT_EQ(common::parseZlibData(std::string_view(c.in)), c.in);
  EXPECT_TRUE(log.Lines().empty());
}

TEST(ParseZlibData, InflatesDefaultStreamIgnoringTrailingBytes) {
  const std::string json(5000, 'j');
  Bytes z = fixtures::Zlib(json);
  ASSERT_EQ(z[1], 0x9C);
  EXPECT_EQ(common::parseZlibData(Str(z)), json);
  EXPECT_EQ(common::parseZlibData(Str(z) + "trailing"), json);
}

TEST(ParseZlibData, TruncatedStreamGivesPartialOutput) {
  fixtures::LogCapture log;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += std::to_string(i * 7919 % 1000) + ",";
  Bytes z = fixtures::Zlib(text);
  std::string cut = Str(z).substr(0, z.size() / 2);
  std::string out = common::parseZlibData(cut);
  ASSERT_FALSE(out.empty());
  EXPECT_EQ(text.compare(0, out.size(), out), 0) << "partial output is a prefix";
  auto fail = log.Matching("解压数据失败: ");
  ASSERT_EQ(fail.size(), 1u);
  EXPECT_NE(fail[0].find(", 数据长度=" + std::to_string(cut.size()) + ", 已解压长度=" + std::to_string(out.size())),
            std::string::npos);
  EXPECT_TRUE(log.Has("尝试使用部分解压数据，长度=" + std::to_string(out.size())));
}

TEST(ParseZlibData, BadChecksumStillGivesWholeOutput) {
  const std::string json = "{\"a\":\"b\"}";
  Bytes z = fixtures::Zlib(json);
  z.back() ^= 0xFF;
  fixtures::LogCapture log;
  EXPECT_EQ(common::parseZlibData(Str(z)), json);
  EXPECT_EQ(log.Count("解压数据失败: "), 1u);
}

TEST(ParseZlibData, FindsStreamAtLaterOffset) {
  const std::string json = "[\"later\"]";
  Bytes z = fixtures::Zlib(json);
  // A bogus default header, then two junk bytes, then the real stream at offset 4.
  Bytes payload = fixtures::Concat({Bytes{0x78, 0x9C, 0xFF, 0xFF}, z});
  fixtures::LogCapture log;
  EXPECT_EQ(common::parseZlibData(Str(payload)), json);
  ASSERT_EQ(log.Count("解压数据失败: "), 1u);
  EXPECT_TRUE(log.Has("从偏移4处解压成功，解压长度=" + std::to_string(json.size())));
}

TEST(ParseZlibData, NothingFoundGivesEmpty) {
  Bytes payload = {0x78, 0x9C, 0xFF, 0xFF, 0x00, 0x01, 0x02};
  fixtures::LogCapture log;
  EXPECT_EQ(common::parseZlibData(Str(payload)), "");
  EXPECT_TRUE(common::tryAlternativeZlibDecompress(std::span<const unsigned char>()).empty());
}

TEST(ParseZlibData, AlternativeSearchStopsBeforeOffset32) {
  Bytes z = fixtures::Zlib("far");
  Bytes at31 = fixtures::Concat({fixtures::Garbage(31), z});
  Bytes at32 = fixtures::Concat({fixtures::Garbage(32), z});
  EXPECT_EQ(common::tryAlternativeZlibDecompress(at31), "far");
  EXPECT_TRUE(common::tryAlternativeZlibDecompress(at32).empty());
}

TEST(ParseZlibData, BombIsRefusedPastTheCap) {
  // About 100 KB that would inflate to well over 64 MiB.
  Bytes bomb = fixtures::ZlibBomb(100 * 1024);
  fixtures::LogCapture log;
  EXPECT_TRUE(common::parseZlibData(Str(bomb)).empty());
  EXPECT_EQ(log.Count("inflated output exceeds 67108864 bytes"), 1u);
}

}  // namespace
