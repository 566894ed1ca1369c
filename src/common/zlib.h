#pragma once
#include <cstddef>
#include <span>
#include <string>

// zlib inflation shared by the main-book binding and every payload parser; deflation is in common/deflate.h.
namespace common {

// Inflated output beyond this counts as a failed inflate: a small frame must not become gigabytes.
constexpr size_t kMaxInflatedBytes = 64u << 20;

// How InflateStream treats output that reaches max_bytes.
enum class InflateCap {
  kCut,   // stop there; the cut text counts as inflated
  kFail,  // more than max_bytes is a failure
};

enum class InflateEnd { kOk, kSetupFailed, kFailed, kTooLarge };

// One zlib stream through zlib's inflater; the caller checks the header first and words the errors.
struct InflateOutcome {
  InflateEnd end = InflateEnd::kOk;
  int code = 0;             // zlib's last return code
  std::string message;      // zlib's own message; empty where it gave none
  bool input_left = false;  // unread input remained at a failure
  std::string out;          // the output so far, also on failure
};
InflateOutcome InflateStream(std::span<const unsigned char> in, size_t max_bytes, InflateCap cap);

// The inflated bytes when the payload starts with 0x78 0x9C; otherwise the payload unchanged. On a broken
// stream: the partial output, else the first stream found at offsets 1 to 31, else empty.
std::string parseZlibData(std::span<const unsigned char> payload);
std::string parseZlibData(std::string_view payload);
// The output of the first zlib stream found at offsets 1 to 31, or empty.
std::string tryAlternativeZlibDecompress(std::span<const unsigned char> payload);

}  // namespace common
