// The context of one request: reading its body, the middleware values, the chain and the buffered or streamed reply.
#include "http/context.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/StreamSocket.h>

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdint>
#include <chrono>

#include "common/deflate.h"
#include "common/json.h"
#include "common/log.h"
#include "common/strings.h"
#include "http/framing.h"
#include "http/gzip_reply.h"
#include "http/response.h"

namespace http {
namespace {

constexpr size_t kDrainMax = 1 << 20;  // unread bodies up to this size are skipped to keep the connection
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr size_t kOneWriteBytes = 4096;  // the response writer's own buffer
constexpr long kLingerStepMicros = 100000;

std::string ClientAddress(const Poco::Net::HTTPServerRequest& req) {
  try {
    Poco::Net::IPAddress host = req.clientAddress().host();
    if (host.family() == Poco::Net::IPAddress::IPv6 && host.isIPv4Mapped()) {
      const auto* bytes = static_cast<const unsigned char*>(host.addr());
      return Poco::Net::IPAddress(bytes + 12, 4).toString();
    }
    return host.toString();
  } catch (...) {
    return "";
  }
}

// Any status 100..599 without casting out-of-range numbers into POCO's enum.
void SetStatus(Poco::Net::HTTPServerResponse& resp, int code) {
  constexpr int kLastNamed = Poco::Net::HTTPResponse::HTTP_NETWORK_AUTHENTICATION_REQUIRED;
  resp.setStatus(std::to_string(code));
  resp.setReason(code >= 100 && code <= kLastNamed ? Poco::Net::HTTPResponse::getReasonForStatus(
                                                         static_cast<Poco::Net::HTTPResponse::HTTPStatus>(code))
                                                   : Poco::Net::HTTPResponse::HTTP_REASON_UNKNOWN);
}

}  // namespace

Context::Context(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, std::string path,
                 std::string raw_query)
    : req_(req),
      resp_(resp),
      method_(req.getMethod()),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)),
      client_ip_(ClientAddress(req)),
      query_(Values::Parse(raw_query_)) {}

Context::~Context() = default;

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? "" : it->second;
}

std::string Context::Header(std::string_view name) const { return req_.get(std::string(name), ""); }

