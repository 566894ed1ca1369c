#include "http/framing.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/String.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <streambuf>
#include <vector>

#include "common/number_parse.h"
#include "common/strings.h"

namespace http {
namespace {

constexpr int kBadRequest = 400;
constexpr int kNotImplemented = 501;
constexpr size_t kMaxChunkLine = 4096;     // a size with its extensions
constexpr size_t kMaxTrailer = 64 << 10;   // all trailer lines together
constexpr size_t kMaxSizeDigits = 16;      // a 64-bit size

bool IsTChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c))) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTChar); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

size_t SkipBlanks(std::string_view s, size_t at) {
  while (at < s.size() && IsBlank(s[at])) ++at;
  return at;
}

size_t SkipToken(std::string_view s, size_t at) {
  while (at < s.size() && IsTChar(s[at])) ++at;
  return at;
}

// A quoted string from its opening quote; npos when it does not close.
size_t SkipQuoted(std::string_view s, size_t at) {
  for (++at; at < s.size(); ++at) {
    if (s[at] == '\\') {
      ++at;
    } else if (s[at] == '"') {
      return at + 1;
    }
  }
  return std::string_view::npos;
}

// `*( BWS ";" BWS name [ BWS "=" BWS ( token / quoted-string ) ] )`: chunk extensions, and the parameters of a
// transfer coding.
bool ValidParameters(std::string_view s) {
  size_t at = 0;
  while (true) {
    at = SkipBlanks(s, at);
    if (at == s.size()) return true;
    if (s[at] != ';') return false;
    at = SkipBlanks(s, at + 1);
    const size_t name = at;
    at = SkipToken(s, at);
    if (at == name) return false;
    at = SkipBlanks(s, at);
    if (at == s.size() || s[at] != '=') continue;
    at = SkipBlanks(s, at + 1);
    if (at < s.size() && s[at] == '"') {
      at = SkipQuoted(s, at);
      if (at == std::string_view::npos) return false;
    } else {
      const size_t value = at;
      at = SkipToken(s, at);
      if (at == value) return false;
    }
  }
}

// The framing a list of transfer codings gives: only a final "chunked" alone is decoded here.
std::expected<BodyFraming, int> FrameCodings(const std::vector<std::string_view>& elements) {
  std::vector<std::string> codings;
  bool with_parameters = false;
  for (std::string_view element : elements) {
    element = TrimBlanks(element);
    if (element.empty()) continue;  // empty list elements are allowed and mean nothing
    const size_t end = SkipToken(element, 0);
    if (end == 0 || !ValidParameters(element.substr(end))) return std::unexpected(kBadRequest);
    codings.push_back(common::ToLower(std::string(element.substr(0, end))));
    with_parameters = end < element.size();
  }
  if (codings.empty() || codings.back() != "chunked" || with_parameters) return std::unexpected(kBadRequest);
  codings.pop_back();
  if (std::find(codings.begin(), codings.end(), "chunked") != codings.end()) return std::unexpected(kBadRequest);
  if (!codings.empty()) return std::unexpected(kNotImplemented);
  return BodyFraming{BodyFraming::Kind::kChunked, 0};
}

// The request line's third word, the version as POCO reads it: words split by any white space, the rest of the
// line ignored.
std::string_view Version(std::string_view line) {
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  std::string_view word;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    while (at < line.size() && space(line[at])) ++at;
    const size_t from = at;
    while (at < line.size() && !space(line[at])) ++at;
    word = line.substr(from, at - from);
  }
  return word;
}

}  // namespace

