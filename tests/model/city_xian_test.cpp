#include "model/city_xian.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace model {
namespace {

constexpr size_t kMainMapCount = 316;
constexpr int64_t kFurtherFirstId = 900000;

TEST(CityXianTest, Counts) {
  const auto& cities = CityXians();
  ASSERT_EQ(cities.size(), 1393u);

  std::set<int64_t> ids, juns, regions;
  size_t further = 0;
  for (const CityXian& c : cities) {
    ids.insert(c.ID);
    juns.insert(c.JunID);
    regions.insert(c.RegionID);
    if (c.ID >= kFurtherFirstId) ++further;
  }
  EXPECT_EQ(ids.size(), cities.size()) << "county ids must be unique";
  EXPECT_EQ(juns.size(), 303u);
  EXPECT_EQ(regions.size(), 44u);
  EXPECT_EQ(further, 198u);
  EXPECT_EQ(*ids.rbegin(), kFurtherFirstId + 197);
}

TEST(CityXianTest, IdsFollowCommanderyAndRegion) {
  for (const CityXian& c : CityXians()) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.JunID / 100, c.RegionID);
    if (c.ID < kFurtherFirstId) {
      EXPECT_EQ(c.ID / 100, c.JunID);
    }
    if (c.RegionID > 13) {
      EXPECT_EQ(c.RegionName, "州" + std::to_string(c.RegionID));
      EXPECT_EQ(c.JunName, "郡" + std::to_string(c.JunID));
      EXPECT_LT(c.ID, kFurtherFirstId) << "only named regions have further counties";
    }
  }
}

TEST(CityXianTest, TableOrder) {
  const auto& cities = CityXians();
  ASSERT_GT(cities.size(), kMainMapCount);
  EXPECT_EQ(cities.front().Name, "洛阳");
  EXPECT_EQ(cities.front().ID, 10101);
  EXPECT_EQ(cities[kMainMapCount].Name, "万年");
  EXPECT_EQ(cities[kMainMapCount].ID, 900000);
  EXPECT_EQ(cities.back().Name, "龙阳");
  EXPECT_EQ(cities.back().ID, 900197);

  auto main_end = cities.begin() + kMainMapCount;
  EXPECT_TRUE(
      std::is_sorted(cities.begin(), main_end, [](const CityXian& a, const CityXian& b) { return a.ID < b.ID; }));
  // UTF-8 byte order is code point order.
  EXPECT_TRUE(
      std::is_sorted(main_end, cities.end(), [](const CityXian& a, const CityXian& b) { return a.Name < b.Name; }));

  // Further ids run in name order too.
  std::vector<const CityXian*> further;
  for (const CityXian& c : cities) {
    if (c.ID >= kFurtherFirstId) {
      further.push_back(&c);
    }
  }
  std::ranges::sort(further, {}, &CityXian::ID);
  for (size_t i = 0; i < further.size(); ++i) {
    EXPECT_EQ(further[i]->ID, kFurtherFirstId + static_cast<int64_t>(i));
    if (i > 0) {
      EXPECT_LE(further[i - 1]->Name, further[i]->Name);
    }
  }
}

struct TellingRow {
  int64_t id;
  const char* name;
  int64_t jun_id;
  const char* jun;
  int64_t region_id;
  const char* region;
  int32_t x;
  int32_t y;
  int64_t pos;
  std::vector<int64_t> further;
};

