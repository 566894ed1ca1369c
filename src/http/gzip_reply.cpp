#include "http/gzip_reply.h"

#include <charconv>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <streambuf>
#include <vector>

#include "common/deflate.h"
#include "common/strings.h"

namespace http {
namespace {

constexpr size_t kInBytes = 64 << 10;
constexpr size_t kOutPieceBytes = 16 << 10;  // the sink gets at least this much, but at a flush or the end

// The quality among the parameters of one Accept-Encoding item ("q=0.5"): 1 without q, 0 for an unreadable q.
double Quality(const std::vector<std::string>& params) {
  for (const std::string& p : params) {
    if (!common::HasPrefix(common::ToLower(p), "q=")) continue;
    const std::string text = common::TrimSpace(std::string_view(p).substr(2));
    double q = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
    return ec == std::errc() && end == text.data() + text.size() ? q : 0;
  }
  return 1;
}

// Whether the value admits a coding known by any of names: listed (or "*") without a quality of zero.
bool Accepts(std::string_view accept_encoding, std::initializer_list<std::string_view> names) {
  std::optional<double> named;
  std::optional<double> any;
  for (const std::string& item : common::SplitAndTrim(accept_encoding, ",")) {
    const std::vector<std::string> parts = common::SplitAndTrim(item, ";");
    if (parts.empty()) continue;
    const std::string coding = common::ToLower(parts.front());
    const double q = Quality({parts.begin() + 1, parts.end()});
    for (std::string_view name : names) {
      if (coding == name) named = q;
    }
    if (coding == "*") any = q;
  }
  return named.value_or(any.value_or(0)) > 0;
}

}  // namespace

bool AcceptsGzip(std::string_view accept_encoding) { return Accepts(accept_encoding, {"gzip", "x-gzip"}); }

bool AcceptsBrotli(std::string_view accept_encoding) { return Accepts(accept_encoding, {"br"}); }

bool CompressibleType(std::string_view content_type) {
  const std::string type = common::ToLower(common::TrimSpace(content_type.substr(0, content_type.find(';'))));
  return type == "application/json" || type == "text/csv";
}

std::string VaryWithAcceptEncoding(std::string_view vary) {
  constexpr std::string_view kName = "Accept-Encoding";
  for (const std::string& name : common::SplitAndTrim(vary, ",")) {
    if (name == "*" || common::ToLower(name) == common::ToLower(kName)) return std::string(vary);
  }
  const std::string kept = common::TrimSpace(vary);
  return kept.empty() ? std::string(kName) : kept + ", " + std::string(kName);
}

// Collects written bytes in its own buffer and deflates a buffer's worth at a time.
class GzipBodyStream::Buf : public std::streambuf {
 public:
  explicit Buf(Sink sink) : sink_(std::move(sink)), in_(kInBytes) { setp(in_.data(), in_.data() + in_.size()); }

  bool Ready() const { return gz_.Ready(); }

  bool Put(std::string_view data) {
    if (failed_ || closed_) return false;
    if (data.size() <= static_cast<size_t>(epptr() - pptr())) {
      std::memcpy(pptr(), data.data(), data.size());
      pbump(static_cast<int>(data.size()));
      return true;
    }
    return Drain() && Deflate(data) && Send(false);
  }

  bool Close() {
    if (closed_) return !failed_;
    const bool drained = Drain();
    closed_ = true;
    if (!drained || !gz_.End(out_)) return Fail();
    return Send(true);
  }

 protected:
  int_type overflow(int_type ch) override {
    if (!Drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    return Put(std::string_view(s, static_cast<size_t>(n))) ? n : 0;
  }

  int sync() override {
    if (closed_) return failed_ ? -1 : 0;
    if (!Drain()) return -1;
    if (pending_) {
      pending_ = false;
      if (!gz_.Flush(out_)) {
        Fail();
        return -1;
      }
    }
    return Send(true) ? 0 : -1;
  }

 private:
  bool Fail() {
    failed_ = true;
    return false;
  }

  // What the buffer holds goes into the deflater.
  bool Drain() {
    if (failed_) return false;
    const std::string_view held(pbase(), static_cast<size_t>(pptr() - pbase()));
    setp(in_.data(), in_.data() + in_.size());
    return Deflate(held) && Send(false);
  }

  bool Deflate(std::string_view data) {
    if (failed_ || closed_) return false;
    if (data.empty()) return true;
    pending_ = true;
    return gz_.Write(data, out_) ? true : Fail();
  }

  // Hands the compressed bytes to the sink once they make a piece, or whatever there is when all.
  bool Send(bool all) {
    if (failed_) return false;
    if (out_.empty() || (!all && out_.size() < kOutPieceBytes)) return true;
    const bool ok = sink_(out_);
    out_.clear();
    return ok ? true : Fail();
  }

  Sink sink_;
  std::vector<char> in_;
  std::string out_;
  common::Deflater gz_;
  bool pending_ = false;  // input went in since the last flush
  bool failed_ = false;
  bool closed_ = false;
};

GzipBodyStream::GzipBodyStream(Sink sink) : std::ostream(nullptr), buf_(std::make_unique<Buf>(std::move(sink))) {
  rdbuf(buf_.get());
}

GzipBodyStream::~GzipBodyStream() = default;

bool GzipBodyStream::Ready() const { return buf_->Ready(); }

bool GzipBodyStream::Put(std::string_view data) {
  if (!*this) return false;
  if (buf_->Put(data)) return true;
  setstate(std::ios::badbit);
  return false;
}

bool GzipBodyStream::Close() {
  if (buf_->Close()) return true;
  setstate(std::ios::badbit);
  return false;
}

}  // namespace http