std::expected<BodyFraming, int> FrameRequest(std::string_view head) {
  while (!head.empty() && (head.front() == '\r' || head.front() == '\n')) head.remove_prefix(1);
  std::optional<uint64_t> length;
  std::vector<std::string_view> codings;
  bool coded = false, http10 = false, first = true;
  while (true) {
    const size_t lf = head.find('\n');
    if (lf == std::string_view::npos) return std::unexpected(kBadRequest);  // no blank line
    std::string_view line = head.substr(0, lf);
    head.remove_prefix(lf + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A carriage return that does not end its line: a peer may take it for a line end and find another head.
    if (line.find('\r') != std::string_view::npos) return std::unexpected(kBadRequest);
    if (first) {
      first = false;
      // Fewer than three words: POCO would read the version from the next line (RFC 9112 §3).
      const std::string_view version = Version(line);
      if (version.empty()) return std::unexpected(kBadRequest);
      http10 = version == "HTTP/1.0";
      continue;
    }
    if (line.empty()) break;
    if (IsBlank(line.front())) return std::unexpected(kBadRequest);  // a folded line
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !IsToken(line.substr(0, colon))) return std::unexpected(kBadRequest);
    const std::string name = common::ToLower(std::string(line.substr(0, colon)));
    const std::string_view value = TrimBlanks(line.substr(colon + 1));
    if (name == "content-length") {
      auto n = common::ParseUint64(value);
      if (!n || (length && *length != *n)) return std::unexpected(kBadRequest);
      length = *n;
    } else if (name == "transfer-encoding") {
      coded = true;
      for (size_t from = 0;;) {
        const size_t comma = value.find(',', from);
        codings.push_back(value.substr(from, comma == std::string_view::npos ? comma : comma - from));
        if (comma == std::string_view::npos) break;
        from = comma + 1;
      }
    }
  }
  if (coded) {
    if (length || http10) return std::unexpected(kBadRequest);
    return FrameCodings(codings);
  }
  if (length) return BodyFraming{BodyFraming::Kind::kLength, *length};
  return BodyFraming{};
}

bool KeepsAlive(const Poco::Net::HTTPMessage& message) {
  bool keep_alive = false;
  for (auto it = message.find("Connection"); it != message.end() && Poco::icompare(it->first, "Connection") == 0;
       ++it) {
    std::string_view options = it->second;
    while (!options.empty()) {
      const size_t comma = std::min(options.find(','), options.size());
      const std::string option = common::ToLower(std::string(TrimBlanks(options.substr(0, comma))));
      if (option == "close") return false;
      keep_alive = keep_alive || option == "keep-alive";
      options.remove_prefix(std::min(comma + 1, options.size()));
    }
  }
  return keep_alive || message.getVersion() != Poco::Net::HTTPMessage::HTTP_1_0;
}

// --- the body ---

common::Error BodyReader::Broken(const std::string& why) {
  malformed_ = true;
  return common::Error("malformed chunked body: " + why);
}

