#pragma once
#include <cstddef>
#include <string_view>
#include <vector>

namespace web {

// One file of the built UI, compiled into the program.
struct Asset {
  const char* path;  // relative to web/dist, with "/" separators
  const unsigned char* data;
  std::size_t size;
};

const std::vector<Asset>& Assets();

}  // namespace web
