#pragma once
// How a request's body is delimited, decided from its head as it came off the wire, and a strict reader of that
// body. POCO's own reading of these headers ignores what it does not know and accepts bare line feeds in chunked
// bodies, so that a proxy in front could frame the same bytes otherwise; these never leave the doubt to it.
#include <Poco/Net/HTTPMessage.h>
#include <Poco/Net/HTTPServerRequestImpl.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <istream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace http {

struct BodyFraming {
  enum class Kind : uint8_t { kNone, kLength, kChunked };
  Kind kind = Kind::kNone;
  uint64_t length = 0;  // of a kLength body
};

// The framing of a request from the bytes of its head (request line through the blank line; more may follow),
// or the status to refuse it with. The refusals, each the rule it keeps:
// - 400, a carriage return anywhere but right before a line feed, the request line included (RFC 9112 §2.2);
//   a bare line feed still ends a line (RFC 9112 §2.2 allows a recipient to take it so);
// - 400, a field name with blanks or other bytes than a token's, or a line without a colon (RFC 9112 §5.1);
// - 400, a folded line (obs-fold, RFC 9112 §5.2);
// - 400, a length that is not a number, or two that differ (RFC 9112 §6.3, item 5; RFC 9110 §8.6);
// - 400, both a length and a transfer coding (RFC 9112 §6.1, §6.3 item 3);
// - 400, a transfer coding in HTTP/1.0 (RFC 9112 §6.1);
// - 400, a coding list not ending in "chunked" alone, or naming it twice (RFC 9112 §6.3 item 4, §7);
// - 501, a transfer coding before "chunked" that this server does not decode (RFC 9112 §6.1).
std::expected<BodyFraming, int> FrameRequest(std::string_view head);

// Whether the connection stays open after this message: its Connection fields read as one comma-separated list of
// options in any case, "close" anywhere in it ending the connection (RFC 9110 §7.6.1, RFC 9112 §9.6); HTTP/1.0
// keeps it only with "keep-alive" (RFC 9112 §9.3).
bool KeepsAlive(const Poco::Net::HTTPMessage& message);

// The connection's bytes after a request head.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // One byte, or -1 at the end of the connection; throws when the connection fails.
  virtual int Get() = 0;
  // Up to n bytes, 0 at the end of the connection; throws when the connection fails.
  virtual size_t Read(char* out, size_t n) = 0;
};

// Reads one body by its framing, never past its end (the next request's bytes stay with the connection). Refused
// as malformed: a chunk-size line, the end of a chunk's data or a trailer line not ending in CR LF (RFC 9112
// §7.1, read strictly: a front end that takes a bare LF there would place the body's end elsewhere); a size that
// is not hex digits or passes 64 bits, a malformed chunk extension (RFC 9112 §7.1, §7.1.1); a folded trailer
// line or one without a colon (RFC 9112 §7.1.2, §5.1).
class BodyReader {
 public:
  BodyReader(BodyFraming framing, ByteSource& source) : framing_(framing), source_(source) {
    left_ = framing.kind == BodyFraming::Kind::kLength ? framing.length : 0;
  }
  // Up to n bytes of the body, 0 once it is whole. A failure (broken framing, connection lost) repeats on every
  // later call.
  common::Result<size_t> Read(char* out, size_t n);
  // Whether the body was refused for its framing, not for the connection.
  bool Malformed() const { return malformed_; }
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State : uint8_t { kSize, kData, kDone };
  common::Result<size_t> ReadChunked(char* out, size_t n);
  common::Status NextChunk();
  common::Status Trailer();
  common::Result<std::string> Line(size_t max);
  common::Status Expect(char want);
  common::Error Broken(const std::string& why);

  BodyFraming framing_;
  ByteSource& source_;
  State state_ = State::kSize;
  uint64_t left_ = 0;  // of the body (length) or of the chunk (chunked)
  std::optional<common::Error> failed_;
  bool malformed_ = false;
};

// A request whose body is read by the framing its head was checked for, never by POCO's stream.
class FramedRequest : public Poco::Net::HTTPServerRequestImpl {
 public:
  FramedRequest(Poco::Net::HTTPServerResponseImpl& response, Poco::Net::HTTPServerSession& session,
                Poco::Net::HTTPServerParams* params, ByteSource& source);
  ~FramedRequest() override;

  // Settles how the body is read; until then it reads as empty.
  void Frame(BodyFraming framing);
  const BodyFraming& Framing() const { return framing_; }
  // The body; an HTTP/1.1 client that asked to be told first gets "100 Continue" with the first read.
  common::Result<size_t> ReadBody(char* out, size_t n);
  bool BodyMalformed() const { return reader_ && reader_->Malformed(); }
  // Whether the client waits for "100 Continue" that has not been sent: its body may or may not follow.
  bool AwaitsContinue() const { return awaits_continue_; }
  std::istream& stream() override;

 private:
  class Buf;
  ByteSource& source_;
  BodyFraming framing_;
  std::unique_ptr<BodyReader> reader_;
  std::unique_ptr<Buf> buf_;
  std::unique_ptr<std::istream> stream_;
  bool awaits_continue_ = false;
};

}  // namespace http
