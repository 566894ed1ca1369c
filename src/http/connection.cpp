#include "http/connection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/String.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <optional>
#include <sstream>

#include "http/response.h"
#include "http/server.h"

namespace http {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Poco::Net::HTTPResponse;

constexpr auto kPollStep = 100ms;  // how soon an idle connection notices a crowd or a stop
// Under a crowd, an idle connection yields its worker after this long: a new one may still be sending its first
// bytes, a kept-alive one has had its reply and a client sends its next request at once.
constexpr auto kFirstRequestGrace = 1000ms;
constexpr auto kKeepAliveGrace = 100ms;
constexpr auto kErrorLinger = 500ms;  // reading what the client still sends after an error reply, so close won't reset
constexpr auto kRefusedLinger = 2000ms;  // the same for connections refused at accept
constexpr size_t kMaxRefused = 1024;
constexpr auto kDrainStep = 50ms;

Poco::Timespan Span(Clock::duration d) {
  return Poco::Timespan(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// Whether the socket has bytes (or an end or error) to read within the wait. One poll call: the socket library's
// own poll sets up and tears down an event queue each time, four system calls per request.
bool Readable(int fd, Clock::duration wait) {
  const auto deadline = Clock::now() + wait;
  while (true) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n >= 0) return n > 0;
    if (errno != EINTR) return true;  // the read says what is wrong
  }
}

// The accepted socket's descriptor, read with a deadline for the request head: a client trickling one byte at a
// time would otherwise reset the receive time-out with every byte.
class DeadlineSocket : public Poco::Net::StreamSocketImpl {
 public:
  explicit DeadlineSocket(poco_socket_t fd) : StreamSocketImpl(fd) {}
  // The accepted socket owns the descriptor and closes it after the connection left the hub; closing it here too
  // (the session does on its way out) would close a number that may already serve another connection.
  ~DeadlineSocket() override { reset(); }
  void close() override {}

  using StreamSocketImpl::receiveBytes;
  int receiveBytes(void* buffer, int length, int flags) override {
    if (armed_ && !Readable(sockfd(), deadline_ - Clock::now())) {
      expired_ = true;
      throw Poco::TimeoutException("request head deadline");
    }
    return StreamSocketImpl::receiveBytes(buffer, length, flags);
  }
  void Arm(Clock::time_point deadline) {
    deadline_ = deadline;
    armed_ = true;
    expired_ = false;
  }
  void Disarm() { armed_ = false; }
  bool Expired() const { return expired_; }

 private:
  Clock::time_point deadline_;
  bool armed_ = false;
  bool expired_ = false;
};

class Session : public Poco::Net::HTTPServerSession {
 public:
  using HTTPServerSession::HTTPServerSession;
  using Poco::Net::HTTPSession::buffered;
};

// 0 when the request line and the length framing are sound, else the status to refuse it with.
int FramingRefusal(const Poco::Net::HTTPServerRequest& req) {
  const std::string& v = req.getVersion();
  const bool shaped = v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) &&
                      v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7]));
  if (!shaped) return HTTPResponse::HTTP_BAD_REQUEST;
  if (v[5] != '1') return HTTPResponse::HTTP_VERSION_NOT_SUPPORTED;
  if (req.getURI().empty()) return HTTPResponse::HTTP_BAD_REQUEST;
  std::optional<uint64_t> length;
  for (const auto& [name, value] : req) {
    if (Poco::icompare(name, "Content-Length") != 0) continue;
    uint64_t n = 0;
    if (!ParseUint(value, n) || (length && *length != n)) return HTTPResponse::HTTP_BAD_REQUEST;
    length = n;
  }
  return 0;
}

std::string ReasonOf(int status) {
  if (status == HTTPResponse::HTTP_REQUEST_TIMEOUT) return "Request Timeout";
  return HTTPResponse::getReasonForStatus(static_cast<HTTPResponse::HTTPStatus>(status));
}

// The whole reply of an error envelope that ends the connection.
std::string ErrorReply(int status) {
  const std::string reason = ReasonOf(status);
  const std::string body = EnvelopeJSON(status, reason, nullptr);
  HTTPResponse head(Poco::Net::HTTPMessage::HTTP_1_1, static_cast<HTTPResponse::HTTPStatus>(status), reason);
  head.setContentType("application/json; charset=utf-8");
  head.setContentLength(static_cast<std::streamsize>(body.size()));
  head.set("Connection", "close");
  std::ostringstream out;
  head.write(out);
  return out.str() + body;
}

