#pragma once
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

struct z_stream_s;

// gzip compression through zlib's deflater, for replies compressed on the way out.
namespace common {

// One gzip stream fed in pieces; each call appends to out what the deflater hands back so far.
class GzipWriter {
 public:
  GzipWriter();
  ~GzipWriter();
  GzipWriter(const GzipWriter&) = delete;
  GzipWriter& operator=(const GzipWriter&) = delete;

  // The deflater could not start (no memory); every call then fails.
  bool Ready() const { return ready_; }
  // The deflater may keep some of the input back until more comes.
  Status Write(std::string_view in, std::string& out);
  // Everything written so far goes into out, decodable without the rest.
  Status Flush(std::string& out);
  // Ends the stream with its trailer; nothing may be written afterwards.
  Status End(std::string& out);

 private:
  Status Deflate(std::string_view in, int flush, std::string& out);

  std::unique_ptr<z_stream_s> zs_;
  bool ready_ = false;
};

// The whole of text as one gzip stream.
Result<std::string> Gzip(std::string_view text);

}  // namespace common