std::optional<std::string> Context::Cookie(std::string_view name) const {
  if (!req_.has("Cookie")) return std::nullopt;
  Poco::Net::NameValueCollection cookies;
  req_.getCookies(cookies);
  auto it = cookies.find(std::string(name));
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

common::Result<std::string> Context::ReadBody(size_t max) {
  if (body_read_) {
    if (body_error_) return common::Fail(*body_error_);
    return request_body_;
  }
  std::string data;
  auto st = ReadBodyStream(max, [&data](std::string_view piece) {
    data.append(piece);
    return common::Ok();
  });
  if (!st) return common::Fail(st.error());
  request_body_ = std::move(data);
  return request_body_;
}

common::Status Context::ReadBodyStream(size_t max, const std::function<common::Status(std::string_view)>& sink) {
  if (body_read_) {
    if (body_error_) return common::Fail(*body_error_);
    if (request_body_.empty()) return common::Ok();
    return sink(request_body_);
  }
  body_read_ = true;
  auto refuse = [this](common::Error error, bool oversized) -> common::Status {
    close_ = true;
    body_left_ = true;
    oversized_ = oversized;
    body_error_ = std::move(error);
    return common::Fail(*body_error_);
  };
  auto* framed = dynamic_cast<FramedRequest*>(&req_);
  if (!framed) {
    // Requests come from the connection, which frames them; any other has no body to give.
    if (!req_.getChunkedTransferEncoding() && !req_.hasContentLength()) return common::Ok();
    return refuse(common::Error("read request body: no framing"), false);
  }
  const BodyFraming& framing = framed->Framing();
  if (framing.kind == BodyFraming::Kind::kNone) return common::Ok();
  if (framing.kind == BodyFraming::Kind::kLength && framing.length > max) {
    return refuse(common::Error("request body too large"), true);
  }
  size_t total = 0;
  // A small form needs no 64 KiB buffer; a declared length bounds what is read.
  constexpr size_t kPiece = 64 << 10;
  const bool sized = framing.kind == BodyFraming::Kind::kLength && framing.length < kPiece;
  std::vector<char> buf(sized ? std::max<size_t>(framing.length, 1) : kPiece);
  while (true) {
    auto n = framed->ReadBody(buf.data(), buf.size());
    if (!n) {
      malformed_body_ = framed->BodyMalformed();
      return refuse(n.error().Wrap("read request body: "), false);
    }
    if (*n == 0) return common::Ok();
    total += *n;
    if (total > max) return refuse(common::Error("request body too large"), true);
    if (auto st = sink(std::string_view(buf.data(), *n)); !st) return refuse(st.error(), false);
  }
}

const Values& Context::FormValues() {
  if (form_) return *form_;
  form_.emplace();
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return *form_;
  const std::string header = Header("Content-Type");
  const std::string type = common::ToLower(common::TrimSpace(std::string_view(header).substr(0, header.find(';'))));
  if (type != "application/x-www-form-urlencoded") return *form_;
  auto body = ReadBody(kMaxFormBody);
  if (body) *form_ = Values::Parse(*body);
  return *form_;
}

std::optional<std::string> Context::GetPostForm(std::string_view key) { return FormValues().Get(key); }

const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Context::Next() {
  while (chain_ && index_ < chain_->size()) {
    size_t i = index_++;
    (*chain_)[i](*this);
  }
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  if (stream_ || resp_.sent()) return;
  resp_.set(name, value);
}

void Context::AddHeader(const std::string& name, const std::string& value) {
  if (stream_ || resp_.sent()) return;
  resp_.add(name, value);
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  if (stream_) return;
  if (!written_) {
    status_ = code;
    content_type_ = std::string(content_type);
    written_ = true;
  }
  if (reply_body_.empty()) {
    reply_body_ = std::move(body);
  } else {
    reply_body_ += body;
  }
}

void Context::JSON(int code, const nlohmann::ordered_json& value) {
  Data(code, "application/json; charset=utf-8", common::EncodeJSON(value));
}

void Context::AbortWithStatus(int code) {
  if (!written_) {
    status_ = code;
    written_ = true;
  }
  Abort();
}

void Context::Redirect(int code, const std::string& location) {
  SetHeader("Location", location);
  if (!written_) {
    status_ = code;
    written_ = true;
  }
}

void Context::PrepareConnection() {
  const auto* framed = dynamic_cast<const FramedRequest*>(&req_);
  if (!body_read_ && framed && framed->Framing().kind != BodyFraming::Kind::kNone) {
    // The next request on this connection starts after the body: skip a small one, else close. A client still
    // waiting for "100 Continue" may send its body or not, so its connection can't carry another request.
    const BodyFraming& framing = framed->Framing();
    const bool too_large = framing.kind == BodyFraming::Kind::kLength && framing.length > kDrainMax;
    if (too_large || framed->AwaitsContinue()) {
      close_ = true;
      body_left_ = true;
    } else {
      // A failure closes the connection.
      if (auto skipped = ReadBody(kDrainMax); !skipped) {
        LOGF("[http] the unread body of {} {} was not skipped, the connection closes: {}", method_, path_,
             skipped.error().message());
      }
    }
  }
  if (close_) resp_.setKeepAlive(false);
}

std::ostream& Context::Stream(int code) {
  if (stream_) return *stream_;
  PrepareConnection();
  status_ = code;
  written_ = true;
  SetStatus(resp_, code);
  if (Http10()) {
    // HTTP/1.0 knows no chunks: the body ends where the connection does.
    close_ = true;
    resp_.setKeepAlive(false);
  } else {
    resp_.setChunkedTransferEncoding(true);
  }
  if (OfferGzip(resp_.getContentType(), SIZE_MAX)) {
    gzip_ = std::make_unique<GzipBodyStream>([this](std::string_view data) { return SendChunk(data); });
    if (!gzip_->Ready()) {
      gzip_.reset();
      resp_.erase("Content-Encoding");
    }
  }
  raw_ = &resp_.send();
  stream_ = gzip_ ? gzip_.get() : raw_;
  return *stream_;
}

bool Context::WriteChunk(int code, std::string_view data) {
  std::ostream& out = Stream(code);
  if (data.empty()) return static_cast<bool>(out);
  if (gzip_) return gzip_->Put(data);
  out.flush();  // what the stream holds goes first
  if (!out) return false;
  if (SendChunk(data)) return true;
  out.setstate(std::ios::badbit);
  return false;
}

bool Context::SendChunk(std::string_view data) {
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req_);
  if (!impl || method_ == "HEAD") {  // the stream of a HEAD reply drops its body
    raw_->write(data.data(), static_cast<std::streamsize>(data.size()));
    return static_cast<bool>(*raw_);
  }
  if (Http10()) return SendAll({data});
  char head[24];
  const auto r = std::to_chars(head, head + sizeof head - 2, data.size(), 16);
  char* e = r.ptr;
  *e++ = '\r';
  *e++ = '\n';
  // The frame's parts go out gathered: the chunk itself is not copied into a frame first.
  return SendAll({std::string_view(head, static_cast<size_t>(e - head)), data, std::string_view("\r\n")});
}

bool Context::Http10() const { return req_.getVersion() == Poco::Net::HTTPMessage::HTTP_1_0; }

