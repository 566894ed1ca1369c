#pragma once
#include <cstddef>
#include <span>
#include <string>

// zlib inflation shared by the main-book binding and every payload parser.
namespace parse {

// Inflated output beyond this counts as a failed inflate: a small frame must not become gigabytes.
constexpr size_t kMaxInflatedBytes = 64u << 20;

// The inflated bytes when the payload starts with 0x78 0x9C; otherwise the payload unchanged. On a broken
// stream: the partial output, else the first stream found at offsets 1 to 31, else empty.
std::string parseZlibData(std::span<const unsigned char> payload);
std::string parseZlibData(std::string_view payload);
// The output of the first zlib stream found at offsets 1 to 31, or empty.
std::string tryAlternativeZlibDecompress(std::span<const unsigned char> payload);

}  // namespace parse
