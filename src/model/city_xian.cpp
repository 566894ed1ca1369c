#include "model/city_xian.h"

#include <unordered_map>

namespace model {
namespace {

struct RawCityPos {
  int32_t x;
  int32_t y;
};

struct RawCityXian {
  int64_t id;
  const char* name;
  int64_t jun_id;
  const char* jun_name;
  int64_t region_id;
  const char* region_name;
  int32_t x;
  int32_t y;
  uint32_t first_pos;
  uint32_t pos_count;
};

#include "model/city_xian_data.inc"

constexpr int64_t PosOf(int32_t x, int32_t y) { return static_cast<int64_t>(x) * kPosScale + y; }

std::vector<CityXian> BuildCityXians() {
  std::vector<CityXian> cities;
  cities.reserve(std::size(kRawCityXians));
  for (const RawCityXian& raw : kRawCityXians) {
    CityXian city{.ID = raw.id,
                  .Name = raw.name,
                  .JunID = raw.jun_id,
                  .JunName = raw.jun_name,
                  .RegionID = raw.region_id,
                  .RegionName = raw.region_name,
                  .X = raw.x,
                  .Y = raw.y,
                  .Pos = PosOf(raw.x, raw.y),
                  .Positions = {}};
    city.Positions.reserve(raw.pos_count);
    for (uint32_t i = 0; i < raw.pos_count; ++i) {
      const RawCityPos& p = kRawCityPositions[raw.first_pos + i];
      city.Positions.push_back(CityPos{.X = p.x, .Y = p.y, .Pos = PosOf(p.x, p.y)});
    }
    cities.push_back(std::move(city));
  }
  return cities;
}

using CityIndex = std::unordered_map<int64_t, std::vector<const CityXian*>>;

CityIndex BuildCityByPos(const std::vector<CityXian>& cities) {
  CityIndex index;
  for (const CityXian& city : cities) {
    // Counties without a known position must never match a lookup.
    if (city.Pos > 0) index[city.Pos].push_back(&city);
    for (const CityPos& p : city.Positions) {
      if (p.Pos != city.Pos && p.Pos > 0) index[p.Pos].push_back(&city);
    }
  }
  return index;
}

const CityIndex& CityByPos() {
  static const CityIndex index = BuildCityByPos(CityXians());
  return index;
}

}  // namespace

const std::vector<CityXian>& CityXians() {
  static const std::vector<CityXian> cities = BuildCityXians();
  return cities;
}

const CityXian* FindCityByPos(int64_t pos) {
  if (pos <= 0) return nullptr;
  const CityIndex& index = CityByPos();
  auto it = index.find(pos);
  if (it == index.end() || it->second.empty()) return nullptr;
  return it->second.front();
}

std::string CityLabel(const CityXian& city) { return city.RegionName + "/" + city.JunName + "/" + city.Name; }

}  // namespace model