TEST(CityXianTest, TellingRows) {
  const std::vector<TellingRow> rows = {
      {10101, "洛阳", 101, "河南尹", 1, "司隶", 751, 751, 7510751, {5010501, 6010601, 15011501, 20012001}},
      {10102, "荥阳", 101, "河南尹", 1, "司隶", 771, 733, 7710733, {5140488, 6170586, 20541953}},
      {410101, "南郑", 4101, "郡4101", 41, "州41", 601, 601, 6010601, {7510751, 11670502}},
      {210101, "太极", 2101, "郡2101", 21, "州21", 601, 601, 6010601, {7510751}},
      {430301, "上庸", 4303, "郡4303", 43, "州43", 1042, 1039, 10421039, {13031299, 14640868}},
      {900000, "万年", 206, "冯翊", 2, "雍州", 1464, 1069, 14641069, {}},
      {900197, "龙阳", 1305, "长沙", 13, "荆州", 2290, 787, 22900787, {}},
  };
  for (const TellingRow& row : rows) {
    SCOPED_TRACE(row.name);
    auto it = std::ranges::find(CityXians(), row.id, &CityXian::ID);
    ASSERT_NE(it, CityXians().end());
    EXPECT_EQ(it->Name, row.name);
    EXPECT_EQ(it->JunID, row.jun_id);
    EXPECT_EQ(it->JunName, row.jun);
    EXPECT_EQ(it->RegionID, row.region_id);
    EXPECT_EQ(it->RegionName, row.region);
    EXPECT_EQ(it->X, row.x);
    EXPECT_EQ(it->Y, row.y);
    EXPECT_EQ(it->Pos, row.pos);

    std::vector<int64_t> expected_positions = {row.pos};
    expected_positions.insert(expected_positions.end(), row.further.begin(), row.further.end());
    std::vector<int64_t> positions;
    for (const CityPos& p : it->Positions) {
      EXPECT_EQ(p.Pos, int64_t{p.X} * 10000 + p.Y);
      positions.push_back(p.Pos);
    }
    EXPECT_EQ(positions, expected_positions);
  }
}

TEST(CityXianTest, CountiesWithoutPositionNeverMatch) {
  size_t with_position = 0;
  for (const CityXian& c : CityXians()) {
    if (c.Pos != 0) {
      ++with_position;
      continue;
    }
    EXPECT_EQ(c.X, 0) << c.Name;
    EXPECT_EQ(c.Y, 0) << c.Name;
    EXPECT_TRUE(c.Positions.empty()) << c.Name;
  }
  EXPECT_EQ(with_position, 7u);
  EXPECT_EQ(FindCityByPos(0), nullptr);
}

struct LookupCase {
  const char* label;
  int64_t pos;
  const char* want;  // nullptr: no county
};

TEST(CityXianTest, FindCityByPos) {
  const LookupCase cases[] = {
      {"own position of the first county", 7510751, "洛阳"},
      {"shared by 洛阳 (further) and 南郑, 太极 (own): first in table wins", 6010601, "洛阳"},
      {"further position of 荥阳", 5140488, "荥阳"},
      {"further position of 南郑 only", 11670502, "南郑"},
      {"own position of 上庸", 10421039, "上庸"},
      {"further position of 上庸", 14640868, "上庸"},
      {"own position of a later table row", 22900787, "龙阳"},
      {"zero", 0, nullptr},
      {"negative", -7510751, nullptr},
      {"no county there", 1234567, nullptr},
      {"x of 洛阳 alone", 751, nullptr},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.label);
    const CityXian* got = FindCityByPos(c.pos);
    if (c.want == nullptr) {
      EXPECT_EQ(got, nullptr) << got->Name;
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->Name, c.want);
    }
  }
}

TEST(CityXianTest, FindReturnsTableRow) {
  const CityXian* got = FindCityByPos(7510751);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got, &CityXians().front());
}

TEST(CityXianTest, CityLabel) {
  EXPECT_EQ(CityLabel(CityXians().front()), "司隶/河南尹/洛阳");
  EXPECT_EQ(CityLabel(CityXians().back()), "荆州/长沙/龙阳");
  const CityXian* nanzheng = FindCityByPos(11670502);
  ASSERT_NE(nanzheng, nullptr);
  EXPECT_EQ(CityLabel(*nanzheng), "州41/郡4101/南郑");
}

}  // namespace
}  // namespace model
