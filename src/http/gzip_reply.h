#pragma once
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

// gzip on the way out: which requests take it, which replies get it, and the compressing body of a streamed reply.
namespace http {

// Smaller bodies gain less from compression than it costs.
inline constexpr size_t kGzipMinBytes = 4 << 10;

// Whether an Accept-Encoding value admits gzip: listed (or "*") without a quality of zero.
bool AcceptsGzip(std::string_view accept_encoding);
// The same for Brotli ("br"), which only the embedded UI files carry, compressed once at build time.
bool AcceptsBrotli(std::string_view accept_encoding);
// JSON and CSV are compressed; event streams must reach the client as they come and workbooks are zipped already.
bool CompressibleType(std::string_view content_type);
// A Vary value that also names Accept-Encoding, keeping what it named before.
std::string VaryWithAcceptEncoding(std::string_view vary);

// The body of a streamed reply, gzip-compressed on its way to the sink. The sink gets the compressed bytes in
// pieces of several KiB and returns false when the client went away, which leaves the stream failed; flush()
// hands the sink everything written so far.
class GzipBodyStream : public std::ostream {
 public:
  using Sink = std::function<bool(std::string_view)>;
  explicit GzipBodyStream(Sink sink);
  ~GzipBodyStream() override;
  GzipBodyStream(const GzipBodyStream&) = delete;
  GzipBodyStream& operator=(const GzipBodyStream&) = delete;

  // The deflater could not start: the reply must go out plain.
  bool Ready() const;
  // data after what the stream holds, without passing through its buffer.
  bool Put(std::string_view data);
  // Ends the gzip stream; false when it could not reach the client.
  bool Close();

 private:
  class Buf;
  std::unique_ptr<Buf> buf_;
};

}  // namespace http