// Sends the error, then reads what the client still sends for a moment, so that closing won't reset the reply.
void SendError(Session& session, int status) {
  try {
    const std::string reply = ErrorReply(status);
    Poco::Net::StreamSocket& sock = session.socket();
    sock.sendBytes(reply.data(), static_cast<int>(reply.size()));
    session.setKeepAlive(false);
    sock.shutdownSend();
    char buf[4096];
    const auto until = Clock::now() + kErrorLinger;
    while (sock.poll(Span(until - Clock::now()), Poco::Net::Socket::SELECT_READ) &&
           sock.receiveBytes(buf, sizeof buf) > 0) {
    }
  } catch (const Poco::Exception&) {
  }
}

class Connection : public Poco::Net::TCPServerConnection {
 public:
  Connection(const Poco::Net::StreamSocket& socket, ConnectionHub& hub, Poco::Net::HTTPServerParams::Ptr params)
      : TCPServerConnection(socket), hub_(hub), params_(std::move(params)) {}

  void run() override {
    const int fd = socket().impl()->sockfd();
    if (!hub_.Enter(fd)) return;
    try {
      auto* raw = new DeadlineSocket(fd);
      Poco::Net::StreamSocket sock(raw);
      // A reply goes out as head and body in separate writes: without this, Nagle's rule holds the body back
      // until the client's delayed acknowledgement of the head, about 40 ms per keep-alive request.
      sock.setNoDelay(true);
      Session session(sock, params_);
      // The first head counts from the connection's start, later ones from their first byte.
      Clock::time_point deadline = Clock::now() + hub_.Limits().head_deadline;
      for (bool first = true; WaitForRequest(session, first, deadline); first = false) {
        raw->Arm(deadline);
        if (!ServeOne(session, *raw)) break;
      }
    } catch (...) {
    }
    hub_.Leave(fd);
  }

 private:
  bool WaitForRequest(Session& session, bool first, Clock::time_point& deadline) {
    if (!first && !session.getKeepAlive()) return false;
    const Clock::time_point start = Clock::now();
    if (!first) deadline = start + hub_.Limits().head_deadline;
    if (session.buffered() > 0) return true;
    const Clock::duration limit = first ? hub_.Limits().head_deadline : hub_.Limits().keep_alive;
    const Clock::duration grace = first ? Clock::duration(kFirstRequestGrace) : Clock::duration(kKeepAliveGrace);
    while (!hub_.Stopped()) {
      const Clock::duration idle = Clock::now() - start;
      if (idle >= limit) return false;
      if (Readable(session.socket().impl()->sockfd(), std::min<Clock::duration>(kPollStep, limit - idle))) {
        if (!first) deadline = Clock::now() + hub_.Limits().head_deadline;
        return true;
      }
      if (Clock::now() - start >= grace && hub_.Crowded()) return false;
    }
    return false;
  }

  // One request; false when the connection ends.
  bool ServeOne(Session& session, DeadlineSocket& raw) {
    Poco::Net::HTTPServerResponseImpl resp(session);
    std::unique_ptr<Poco::Net::HTTPServerRequestImpl> req;
    try {
      req = std::make_unique<Poco::Net::HTTPServerRequestImpl>(resp, session, params_.get());
    } catch (const Poco::Net::NoMessageException&) {
      return false;  // closed between requests
    } catch (const std::exception&) {
      raw.Disarm();
      if (raw.Expired()) {
        SendError(session, HTTPResponse::HTTP_REQUEST_TIMEOUT);
      } else if (!session.networkException()) {
        SendError(session, HTTPResponse::HTTP_BAD_REQUEST);  // malformed head or a length beyond 64 bits
      }
      return false;
    }
    raw.Disarm();
    if (const int refusal = FramingRefusal(*req)) {
      SendError(session, refusal);
      return false;
    }
    try {
      resp.setDate(Poco::Timestamp());
      resp.setVersion(req->getVersion() == Poco::Net::HTTPMessage::HTTP_1_0 ? Poco::Net::HTTPMessage::HTTP_1_0
                                                                            : Poco::Net::HTTPMessage::HTTP_1_1);
      resp.setKeepAlive(params_->getKeepAlive() && req->getKeepAlive());
      if (req->getExpectContinue() && resp.getStatus() == HTTPResponse::HTTP_OK) resp.sendContinue();
      hub_.Routes().Serve(*req, resp);
      session.setKeepAlive(params_->getKeepAlive() && resp.getKeepAlive());
      return true;
    } catch (const Poco::Exception&) {
      if (!resp.sent()) SendError(session, HTTPResponse::HTTP_INTERNAL_SERVER_ERROR);
      return false;
    }
  }