bool Context::OfferGzip(std::string_view content_type, size_t size) {
  if (size <= kGzipMinBytes || !CompressibleType(content_type) || resp_.has("Content-Encoding")) return false;
  resp_.set("Vary", VaryWithAcceptEncoding(resp_.get("Vary", "")));
  if (!AcceptsGzip(Header("Accept-Encoding"))) return false;
  resp_.set("Content-Encoding", "gzip");
  return true;
}

void Context::CompressBody() {
  if (!OfferGzip(resp_.getContentType(), reply_body_.size())) return;
  auto packed = common::Gzip(reply_body_);
  if (!packed || packed->size() >= reply_body_.size()) {
    resp_.erase("Content-Encoding");
    return;
  }
  reply_body_ = std::move(*packed);
}

bool Context::SendAll(std::initializer_list<std::string_view> parts) {
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req_);
  if (!impl) return false;
  std::vector<iovec> iov;
  iov.reserve(parts.size());
  for (std::string_view part : parts) {
    if (!part.empty()) iov.push_back({const_cast<char*>(part.data()), part.size()});
  }
  const size_t count = iov.size();
  const int fd = impl->socket().impl()->sockfd();
  msghdr msg{};
  msg.msg_iov = iov.data();
  for (size_t first = 0; first < count;) {
    msg.msg_iov = iov.data() + first;
    msg.msg_iovlen = count - first;
    // A blocking socket with the connection's send timeout: EAGAIN is that timeout.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FailSend();
    for (auto left = static_cast<size_t>(n); left > 0;) {
      iovec& v = iov[first];
      const size_t take = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + take;
      v.iov_len -= take;
      left -= take;
      if (v.iov_len == 0) ++first;
    }
  }
  return true;
}

bool Context::FailSend() {
  // The head is out, so the reply can't be ended cleanly: the connection must not carry another one.
  close_ = true;
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req_);
  try {
    if (impl) impl->socket().shutdown();
  } catch (const Poco::Exception& e) {
    LOGF("[http] ending a reply that could not be sent ({} {}): {}", method_, path_, e.displayText());
  }
  return false;
}

void Context::SetChain(const HandlersChain* chain, std::map<std::string, std::string> params, std::string full_path) {
  chain_ = chain;
  params_ = std::move(params);
  full_path_ = std::move(full_path);
  index_ = 0;
}

void Context::Finish() {
  if (stream_) {
    if (gzip_) gzip_->Close();
    raw_->flush();
    return;
  }
  if (resp_.sent()) return;
  const bool read_by_handler = body_read_;
  PrepareConnection();
  if (malformed_body_ && !read_by_handler) {
    // The body the handler left unread has a broken framing, so the request is refused whatever the handler made
    // of it; a handler that read the body answered its failure itself.
    status_ = Poco::Net::HTTPResponse::HTTP_BAD_REQUEST;
    content_type_ = "application/json; charset=utf-8";
    reply_body_ = EnvelopeJSON(status_, "Bad Request", nullptr);
  }
  SetStatus(resp_, status_);
  if (!content_type_.empty()) resp_.setContentType(content_type_);
  if (!body_left_) {
    CompressBody();
    // The response's own writer cuts a body into 4 KiB writes; a larger one goes out in one after the head.
    const bool whole = reply_body_.size() > kOneWriteBytes && method_ != "HEAD" &&
                       dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req_) != nullptr;
    if (!whole) {
      resp_.sendBuffer(reply_body_.data(), reply_body_.size());
      return;
    }
    resp_.setContentLength64(static_cast<Poco::Int64>(reply_body_.size()));
    resp_.send().flush();
    SendAll({reply_body_});
    return;
  }
  resp_.setContentLength64(static_cast<Poco::Int64>(reply_body_.size()));
  std::ostream& out = resp_.send();
  if (method_ != "HEAD") out.write(reply_body_.data(), static_cast<std::streamsize>(reply_body_.size()));
  out.flush();
  LingerBeforeClose();
}

void Context::LingerBeforeClose() {
  // Closing with unread bytes makes the kernel reset the connection, which can destroy the reply before
  // the client reads it; stop writing and let the client's remaining bytes arrive for a moment first.
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req_);
  if (!impl) return;
  try {
    Poco::Net::StreamSocket& sock = impl->socket();
    sock.shutdownSend();
    sock.setReceiveTimeout(Poco::Timespan(0, kLingerStepMicros));
    const auto deadline = std::chrono::steady_clock::now() + kLinger;
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (sock.receiveBytes(buf, sizeof buf) <= 0) break;
      } catch (const Poco::TimeoutException&) {
        // nothing more yet: wait on to the deadline
      }
    }
  } catch (const Poco::Exception& e) {
    LOGF("[http] the connection ended while its last bytes were read ({} {}): {}", method_, path_, e.displayText());
  }
}

}  // namespace http
