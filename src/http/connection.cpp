#include "http/connection.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponseImpl.h>
#include <Poco/Net/HTTPServerSession.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/StreamSocketImpl.h>
#include <Poco/Net/TCPServerConnection.h>
#include <Poco/Net/TCPServerConnectionFactory.h>
#include <Poco/Net/TCPServerDispatcher.h>
#include <Poco/Net/TCPServerParams.h>
#include <Poco/ThreadPool.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>

#include "common/log.h"
#include "http/framing.h"
#include "http/response.h"
#include "http/server.h"
#include "http/trim_after_reply.h"

namespace http {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Poco::Net::HTTPResponse;

namespace {

constexpr auto kErrorLinger = 500ms;  // reading what the client still sends after an error reply, so close won't reset
constexpr auto kRefusedLinger = 2000ms;  // the same for connections answered by the poll loop
constexpr size_t kMaxRefused = 1024;
constexpr auto kDrainStep = 50ms;
// Bytes the poll loop reads ahead per connection. A head still open beyond them goes to a worker, which reads the
// rest under the head deadline; real heads are far smaller.
constexpr size_t kMaxReadAhead = 64 << 10;
constexpr size_t kReadChunk = 16 << 10;
constexpr int kMaxAcceptsPerTurn = 256;  // so a flood of new connections can't keep waiting heads unread
constexpr int kMaxPollWaitMs = 1000;
// A stop wakes one idle worker; the others notice only when their idle wait ends (10 s by default).
constexpr int kDispatcherIdleMs = 250;

Poco::Timespan Span(Clock::duration d) {
  return Poco::Timespan(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::microseconds>(d).count()));
}

// Whether the socket has bytes (or an end or error) to read within the wait.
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

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// The accepted socket with the bytes the poll loop read ahead, which its readers get first, and a deadline for
// the rest of a request head: a client trickling one byte at a time would otherwise reset the receive time-out
// with every byte.
class HeldSocket : public Poco::Net::StreamSocketImpl {
 public:
  explicit HeldSocket(poco_socket_t fd) : StreamSocketImpl(fd) {}
  // Sessions close their socket on their way out, but the connection outlives them between requests; the
  // descriptor closes when the last holder lets go.
  void close() override {}

  using StreamSocketImpl::receiveBytes;
  int receiveBytes(void* buffer, int length, int flags) override {
    if (Ahead() > 0 && length > 0) {
      const size_t n = std::min(Ahead(), static_cast<size_t>(length));
      std::memcpy(buffer, ahead_.data() + taken_, n);
      taken_ += n;
      if (armed_) head_.append(static_cast<const char*>(buffer), n);
      return static_cast<int>(n);
    }
    if (armed_ && !Readable(sockfd(), deadline_ - Clock::now())) {
      expired_ = true;
      throw Poco::TimeoutException("request head deadline");
    }
    const int n = StreamSocketImpl::receiveBytes(buffer, length, flags);
    if (armed_ && n > 0) head_.append(static_cast<const char*>(buffer), static_cast<size_t>(n));
    return n;
  }

  // While armed, the bytes handed out are kept: the head as it came, whose framing is checked on these bytes
  // rather than on the parser's lenient reading of them.
  void Arm() {
    armed_ = true;
    expired_ = false;
    head_.clear();
  }
  void Disarm() { armed_ = false; }
  std::string_view Head() const { return head_; }
  bool Expired() const { return expired_; }
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }

  size_t Ahead() const { return ahead_.size() - taken_; }
  // Appends bytes read ahead; blanks before a request line are dropped, as the head parser skips them anyway.
  void Append(std::string_view bytes) {
    Compact();
    if (ahead_.empty()) {
      while (!bytes.empty() && IsBlank(bytes.front())) bytes.remove_prefix(1);
    }
    ahead_.append(bytes);
  }
  // Puts back bytes a session read but did not use; they come before what is still ahead.
  void Unread(const std::string& bytes) {
    Compact();
    ahead_.insert(0, bytes);
    scanned_ = 0;
  }
  // Whether the bytes ahead hold a whole head: a request line and its fields up to a blank line.
  bool HeadComplete() {
    Compact();
    size_t from = 0;
    while (from < ahead_.size() && IsBlank(ahead_[from])) ++from;
    from = std::max(from, scanned_);
    for (size_t i = from; i < ahead_.size(); ++i) {
      if (ahead_[i] != '\n') continue;
      if (i + 1 < ahead_.size() && ahead_[i + 1] == '\n') return true;
      if (i + 2 < ahead_.size() && ahead_[i + 1] == '\r' && ahead_[i + 2] == '\n') return true;
    }
    scanned_ = ahead_.size() >= 2 ? ahead_.size() - 2 : 0;  // a blank line may straddle the next bytes
    return false;
  }

