#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace model {

inline constexpr int64_t kPosScale = 10000;  // a position number is x * 10000 + y

struct CityPos {
  int32_t X = 0;
  int32_t Y = 0;
  int64_t Pos = 0;
};

struct CityXian {
  int64_t ID = 0;
  std::string Name;
  int64_t JunID = 0;
  std::string JunName;
  int64_t RegionID = 0;
  std::string RegionName;
  int32_t X = 0;
  int32_t Y = 0;
  int64_t Pos = 0;                 // 0 when the county's position is unknown
  std::vector<CityPos> Positions;  // every position of the county, its own first; empty when unknown
};

// The constant county table: main-map counties in id order, then the rest by name.
const std::vector<CityXian>& CityXians();

// The first county in table order lying at pos (own or further position); nullptr for none.
const CityXian* FindCityByPos(int64_t pos);

// "region/commandery/county", e.g. 司隶/河南尹/洛阳.
std::string CityLabel(const CityXian& city);

}  // namespace model