  ConnectionHub& hub_;
  Poco::Net::HTTPServerParams::Ptr params_;
};

}  // namespace

class ConnectionHub::Factory_ : public Poco::Net::TCPServerConnectionFactory {
 public:
  Factory_(ConnectionHub& hub, Poco::Net::HTTPServerParams::Ptr params) : hub_(hub), params_(std::move(params)) {}
  Poco::Net::TCPServerConnection* createConnection(const Poco::Net::StreamSocket& socket) override {
    return new Connection(socket, hub_, params_);
  }

 private:
  ConnectionHub& hub_;
  Poco::Net::HTTPServerParams::Ptr params_;
};

// Runs on the accept thread, before a connection joins the queue.
class ConnectionHub::Filter_ : public Poco::Net::TCPServerConnectionFilter {
 public:
  explicit Filter_(ConnectionHub& hub) : hub_(hub) {}
  bool accept(const Poco::Net::StreamSocket& socket) override {
    const Poco::Net::TCPServer* server = hub_.server_;
    if (!server || server->queuedConnections() < hub_.Limits().queued) return true;
    hub_.Refuse(socket);
    return false;
  }

 private:
  ConnectionHub& hub_;
};

ConnectionHub::ConnectionHub(std::shared_ptr<Engine> engine, const ServerLimits& limits)
    : engine_(std::move(engine)),
      limits_(std::make_unique<ServerLimits>(limits)),
      drainer_([this](std::stop_token stop) { DrainRefused(stop); }) {}

ConnectionHub::~ConnectionHub() {
  drainer_.request_stop();
  cv_.notify_all();
}

Poco::Net::TCPServerConnectionFactory::Ptr ConnectionHub::Factory() {
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(limits_->workers);
  params->setMaxQueued(limits_->queued);
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Span(limits_->keep_alive));
  params->setServerName("");
  params->setSoftwareVersion("");
  return new Factory_(*this, params);
}

Poco::Net::TCPServerConnectionFilter::Ptr ConnectionHub::Filter() { return new Filter_(*this); }

bool ConnectionHub::Crowded() const {
  const Poco::Net::TCPServer* server = server_;
  return server && server->queuedConnections() > 0;
}

bool ConnectionHub::Enter(int fd) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  active_.insert(fd);
  return true;
}

void ConnectionHub::Leave(int fd) {
  std::lock_guard lock(mu_);
  active_.erase(fd);
}

void ConnectionHub::Stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
  refused_.clear();
}

void ConnectionHub::Refuse(const Poco::Net::StreamSocket& socket) {
  static const std::string reply = ErrorReply(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
  const int fd = socket.impl()->sockfd();
  // A fresh connection's send buffer is empty, so this never blocks the accept thread.
  if (::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (refused_.size() >= kMaxRefused) refused_.pop_front();
  refused_.push_back({socket, Clock::now() + kRefusedLinger});
  cv_.notify_one();
}

// Reads what refused clients still send until they close, so that closing them never resets a reply unread.
void ConnectionHub::DrainRefused(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (refused_.empty()) {
      cv_.wait(lock, stop, [this] { return !refused_.empty(); });
      continue;
    }
    const auto now = Clock::now();
    std::erase_if(refused_, [now](Refused& r) {
      char buf[4096];
      const int fd = r.socket.impl()->sockfd();
      while (true) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return now >= r.until;
        return true;  // the client closed, or the connection failed
      }
    });
    cv_.wait_for(lock, stop, kDrainStep, [] { return false; });
  }
}

}  // namespace http