 private:
  void Compact() {
    if (taken_ == 0) return;
    ahead_.erase(0, taken_);
    scanned_ = scanned_ > taken_ ? scanned_ - taken_ : 0;
    taken_ = 0;
  }

  std::string ahead_;
  std::string head_;
  size_t taken_ = 0;
  size_t scanned_ = 0;
  Clock::time_point deadline_;
  bool armed_ = false;
  bool expired_ = false;
};

namespace {

HeldSocket& Held(const Poco::Net::StreamSocket& socket) { return dynamic_cast<HeldSocket&>(*socket.impl()); }

class Session : public Poco::Net::HTTPServerSession, public ByteSource {
 public:
  using HTTPServerSession::HTTPServerSession;
  // The session's get() gives a signed char, so 0xFF would read as the end; the byte is taken unsigned here.
  int Get() override {
    if (buffered() == 0) refill();
    if (buffered() == 0) return -1;
    return static_cast<unsigned char>(get());
  }
  size_t Read(char* out, size_t n) override {
    const int got = read(out, static_cast<std::streamsize>(std::min<size_t>(n, std::numeric_limits<int>::max())));
    return static_cast<size_t>(std::max(0, got));
  }
  // The bytes read off the socket that the request did not use: the start of the next request.
  std::string TakeBuffered() {
    std::string out(static_cast<size_t>(std::max(0, buffered())), '\0');
    if (!out.empty()) out.resize(static_cast<size_t>(std::max(0, read(out.data(), static_cast<int>(out.size())))));
    return out;
  }
};

// 0 when the request line is sound, else the status to refuse it with.
int RequestLineRefusal(const Poco::Net::HTTPServerRequest& req) {
  const std::string& v = req.getVersion();
  const bool shaped = v.size() == 8 && v.starts_with("HTTP/") && std::isdigit(static_cast<unsigned char>(v[5])) &&
                      v[6] == '.' && std::isdigit(static_cast<unsigned char>(v[7]));
  if (!shaped) return HTTPResponse::HTTP_BAD_REQUEST;
  if (v[5] != '1') return HTTPResponse::HTTP_VERSION_NOT_SUPPORTED;
  if (req.getURI().empty()) return HTTPResponse::HTTP_BAD_REQUEST;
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

// The connection is dropped either way; the first such end is logged, as a peer that keeps causing it would fill the
// log.
void LogEndedOnException(const char* what) {
  static std::once_flag logged;
  std::call_once(logged,
                 [what] { LOGF("[http] a connection ended on an exception (later ones are not logged): {}", what); });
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
  } catch (const Poco::Exception& e) {
    LogEndedOnException(e.what());
  }
}

// One visit of a worker: the requests whose heads are in, then the connection goes back to the poll loop or ends.
class Connection : public Poco::Net::TCPServerConnection {
 public:
  Connection(const Poco::Net::StreamSocket& socket, ConnectionHub& hub, Poco::Net::HTTPServerParams::Ptr params)
      : TCPServerConnection(socket), hub_(hub), params_(std::move(params)) {}

  void run() override {
    const int fd = socket().impl()->sockfd();
    if (!hub_.Enter(fd)) return;
    bool keep = false;
    try {
      keep = ServeReady(Held(socket()));
    } catch (const std::exception& e) {
      LogEndedOnException(e.what());
    } catch (...) {
      LogEndedOnException("not a standard exception");
    }
    hub_.Leave(fd);
    if (keep) hub_.Return(socket());
  }

 private:
  // True when the connection stays open for a later request.
  bool ServeReady(HeldSocket& held) {
    while (true) {
      Session session(socket(), params_);
      held.Arm();
      const bool served = ServeOne(session, held);
      TrimIfAsked();  // the reply is out: its end no longer waits on this
      if (!served) return false;
      if (!session.getKeepAlive() || hub_.Stopped()) return false;
      held.Unread(session.TakeBuffered());
      if (!held.HeadComplete()) return true;
      held.SetDeadline(Clock::now() + hub_.Limits().head_deadline);
    }
  }

