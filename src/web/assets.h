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
  const unsigned char* gzip = nullptr;  // the file gzip-compressed, when that is smaller
  std::size_t gzip_size = 0;
  const unsigned char* brotli = nullptr;  // the file Brotli-compressed by the UI build, when that is smaller
  std::size_t brotli_size = 0;
  bool immutable = false;  // the name carries a hash of the content, so it never changes under that name
};

const std::vector<Asset>& Assets();

}  // namespace web
