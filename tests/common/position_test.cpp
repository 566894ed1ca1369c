#include "common/position.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using common::XY;

// Every reader of the codec over one table: which function, its input, and what it must give.
enum class Fn { kWid, kCoordinate, kTaskPos, kVariants, kMigration };

struct Row {
  Fn fn;
  std::string input;
  std::optional<XY> xy = std::nullopt;               // kWid, kCoordinate
  std::optional<int64_t> pos = std::nullopt;         // kTaskPos
  std::vector<std::string> variants = {};            // kVariants
  std::optional<std::string> target = std::nullopt;  // kMigration
  std::string wid_name = "";
  bool with_lookup = false;
};

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // Position texts without a lookup.
      {Fn::kWid, "123,456", XY{123, 456}},
      {Fn::kWid, " 12 , 34 ", XY{12, 34}},
      {Fn::kWid, "-5,7", XY{-5, 7}},
      {Fn::kWid, "1,2,3"},
      {Fn::kWid, "12,"},
      {Fn::kWid, "1230456", XY{123, 456}},
      {Fn::kWid, "20000001", XY{2000, 1}},
      {Fn::kWid, "123456", XY{123, 456}},
      {Fn::kWid, "12345", XY{12, 345}},
      {Fn::kWid, "150015001", XY{150, 15001}},
      {Fn::kWid, "19000", XY{1, 9000}},
      {Fn::kWid, "50000"},
      {Fn::kWid, "1234"},
      {Fn::kWid, "00500", XY{0, 500}},
      {Fn::kWid, "x:123 y:456", XY{123, 456}},
      {Fn::kWid, ""},
      // With the place lookup (N -> 12,3456; Z -> 0,5).
      {Fn::kWid, "123456", XY{12, 3456}, {}, {}, {}, "N", true},
      {Fn::kWid, "123456", XY{123, 456}, {}, {}, {}, "-", true},
      {Fn::kWid, "123456", XY{123, 456}, {}, {}, {}, "Z", true},
      // Overflow and non-number rows: never wrapped, never clamped.
      {Fn::kWid, "9223372036854775808,1"},
      {Fn::kWid, "1,inf"},
      {Fn::kWid, "1,0x10"},
      {Fn::kWid, "99999999999999999999999999999999999999"},
      {Fn::kWid, "1,+2", XY{1, 2}},
      // Coordinate input.
      {Fn::kCoordinate, "(123, 456)", XY{123, 456}},
      {Fn::kCoordinate, "12-34", XY{12, 34}},
      {Fn::kCoordinate, "x123y456z789", XY{123, 456}},
      {Fn::kCoordinate, "0,5"},
      {Fn::kCoordinate, "5"},
      {Fn::kCoordinate, "abc"},
      {Fn::kCoordinate, "99999999999999999999,5"},
      // Task positions.
      {Fn::kTaskPos, "1230456", {}, 1230456},
      {Fn::kTaskPos, "123,456", {}, 1230456},
      {Fn::kTaskPos, "123 456", {}, 1230456},
      {Fn::kTaskPos, "123456", {}, 123456},
      {Fn::kTaskPos, "0"},
      {Fn::kTaskPos, "-5"},
      {Fn::kTaskPos, "abc"},
      {Fn::kTaskPos, "  "},
      {Fn::kTaskPos, "+45", {}, 45},
      {Fn::kTaskPos, "922337203685477,5808"},  // x·10000 + y overflows
      {Fn::kTaskPos, "922337203685477,5807", {}, INT64_MAX},
      // Variants.
      {Fn::kVariants, "123,456", {}, {}, {"123,456", "123456", "1230456"}},
      {Fn::kVariants, "1230456", {}, {}, {"1230456", "123,456", "123456"}},
      {Fn::kVariants, "12, 34", {}, {}, {"12, 34", "12,34", "1234", "120034"}},
      {Fn::kVariants, "5", {}, {}, {"5"}},
      {Fn::kVariants, "   ", {}, {}, {}},
      // Migration targets of comma-less texts without a place match: the last four digits first.
      {Fn::kMigration, "12345", {}, {}, {}, "12,345"},
      {Fn::kMigration, "1230456", {}, {}, {}, "123,456"},
      {Fn::kMigration, "1000045", {}, {}, {}, "100,45"},
      {Fn::kMigration, "1100456", {}, {}, {}, "110,456"},
      {Fn::kMigration, "50000"},
      {Fn::kMigration, "1234"},
      {Fn::kMigration, "99999999999999999999999"},
  };
  return rows;
}

std::string Show(const std::optional<XY>& p) { return p ? std::to_string(p->x) + "," + std::to_string(p->y) : "none"; }

TEST(PositionCodecTest, EveryFormReadsBack) {
  const common::PlaceLookup lookup = {{"N", XY{12, 3456}}, {"Z", XY{0, 5}}};
  for (const auto& r : Rows()) {
    SCOPED_TRACE("input '" + r.input + "' name '" + r.wid_name + "'");
    switch (r.fn) {
      case Fn::kWid:
        EXPECT_EQ(Show(common::parseWidToXY(r.input, r.with_lookup ? &lookup : nullptr, r.wid_name)), Show(r.xy));
        break;
      case Fn::kCoordinate:
        EXPECT_EQ(Show(common::parseCoordinateInput(r.input)), Show(r.xy));
        break;
      case Fn::kTaskPos:
        EXPECT_EQ(common::parseTaskPosInput(r.input), r.pos);
        break;
      case Fn::kVariants:
        EXPECT_EQ(common::buildWidVariants(r.input), r.variants);
        break;
      case Fn::kMigration:
        EXPECT_EQ(common::MigrationSplit(common::DigitString(r.input)), r.target);
        break;
    }
  }
}

TEST(PositionCodecTest, DigitGroupsAndForms) {
  EXPECT_EQ(common::digitGroups("a12b3４5"), (std::vector<std::string>{"12", "3", "5"}));
  EXPECT_TRUE(common::digitGroups("none").empty());
  EXPECT_EQ(common::DigitString("-1 2,3"), "123");
  EXPECT_EQ(common::PaddedForm({5, 7}), "50007");
  EXPECT_EQ(common::RunTogetherForm({5, 7}), "57");
  EXPECT_EQ(common::CommaForm({5, 7}), "5,7");
  EXPECT_EQ(common::PositionNumber({INT64_MAX / 10000 + 1, 0}), std::nullopt);
  EXPECT_EQ(common::PositionNumber({-1, -1}), -10001);
}

}  // namespace
