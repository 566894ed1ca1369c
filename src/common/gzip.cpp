#include "common/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

namespace common {
namespace {

// Replies are compressed while the client waits: the fastest level costs a fraction of the default's time
// for JSON a little larger.
constexpr int kLevel = Z_BEST_SPEED;
constexpr int kGzipWindowBits = 15 + 16;  // the largest window, with a gzip header and trailer
constexpr int kMemLevel = 8;
constexpr size_t kOutStep = 16 << 10;

}  // namespace

GzipWriter::GzipWriter() : zs_(std::make_unique<z_stream_s>()) {
  ready_ = deflateInit2(zs_.get(), kLevel, Z_DEFLATED, kGzipWindowBits, kMemLevel, Z_DEFAULT_STRATEGY) == Z_OK;
}

GzipWriter::~GzipWriter() {
  if (ready_) deflateEnd(zs_.get());
}

Status GzipWriter::Write(std::string_view in, std::string& out) { return Deflate(in, Z_NO_FLUSH, out); }

Status GzipWriter::Flush(std::string& out) { return Deflate({}, Z_SYNC_FLUSH, out); }

Status GzipWriter::End(std::string& out) {
  auto st = Deflate({}, Z_FINISH, out);
  deflateEnd(zs_.get());
  ready_ = false;
  return st;
}

Status GzipWriter::Deflate(std::string_view in, int flush, std::string& out) {
  if (!ready_) return Fail("gzip: the deflater is not running");
  z_stream& zs = *zs_;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  size_t left = in.size();
  while (true) {
    const auto take = static_cast<uInt>(std::min<size_t>(left, UINT_MAX));
    zs.avail_in = take;
    left -= take;
    const int step_flush = left > 0 ? Z_NO_FLUSH : flush;
    // Output room grows a step at a time: deflate fills what it is given and asks again with avail_out 0.
    do {
      const size_t at = out.size();
      out.resize(at + kOutStep);
      zs.next_out = reinterpret_cast<Bytef*>(out.data() + at);
      zs.avail_out = static_cast<uInt>(kOutStep);
      const int rc = deflate(&zs, step_flush);
      out.resize(at + kOutStep - zs.avail_out);
      if (rc == Z_STREAM_ERROR) return Fail("gzip: the deflater failed");
      if (rc == Z_STREAM_END) return Ok();
    } while (zs.avail_out == 0 || zs.avail_in > 0);
    if (left == 0) return Ok();
  }
}

Result<std::string> Gzip(std::string_view text) {
  GzipWriter gz;
  std::string out;
  out.reserve(text.size() / 4 + 64);
  if (auto st = gz.Write(text, out); !st) return Fail(st.error());
  if (auto st = gz.End(out); !st) return Fail(st.error());
  return out;
}

}  // namespace common
