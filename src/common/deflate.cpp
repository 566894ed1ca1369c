#include "common/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace common {
namespace {

// Replies and exports are compressed while the client waits: the fastest level costs a fraction of the default's
// time for output a little larger.
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with a gzip header and trailer
constexpr int kRawWindowBits = -15;       // the largest window, bare
constexpr int kMemLevel = 8;
constexpr size_t kOutStep = 16 << 10;

int ZlibFlush(Deflater::FlushMode flush) {
  switch (flush) {
    case Deflater::FlushMode::kNone:
      return Z_NO_FLUSH;
    case Deflater::FlushMode::kSync:
      return Z_SYNC_FLUSH;
    case Deflater::FlushMode::kFinish:
      return Z_FINISH;
  }
  return Z_NO_FLUSH;
}

}  // namespace

Deflater::Deflater(Framing framing) : zs_(std::make_unique<z_stream_s>()) {
  const int bits = framing == Framing::kGzip ? kGzipWindowBits : kRawWindowBits;
  ready_ = deflateInit2(zs_.get(), kLevel, Z_DEFLATED, bits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}

Deflater::~Deflater() {
  if (ready_) deflateEnd(zs_.get());
}

Status Deflater::End(std::string& out) {
  auto st = Deflate({}, FlushMode::kFinish, out);
  if (ready_) deflateEnd(zs_.get());
  ready_ = false;
  return st;
}

Status Deflater::Deflate(std::string_view in, FlushMode flush, std::string& out) {
  if (!ready_) return Fail("deflate: the deflater is not running");
  z_stream& zs = *zs_;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t left = in.size();
  while (true) {
    const auto take = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    zs.avail_in = take;
    left -= take;
    const int step_flush = left > 0 ? Z_NO_FLUSH : ZlibFlush(flush);
    // Output room grows a step at a time: deflate fills what it is given and asks again with avail_out 0.
    do {
      const size_t at = out.size();
      out.resize(at + kOutStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs.avail_out = static_cast<uInt>(kOutStep);
      const int rc = deflate(&zs, step_flush);
      out.resize(at + kOutStep - zs.avail_out);
      // Z_BUF_ERROR only says that a call had nothing more to write.
      if (rc == Z_STREAM_ERROR) return Fail("deflate: the deflater failed");
      if (rc == Z_STREAM_END) return Ok();
    } while (zs.avail_out == 0 || zs.avail_in > 0);
    if (left == 0) return Ok();
  }
}

Result<std::string> Gzip(std::string_view text) {
  Deflater gz;
  std::string out;
  out.reserve(text.size() / 4 + 64);
  if (auto st = gz.Write(text, out); !st) return Fail(st.error());
  if (auto st = gz.End(out); !st) return Fail(st.error());
  return out;
}

}  // namespace common
