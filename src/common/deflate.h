#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct z_stream_s;

// zlib's deflater at its fastest level, in both framings: gzip for replies compressed on the way out, raw deflate
// for workbook parts. Inflation is in common/zlib.h.
namespace common {

// One deflate stream fed in pieces; each call appends to out what the deflater hands back so far.
class Deflater {
 public:
  enum class Framing { kGzip, kRaw };  // kRaw: no header or trailer, as zip entries hold it
  enum class FlushMode { kNone, kSync, kFinish };

  explicit Deflater(Framing framing = Framing::kGzip);
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // The deflater could not start (no memory); every call then fails.
  bool Ready() const { return ready_; }
  // kNone may keep some of the input back until more comes; kSync hands out everything on a byte boundary,
  // decodable without the rest; kFinish ends the stream (with the gzip trailer), after which nothing may follow.
  Status Deflate(std::string_view in, FlushMode flush, std::string& out);
  Status Write(std::string_view in, std::string& out) { return Deflate(in, FlushMode::kNone, out); }
  Status Flush(std::string& out) { return Deflate({}, FlushMode::kSync, out); }
  // Ends the stream and frees the deflater.
  Status End(std::string& out);

 private:
  std::unique_ptr<z_stream_s> zs_;
  bool ready_ = false;
};

// The whole of text as one gzip stream.
Result<std::string> Gzip(std::string_view text);

}  // namespace common
