#include "common/zlib.h"

#include <zlib.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include "common/crypto.h"
#include "common/log.h"

namespace common {
namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kHexPrefixBytes = 16;
constexpr size_t kMaxAlternativeOffset = 32;
constexpr unsigned char kZlibMagic = 0x78;
constexpr unsigned char kDefaultCompression = 0x9C;

struct Inflated {
  InflateEnd end = InflateEnd::kOk;
  std::string error;
  std::string out;
};

// An RFC 1950 header: deflate method, a window we can take, no preset dictionary, header check.
bool ValidZlibHeader(std::span<const unsigned char> in, std::string* err) {
  if (in.size() < 2) {
    *err = "unexpected EOF";
    return false;
  }
  unsigned cmf = in[0], flg = in[1];
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20) != 0) {
    *err = "zlib: invalid header";
    return false;
  }
  return true;
}

Inflated InflateAll(std::span<const unsigned char> in) {
  Inflated r;
  if (!ValidZlibHeader(in, &r.error)) {
    r.end = InflateEnd::kSetupFailed;
    return r;
  }
  InflateOutcome o = InflateStream(in, kMaxInflatedBytes, InflateCap::kFail);
  r.end = o.end;
  r.out = std::move(o.out);
  switch (o.end) {
    case InflateEnd::kOk:
      break;
    case InflateEnd::kSetupFailed:
      r.error = o.message.empty() ? "zlib: init failed" : o.message;
      break;
    case InflateEnd::kTooLarge:
      r.error = "inflated output exceeds " + std::to_string(kMaxInflatedBytes) + " bytes";
      break;
    case InflateEnd::kFailed:
      if (o.code == Z_BUF_ERROR) {
        r.error = "unexpected EOF";
      } else if (o.code == Z_NEED_DICT) {
        r.error = "zlib: stream needs a preset dictionary";
      } else {
        r.error = o.message.empty() ? "zlib: corrupt data" : o.message;
      }
      break;
  }
  return r;
}

}  // namespace

InflateOutcome InflateStream(std::span<const unsigned char> in, size_t max_bytes, InflateCap cap) {
  InflateOutcome r;
  z_stream zs{};
  if (int rc = inflateInit(&zs); rc != Z_OK) {
    r.end = InflateEnd::kSetupFailed;
    r.code = rc;
    if (zs.msg) r.message = zs.msg;
    return r;
  }
  zs.next_in = const_cast<Bytef*>(in.data());
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), std::numeric_limits<uInt>::max()));
  const bool cut = cap == InflateCap::kCut;
  unsigned char chunk[kChunk];
  for (;;) {
    if (cut && r.out.size() >= max_bytes) break;
    const size_t room = cut ? std::min(kChunk, max_bytes - r.out.size()) : kChunk;
    zs.next_out = chunk;
    zs.avail_out = static_cast<uInt>(room);
    r.code = inflate(&zs, Z_NO_FLUSH);
    r.out.append(reinterpret_cast<const char*>(chunk), room - zs.avail_out);
    if (!cut && r.out.size() > max_bytes) {
      r.end = InflateEnd::kTooLarge;
      break;
    }
    if (r.code == Z_STREAM_END) break;  // bytes after the stream are ignored
    if (r.code == Z_OK) continue;
    r.end = InflateEnd::kFailed;
    if (zs.msg) r.message = zs.msg;
    r.input_left = zs.avail_in != 0;
    break;
  }
  inflateEnd(&zs);
  return r;
}

std::string tryAlternativeZlibDecompress(std::span<const unsigned char> payload) {
  for (size_t i = 1; i < kMaxAlternativeOffset && payload.size() >= 1 && i < payload.size() - 1; ++i) {
    if (payload[i] != kZlibMagic) continue;
    unsigned char level = payload[i + 1];
    if (level != 0x01 && level != 0x5E && level != 0x9C && level != 0xDA) continue;
    Inflated r = InflateAll(payload.subspan(i));
    if (r.end == InflateEnd::kSetupFailed) continue;
    if (r.end == InflateEnd::kTooLarge) {
      LOGF("解压数据失败: {}, 数据长度={}, 已解压长度={}", r.error, payload.size(), r.out.size());
      return {};
    }
    if (r.end == InflateEnd::kOk) {
      LOGF("从偏移{}处解压成功，解压长度={}", i, r.out.size());
      return std::move(r.out);
    }
    if (!r.out.empty()) {
      LOGF("从偏移{}处部分解压成功，已解压长度={}", i, r.out.size());
      return std::move(r.out);
    }
  }
  return {};
}

std::string parseZlibData(std::span<const unsigned char> payload) {
  if (payload.size() < 2 || payload[0] != kZlibMagic || payload[1] != kDefaultCompression) {
    return std::string(reinterpret_cast<const char*>(payload.data()), payload.size());
  }
  Inflated r = InflateAll(payload);
  switch (r.end) {
    case InflateEnd::kOk:
      return std::move(r.out);
    case InflateEnd::kSetupFailed:
      LOGF("创建zlib reader失败: {}, 数据长度={}, 前16字节={}", r.error, payload.size(),
           common::HexLower(std::string_view(reinterpret_cast<const char*>(payload.data()),
                                             std::min(payload.size(), kHexPrefixBytes))));
      return tryAlternativeZlibDecompress(payload);
    case InflateEnd::kTooLarge:
      LOGF("解压数据失败: {}, 数据长度={}, 已解压长度={}", r.error, payload.size(), r.out.size());
      return {};
    case InflateEnd::kFailed:
      break;
  }
  LOGF("解压数据失败: {}, 数据长度={}, 已解压长度={}", r.error, payload.size(), r.out.size());
  if (r.out.empty()) return tryAlternativeZlibDecompress(payload);
  LOGF("尝试使用部分解压数据，长度={}", r.out.size());
  return std::move(r.out);
}

std::string parseZlibData(std::string_view payload) {
  return parseZlibData(
      std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(payload.data()), payload.size()));
}

}  // namespace common
