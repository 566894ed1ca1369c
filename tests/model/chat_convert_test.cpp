#include "model/chat_convert.h"

#include <gtest/gtest.h>

namespace {
using nlohmann::json;

json Cells(size_t n) { return json(std::vector<json>(n, json(0))); }

TEST(ChatConvert, SplitAtHash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Name#123", "Name"}, {"Name", "Name"}, {"#123", ""}, {"a#b#c", "a"}, {"", ""}, {"名字＃1", "名字＃1"},
  };
  for (const auto& c : cases) EXPECT_EQ(model::splitAtHash(c.in), c.want) << c.in;
}

TEST(ChatConvert, ChatCellsToRecord) {
  json short_cells = Cells(45);
  short_cells[4] = "hello";
  short_cells[6] = 9;
  auto zero = model::ToChatMessage(77, short_cells);
  EXPECT_EQ(zero.MsgId, 0);
  EXPECT_EQ(zero.Content, "");
  EXPECT_EQ(zero.PlayerId, 0);

  json c = Cells(46);
  c[0] = 3;
  c[4] = "hello";
  c[5] = 1700000000123.0;
  c[6] = 42;
  c[7] = "联盟";
  c[8] = 8;
  c[10] = 2.7;
  c[12] = 1001;
  c[19] = "(1,2)";
  c[26] = 555;
  c[44] = "Name#123";
  c[9] = "not read";
  auto m = model::ToChatMessage(77, c);
  EXPECT_EQ(m.ID, 0);
  EXPECT_EQ(m.MsgId, 77);
  EXPECT_EQ(m.MsgType, 3);
  EXPECT_EQ(m.Content, "hello");
  EXPECT_EQ(m.Time, 1700000000123);
  EXPECT_EQ(m.PlayerId, 42);
  EXPECT_EQ(m.AllianceName, "联盟");
  EXPECT_EQ(m.AllianceId, 8);
  EXPECT_EQ(m.Position, 2);
  EXPECT_EQ(m.ServerId, 1001);
  EXPECT_EQ(m.Coordinates, "(1,2)");
  EXPECT_EQ(m.HeroId, 555);
  EXPECT_EQ(m.PlayerFullName, "Name#123");
  EXPECT_EQ(m.PlayerName, "Name");

  c[4] = 12;  // text cells read only text
  c[6] = "42";
  m = model::ToChatMessage(1, c);
  EXPECT_EQ(m.Content, "");
  EXPECT_EQ(m.PlayerId, 0);
}

TEST(ChatConvert, ManifestoCellsToRecord) {
  json short_cells = Cells(18);
  short_cells[1] = "title";
  EXPECT_EQ(model::ToManifesto(short_cells).Title, "");

  json c = json::array({1,  "檄文", 2,       3,  "cell four", "盟", 6,  7,        1700000000, "content",
                        10, "S1",   "(3,4)", 13, 14,          15,   16, "uid-17", "魏",       "ignored"});
  auto m = model::ToManifesto(c);
  EXPECT_EQ(m.ID, 0);
  EXPECT_EQ(m.MsgType, 1);
  EXPECT_EQ(m.Title, "檄文");
  EXPECT_EQ(m.SubType, 2);
  EXPECT_EQ(m.PlayerId, 3);
  EXPECT_EQ(m.AllianceName, "盟");
  EXPECT_EQ(m.AllianceId, 6);
  EXPECT_EQ(m.Flag, 7);
  EXPECT_EQ(m.Time, 1700000000);
  EXPECT_EQ(m.Content, "content");
  EXPECT_EQ(m.WorldId, 10);
  EXPECT_EQ(m.ServerName, "S1");
  EXPECT_EQ(m.Pos, "(3,4)");
  EXPECT_EQ(m.Value1, 13);
  EXPECT_EQ(m.Value2, 14);
  EXPECT_EQ(m.Value3, 15);
  EXPECT_EQ(m.Value4, 16);
  EXPECT_EQ(m.UID, "uid-17");
  EXPECT_EQ(m.Faction, "魏");
}

}  // namespace
