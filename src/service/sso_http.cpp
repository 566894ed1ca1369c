#include "service/sso_http.h"

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPSClientSession.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/URI.h>

#include <istream>

#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"

namespace service::ssohttp {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 16384;

Poco::Net::Context::Ptr TLSContext() {
  static Poco::Net::Context::Ptr ctx = [] {
    Poco::Net::initializeSSL();
    Poco::Net::Context::Params params;
    params.verificationMode = Poco::Net::Context::VERIFY_STRICT;
    params.loadDefaultCAs = true;
    params.cipherList = "HIGH:!aNULL:!MD5";
    return Poco::Net::Context::Ptr(new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, params));
  }();
  return ctx;
}

std::string ExceptionText(const Poco::Exception& e) { return e.displayText(); }

// Parses the address into uri and opens a session of its scheme.
common::Result<std::unique_ptr<Poco::Net::HTTPClientSession>> OpenSession(const std::string& url, Poco::URI& uri) {
  try {
    uri = Poco::URI(url);
  } catch (const Poco::Exception& e) {
    return common::Fail(ExceptionText(e));
  }
  const std::string scheme = common::ToLower(uri.getScheme());
  if (uri.getHost().empty()) return common::Fail("invalid sign-on address " + uri.toString());
  if (scheme == "http") return std::make_unique<Poco::Net::HTTPClientSession>(uri.getHost(), uri.getPort());
  if (scheme == "https") {
    return std::unique_ptr<Poco::Net::HTTPClientSession>(
        new Poco::Net::HTTPSClientSession(uri.getHost(), uri.getPort(), TLSContext()));
  }
  return common::Fail("unsupported protocol scheme " + common::Quote(scheme));
}

Poco::Timespan Span(std::chrono::milliseconds d) {
  if (d.count() < 1) d = std::chrono::milliseconds(1);
  return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(d.count()) * 1000);
}

std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

void SendHead(Poco::Net::HTTPClientSession& s, const Request& req, const Poco::URI& uri) {
  Poco::Net::HTTPRequest r(req.method, uri.getPathEtc().empty() ? "/" : uri.getPathEtc(),
                           Poco::Net::HTTPMessage::HTTP_1_1);
  for (const auto& [k, v] : req.headers) r.set(k, v);
  if (!req.content_type.empty()) r.setContentType(req.content_type);
  if (!req.body.empty() || req.method == "POST" || req.method == "PUT")
    r.setContentLength64(static_cast<Poco::Int64>(req.body.size()));
  std::ostream& out = s.sendRequest(r);
  out.write(req.body.data(), static_cast<std::streamsize>(req.body.size()));
  out.flush();
}

}  // namespace

std::string EncodeForm(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    std::string ek, ev;
    Poco::URI::encode(k, "!#$&'()*+,/:;=?@[]", ek);
    Poco::URI::encode(v, "!#$&'()*+,/:;=?@[]", ev);
    out += ek;
    out += '=';
    out += ev;
  }
  return out;
}

common::Result<Reply> Do(const Request& req, std::chrono::milliseconds timeout, size_t cap) {
  const auto deadline = Clock::now() + timeout;
  Poco::URI uri;
  auto session = OpenSession(req.url, uri);
  if (!session) return common::Fail(session.error());
  Poco::Net::HTTPClientSession& s = **session;
  Reply reply;
  std::istream* body = nullptr;
  try {
    s.setTimeout(Span(Left(deadline)), Span(Left(deadline)), Span(Left(deadline)));
    SendHead(s, req, uri);
    Poco::Net::HTTPResponse resp;
    s.socket().setReceiveTimeout(Span(Left(deadline)));
    body = &s.receiveResponse(resp);
    reply.status = resp.getStatus();
    reply.reason = resp.getReason();
  } catch (const Poco::Exception& e) {
    return common::Fail(ExceptionText(e));
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
  try {
    char buf[kChunk];
    while (reply.body.size() < cap) {
      const auto left = Left(deadline);
      if (left.count() <= 0) {
        reply.read_error = "context deadline exceeded (Client.Timeout exceeded while reading body)";
        break;
      }
      s.socket().setReceiveTimeout(Span(left));
      // peek waits for at least one byte; readsome then takes what has arrived, so a trickling body
      // cannot stretch the call past the deadline.
      if (body->peek() == std::char_traits<char>::eof()) {
        if (body->bad()) reply.read_error = "read of the reply body failed or timed out";
        break;
      }
      const std::streamsize n =
          body->readsome(buf, static_cast<std::streamsize>(std::min(sizeof buf, cap - reply.body.size())));
      if (n <= 0) break;
      reply.body.append(buf, static_cast<size_t>(n));
    }
  } catch (const Poco::TimeoutException&) {
    reply.read_error = "context deadline exceeded (Client.Timeout exceeded while reading body)";
  } catch (const Poco::Exception& e) {
    reply.read_error = ExceptionText(e);
  } catch (const std::exception& e) {
    reply.read_error = e.what();
  }
  return reply;
}

void Canceller::Cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (!session_) return;
  try {
    // Shutting the socket down wakes the reader blocked on it; closing is left to the reader's thread.
    session_->socket().shutdown();
  } catch (const Poco::Exception& e) {
    LOGF("[sso] shutting the upstream socket down failed: {}", ExceptionText(e));
  } catch (const std::exception& e) {
    LOGF("[sso] shutting the upstream socket down failed: {}", e.what());
  }
}

bool Canceller::Cancelled() {
  std::lock_guard lock(mu_);
  return cancelled_;
}

void Canceller::Attach(Poco::Net::HTTPClientSession* s) {
  std::lock_guard lock(mu_);
  session_ = s;
}

common::Result<int> Stream(const Request& req, Canceller& cancel, const std::function<bool(int)>& on_head,
                           const std::function<bool(std::string_view)>& on_chunk) {
  Poco::URI uri;
  auto session = OpenSession(req.url, uri);
  if (!session) return common::Fail(session.error());
  Poco::Net::HTTPClientSession& s = **session;
  struct Detach {
    Canceller& c;
    ~Detach() { c.Attach(nullptr); }
  } detach{cancel};
  int status = 0;
  try {
    // Connecting is bounded; the open stream then waits as long as the browser stays.
    s.setTimeout(Span(kSSOTimeout), Span(kSSOTimeout), Poco::Timespan(0));
    if (cancel.Cancelled()) return common::Fail("context canceled");
    SendHead(s, req, uri);
    cancel.Attach(&s);
    if (cancel.Cancelled()) return common::Fail("context canceled");
    s.socket().setReceiveTimeout(Poco::Timespan(0));
    Poco::Net::HTTPResponse resp;
    std::istream& body = s.receiveResponse(resp);
    status = resp.getStatus();
    if (!on_head(status)) return status;
    char buf[kChunk];
    while (true) {
      // One byte at a time would be slow; readsome after a blocking peek hands out what has arrived.
      const int c = body.peek();
      if (c == std::char_traits<char>::eof()) break;
      const std::streamsize n = body.readsome(buf, sizeof buf);
      if (n <= 0) break;
      if (!on_chunk(std::string_view(buf, static_cast<size_t>(n)))) break;
    }
    if (cancel.Cancelled()) return common::Fail("context canceled");
    if (body.bad()) return common::Fail("read of the event stream failed");
  } catch (const Poco::Exception& e) {
    if (cancel.Cancelled()) return common::Fail("context canceled");
    return common::Fail(ExceptionText(e));
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
  return status;
}

}  // namespace service::ssohttp