common::Result<size_t> BodyReader::Read(char* out, size_t n) {
  if (failed_) return common::Fail(*failed_);
  if (n == 0 || framing_.kind == BodyFraming::Kind::kNone) return 0;
  common::Result<size_t> got = 0;
  try {
    if (framing_.kind == BodyFraming::Kind::kChunked) {
      got = ReadChunked(out, n);
    } else if (left_ > 0) {
      const size_t read = source_.Read(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
      if (read == 0) {
        got = common::Fail("the connection ended inside the body");
      } else {
        left_ -= read;
        got = read;
      }
    }
  } catch (const Poco::Exception& e) {
    got = common::Fail(e.displayText());
  } catch (const std::exception& e) {
    got = common::Fail(e.what());
  }
  if (!got) failed_ = got.error();
  return got;
}

common::Result<size_t> BodyReader::ReadChunked(char* out, size_t n) {
  while (state_ == State::kSize) {
    if (auto st = NextChunk(); !st) return common::Fail(st.error());
  }
  if (state_ == State::kDone) return 0;
  const size_t read = source_.Read(out, static_cast<size_t>(std::min<uint64_t>(n, left_)));
  if (read == 0) return common::Fail("the connection ended inside a chunk");
  left_ -= read;
  if (left_ == 0) {
    if (auto st = Expect('\r'); !st) return common::Fail(st.error());
    if (auto st = Expect('\n'); !st) return common::Fail(st.error());
    state_ = State::kSize;
  }
  return read;
}

common::Status BodyReader::NextChunk() {
  auto line = Line(kMaxChunkLine);
  if (!line) return common::Fail(line.error());
  const std::string_view text = *line;
  const size_t digits = std::min(text.find_first_not_of("0123456789abcdefABCDEF"), text.size());
  if (digits == 0) return common::Fail(Broken("a chunk size is missing"));
  if (!ValidParameters(text.substr(digits))) return common::Fail(Broken("a malformed chunk extension"));
  const size_t lead = std::min(text.find_first_not_of('0'), digits);
  if (digits - lead > kMaxSizeDigits) return common::Fail(Broken("a chunk size over 64 bits"));
  uint64_t value = 0;
  for (char c : text.substr(lead, digits - lead)) {
    const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (c | 0x20) - 'a' + 10;
    value = value * 16 + static_cast<uint64_t>(d);
  }
  if (value > 0) {
    left_ = value;
    state_ = State::kData;
    return common::Ok();
  }
  if (auto st = Trailer(); !st) return st;
  state_ = State::kDone;
  return common::Ok();
}

// The trailer fields after the last chunk, up to the blank line; they are read and dropped.
common::Status BodyReader::Trailer() {
  size_t total = 0;
  while (true) {
    auto line = Line(kMaxTrailer - std::min(total, kMaxTrailer));
    if (!line) return common::Fail(line.error());
    if (line->empty()) return common::Ok();
    total += line->size() + 2;
    const size_t colon = line->find(':');
    if (IsBlank(line->front()) || colon == std::string::npos ||
        !IsToken(std::string_view(*line).substr(0, colon))) {
      return common::Fail(Broken("a malformed trailer field"));
    }
  }
}

// One line up to its CR LF, without them; a bare CR or LF, or a line over max, is refused.
common::Result<std::string> BodyReader::Line(size_t max) {
  std::string line;
  while (true) {
    const int c = source_.Get();
    if (c < 0) return common::Fail("the connection ended inside the chunked framing");
    if (c == '\n') return common::Fail(Broken("a line ends in a bare line feed"));
    if (c == '\r') {
      if (auto st = Expect('\n'); !st) return common::Fail(st.error());
      return line;
    }
    if (line.size() >= max) return common::Fail(Broken("a line too long"));
    line.push_back(static_cast<char>(c));
  }
}

common::Status BodyReader::Expect(char want) {
  const int c = source_.Get();
  if (c < 0) return common::Fail("the connection ended inside the chunked framing");
  if (c != want) return common::Fail(Broken(want == '\n' ? "a carriage return without its line feed"
                                                          : "a chunk's data does not end in CR LF"));
  return common::Ok();
}

// --- the request ---

// The body as a stream for readers that want one; a failure reads as the end with the stream's bad bit set.
class FramedRequest::Buf : public std::streambuf {
 public:
  explicit Buf(FramedRequest& req) : req_(req), data_(16 << 10) {}

 protected:
  int_type underflow() override {
    auto n = req_.ReadBody(data_.data(), data_.size());
    if (!n) throw std::runtime_error(n.error().message());
    if (*n == 0) return traits_type::eof();
    setg(data_.data(), data_.data(), data_.data() + *n);
    return traits_type::to_int_type(data_[0]);
  }

 private:
  FramedRequest& req_;
  std::vector<char> data_;
};

FramedRequest::FramedRequest(Poco::Net::HTTPServerResponseImpl& response, Poco::Net::HTTPServerSession& session,
                             Poco::Net::HTTPServerParams* params, ByteSource& source)
    : HTTPServerRequestImpl(response, session, params), source_(source) {}

FramedRequest::~FramedRequest() = default;

void FramedRequest::Frame(BodyFraming framing) {
  framing_ = framing;
  reader_ = std::make_unique<BodyReader>(framing, source_);
  const bool has_body = framing.kind == BodyFraming::Kind::kChunked ||
                        (framing.kind == BodyFraming::Kind::kLength && framing.length > 0);
  // An HTTP/1.0 client can't be sent an interim reply (RFC 9110 §10.1.1): its expectation is ignored.
  awaits_continue_ = has_body && getExpectContinue() && getVersion() != Poco::Net::HTTPMessage::HTTP_1_0;
}

common::Result<size_t> FramedRequest::ReadBody(char* out, size_t n) {
  if (!reader_) return 0;
  if (awaits_continue_) {
    awaits_continue_ = false;
    try {
      response().sendContinue();
    } catch (const Poco::Exception& e) {
      return common::Fail(e.displayText());
    }
  }
  return reader_->Read(out, n);
}

std::istream& FramedRequest::stream() {
  if (!stream_) {
    buf_ = std::make_unique<Buf>(*this);
    stream_ = std::make_unique<std::istream>(buf_.get());
  }
  return *stream_;
}

}  // namespace http
