#include "http/export_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/city_xian.h"

namespace {

TEST(ExportText, UnixTimes) {
  struct Case {
    int64_t ts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {0, ""},
      {-5, ""},
      {1714566600, "2024-05-01 20:30:00"},
      {1714566600123, "2024-05-01 20:30:00"},   // milliseconds
      {1000000000000, "33658-09-27 09:46:40"},  // the bound itself is still seconds
      {1000000000001, "2001-09-09 09:46:40"},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::formatUnixForExport(tc.ts), tc.want) << tc.ts;
}

TEST(ExportText, Percentages) {
  struct Case {
    int64_t num, den;
    std::string want;
  };
  const std::vector<Case> cases = {{3, 0, "100%"},   {0, 0, "0%"},   {-1, 0, "0%"},    {1, -2, "100%"}, {2, 3, "66.7%"},
                                   {5, 4, "125.0%"}, {0, 5, "0.0%"}, {1, 1, "100.0%"}, {1, 8, "12.5%"}};
  for (const auto& tc : cases) EXPECT_EQ(http::formatPercent(tc.num, tc.den), tc.want) << tc.num << "/" << tc.den;
}

TEST(ExportText, PositionsWithTheirCounty) {
  ASSERT_EQ(model::FindCityByPos(1230045), nullptr);
  ASSERT_EQ(model::FindCityByPos(45), nullptr);
  EXPECT_EQ(http::formatExportPos(1230045), "123,45");
  EXPECT_EQ(http::formatExportPos(10000), "1,0");
  EXPECT_EQ(http::formatExportPos(45), "45");
  EXPECT_EQ(http::formatExportPos(0), "-");
  EXPECT_EQ(http::formatExportPos(-3), "-");

  const model::CityXian* city = nullptr;
  for (const auto& c : model::CityXians()) {
    if (c.Pos > 0 && c.Y > 0 && c.Y < 1000) {
      city = &c;
      break;
    }
  }
  ASSERT_NE(city, nullptr);
  EXPECT_EQ(http::formatExportPos(city->Pos), std::to_string(city->X) + "," + std::to_string(city->Y) + "（" +
                                                  city->RegionName + "/" + city->JunName + "/" + city->Name + "）");
}

// The workbook shows a position as the pages do: x, a comma and y without leading zeros.
TEST(ExportText, SplitPosWritesThePagesForm) {
  struct Case {
    int64_t pos;
    std::string want;
  };
  const std::vector<Case> cases = {{1230045, "123,45"},  {7810729, "781,729"}, {12345, "1,2345"},
                                   {20000001, "2000,1"}, {1234, "0,1234"},     {0, ""},
                                   {-12345, ""}};
  for (const auto& tc : cases) EXPECT_EQ(http::splitPos(tc.pos), tc.want) << tc.pos;
}

TEST(ExportText, FileParts) {
  struct Case {
    std::string in, want;
  };
  const std::string fifty(50, 'x');
  std::string fifty_wide;
  for (int i = 0; i < 50; ++i) fifty_wide += "字";
  std::string forty_wide;
  for (int i = 0; i < 40; ++i) forty_wide += "字";
  const std::vector<Case> cases = {
      {"  一组 / 攻城  ", "一组_攻城"},
      {"a/b\\c:d*e?f<g>h|i\"j", "a_b_c_d_e_f_g_h_i_j"},
      {"a\tb\nc\rd", "a_b_c_d"},
      {"a　b c", "abc"},  // the ideographic space too
      {"   ", ""},
      {fifty, std::string(40, 'x')},
      {fifty_wide, forty_wide},  // characters, not bytes
  };
  for (const auto& tc : cases) EXPECT_EQ(http::sanitizeExportFilePart(tc.in), tc.want) << tc.in;
}

TEST(ExportText, ASCIIFileNames) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"攻城任务总表_一号_20240501203000.xlsx", "20240501203000.xlsx"},
      {"", "export.xlsx"},
      {"  ", "export.xlsx"},
      {"一二.三。", "export.xlsx"},
      {"report", "report.xlsx"},
      {"a:b*c\"d.txt", "a_b_c_d.txt"},
      {"  x y .xlsx ", "x y .xlsx"},
      {"\x7f\x01", "export.xlsx"},
      {"..a.b__", "a.b"},
      {"a\xff.xlsx", "a_.xlsx"},
  };
  for (const auto& tc : cases) EXPECT_EQ(http::sanitizeExportASCIIFileName(tc.in), tc.want) << tc.in;
}

TEST(ExportText, StampIsFourteenLocalDigits) { EXPECT_EQ(http::ExportStamp(1714566600), "20240501203000"); }

}  // namespace