  // One request; false when the connection ends.
  bool ServeOne(Session& session, HeldSocket& raw) {
    Poco::Net::HTTPServerResponseImpl resp(session);
    std::unique_ptr<FramedRequest> req;
    try {
      req = std::make_unique<FramedRequest>(resp, session, params_.get(), session);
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
    int refusal = RequestLineRefusal(*req);
    const auto framing = FrameRequest(raw.Head());
    if (refusal == 0 && !framing) refusal = framing.error();
    if (refusal != 0) {
      SendError(session, refusal);  // a refused framing leaves the rest of the bytes unplaced: the connection ends
      return false;
    }
    req->Frame(*framing);
    try {
      resp.setDate(Poco::Timestamp());
      resp.setVersion(req->getVersion() == Poco::Net::HTTPMessage::HTTP_1_0 ? Poco::Net::HTTPMessage::HTTP_1_0
                                                                            : Poco::Net::HTTPMessage::HTTP_1_1);
      resp.setKeepAlive(params_->getKeepAlive() && KeepsAlive(*req));
      hub_.Routes().Serve(*req, resp);
      session.setKeepAlive(params_->getKeepAlive() && KeepsAlive(resp));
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

ConnectionHub::ConnectionHub(std::shared_ptr<Engine> engine, const ServerLimits& limits)
    : engine_(std::move(engine)),
      limits_(std::make_unique<ServerLimits>(limits)),
      wake_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      drainer_([this](const std::stop_token& stop) { DrainRefused(stop); }) {
  if (wake_fd_ < 0) throw Poco::IOException("eventfd", std::strerror(errno));
}

ConnectionHub::~ConnectionHub() {
  Stop();
  drainer_.request_stop();
  cv_.notify_all();
  if (dispatcher_) dispatcher_->release();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ConnectionHub::Start(const Poco::Net::ServerSocket& listener, Poco::ThreadPool& pool) {
  Poco::Net::HTTPServerParams::Ptr params = new Poco::Net::HTTPServerParams;
  params->setMaxThreads(limits_->workers);
  params->setMaxQueued(std::numeric_limits<int>::max());  // the poll loop keeps the count
  params->setThreadIdleTime(Poco::Timespan(0, int64_t{kDispatcherIdleMs} * 1000));
  params->setKeepAlive(true);
  params->setKeepAliveTimeout(Span(limits_->keep_alive));
  params->setServerName("");
  params->setSoftwareVersion("");
  dispatcher_ = new Poco::Net::TCPServerDispatcher(new Factory_(*this, params), pool, params);
  listener_ = listener;
  listener_.setBlocking(false);
  loop_ = std::jthread([this](const std::stop_token& stop) { Loop(stop); });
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

void ConnectionHub::Return(const Poco::Net::StreamSocket& socket) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    returned_.push_back(socket);
  }
  Wake();
}

void ConnectionHub::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void ConnectionHub::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_.exchange(true)) return;
    for (int fd : active_) ::shutdown(fd, SHUT_RDWR);
    refused_.clear();
    returned_.clear();
  }
  Wake();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  try {
    listener_.close();
  } catch (const Poco::Exception& e) {
    LOGF("[http] closing the listening socket: {}", e.displayText());
  }
  if (dispatcher_) dispatcher_->stop();
}

void ConnectionHub::Loop(const std::stop_token& stop) {
  std::vector<pollfd> fds;
  while (!stop.stop_requested() && !stopped_) {
    fds.clear();
    fds.push_back({listener_.impl()->sockfd(), POLLIN, 0});
    fds.push_back({wake_fd_, POLLIN, 0});
    for (const Waiting& w : waiting_) fds.push_back({w.socket.impl()->sockfd(), POLLIN, 0});
    if (::poll(fds.data(), fds.size(), PollTimeoutMs()) < 0 && errno != EINTR) break;
    if (stopped_) break;
    const auto now = Clock::now();
    // Only the connections polled above; those admitted below join the next turn.
    size_t kept = 0;
    const size_t polled = waiting_.size();
    for (size_t i = 0; i < polled; ++i) {
      Waiting& w = waiting_[i];
      const bool stays = fds[i + 2].revents != 0 ? ReadHead(w) : Expire(w, now);
      if (!stays) continue;
      if (kept != i) waiting_[kept] = std::move(w);
      ++kept;
    }
    waiting_.erase(waiting_.begin() + static_cast<std::ptrdiff_t>(kept), waiting_.end());
    if (fds[1].revents != 0) TakeReturned();
    if (fds[0].revents != 0) AcceptAll();
  }
  waiting_.clear();
}

int ConnectionHub::PollTimeoutMs() const {
  auto next = Clock::now() + std::chrono::milliseconds(kMaxPollWaitMs);
  for (const Waiting& w : waiting_) next = std::min(next, w.until);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
  return static_cast<int>(std::max<int64_t>(0, left.count()));
}

void ConnectionHub::AcceptAll() {
  static const std::string busy = ErrorReply(HTTPResponse::HTTP_SERVICE_UNAVAILABLE);
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    const int fd = ::accept4(listener_.impl()->sockfd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // nothing more to accept now, or out of descriptors until some close
    }
    Poco::Net::StreamSocket socket(new HeldSocket(fd));
    const int held = static_cast<int>(waiting_.size()) + dispatcher_->queuedConnections();
    if (held >= limits_->queued) {
      Refuse(socket, busy);
      continue;
    }
    try {
      // A reply goes out as head and body in separate writes: without this, Nagle's rule holds the body back
      // until the client's delayed acknowledgement of the head, about 40 ms per keep-alive request.
      socket.setNoDelay(true);
    } catch (const Poco::Exception& e) {
      LOGF("[http] replies on an accepted connection may wait for its acknowledgements: {}", e.displayText());
    }
    Admit(socket, false);
  }
}

void ConnectionHub::TakeReturned() {
  uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
  std::vector<Poco::Net::StreamSocket> back;
  {
    std::lock_guard lock(mu_);
    back.swap(returned_);
  }
  // A later head counts from its first byte; bytes already read ahead are that byte.
  for (auto& socket : back) {
    const bool idle = Held(socket).Ahead() == 0;
    Admit(socket, idle);
  }
}

void ConnectionHub::Admit(const Poco::Net::StreamSocket& socket, bool idle) {
  HeldSocket& held = Held(socket);
  const auto now = Clock::now();
  const auto until = now + (idle ? limits_->keep_alive : limits_->head_deadline);
  held.SetDeadline(until);
  waiting_.push_back({socket, &held, until, idle});
}

bool ConnectionHub::ReadHead(Waiting& w) {
  char buf[kReadChunk];
  bool closed = false;
  while (w.held->Ahead() < kMaxReadAhead) {
    const ssize_t n = ::recv(w.held->sockfd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (w.idle) {
        w.idle = false;
        w.until = Clock::now() + limits_->head_deadline;
        w.held->SetDeadline(w.until);
      }
      w.held->Append(std::string_view(buf, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    break;
  }
  if (w.held->HeadComplete() || w.held->Ahead() >= kMaxReadAhead) {
    dispatcher_->enqueue(w.socket);
    return false;
  }
  return !closed;
}

bool ConnectionHub::Expire(Waiting& w, Clock::time_point now) {
  if (now < w.until) return true;
  static const std::string timeout = ErrorReply(HTTPResponse::HTTP_REQUEST_TIMEOUT);
  if (!w.idle) Refuse(w.socket, timeout);  // an idle kept-alive connection just closes
  return false;
}

// Answers at once without a worker; a connection's send buffer has room for so small a reply, so this never
// blocks the loop.
void ConnectionHub::Refuse(const Poco::Net::StreamSocket& socket, const std::string& reply) {
  const int fd = socket.impl()->sockfd();
  if (::send(fd, reply.data(), reply.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0) return;
  ::shutdown(fd, SHUT_WR);
  std::lock_guard lock(mu_);
  if (stopped_) return;
  if (refused_.size() >= kMaxRefused) refused_.pop_front();
  refused_.push_back({socket, Clock::now() + kRefusedLinger});
  cv_.notify_one();
}

// Reads what answered clients still send until they close, so that closing them never resets a reply unread.
void ConnectionHub::DrainRefused(const std::stop_token& stop) {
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
