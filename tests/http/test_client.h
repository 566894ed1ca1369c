#pragma once
// Real HTTP over loopback: a server on an ephemeral port and a small client for it.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/StreamCopier.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/env.h"
#include "http/server.h"
#include "service/runtime_log.h"

namespace testhttp {

struct Reply {
  int status = 0;
  Poco::Net::HTTPResponse response;
  std::string body;
  std::string Header(const std::string& name) const { return response.get(name, ""); }
  bool HasHeader(const std::string& name) const { return response.has(name); }
};

using Headers = std::vector<std::pair<std::string, std::string>>;

inline Reply Fetch(uint16_t port, const std::string& method, const std::string& target, const Headers& headers = {},
                   const std::string& body = "", const std::string& content_type = "") {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setTimeout(Poco::Timespan(10, 0));
  Poco::Net::HTTPRequest req(method, target, Poco::Net::HTTPMessage::HTTP_1_1);
  for (const auto& [k, v] : headers) req.add(k, v);
  if (!content_type.empty()) req.setContentType(content_type);
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") req.setContentLength(body.size());
  std::ostream& out = session.sendRequest(req);
  out << body;
  Reply r;
  std::istream& in = session.receiveResponse(r.response);
  r.status = r.response.getStatus();
  std::ostringstream ss;
  if (method != "HEAD") Poco::StreamCopier::copyStream(in, ss);
  r.body = ss.str();
  return r;
}

// Sends raw bytes and reads until the server closes the connection or stays quiet for a moment.
inline std::string RawExchange(uint16_t port, const std::string& request, int quiet_ms = 1500) {
  Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", port));
  sock.setReceiveTimeout(Poco::Timespan(0, quiet_ms * 1000));
  sock.sendBytes(request.data(), static_cast<int>(request.size()));
  std::string got;
  char buf[8192];
  try {
    while (true) {
      int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  } catch (const Poco::TimeoutException&) {
  }
  return got;
}

// The runtime log with its ring, writing its file into a temp folder that goes away at exit; once per process.
inline void EnsureRuntimeLog() {
  struct TempLog {
    std::string path;
    TempLog() {
      path = (std::filesystem::temp_directory_path() / ("http_test_" + std::to_string(::getpid()) + ".log")).string();
      if (common::env::Get("VELK_LOG_PATH").empty()) common::env::Set("VELK_LOG_PATH", path);
      service::InitRuntimeLog();
    }
    ~TempLog() {
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  static TempLog log;
}

// An engine served on a free loopback port for the life of the fixture.
class ServerFixture {
 public:
  explicit ServerFixture(std::shared_ptr<http::Engine> engine) {
    auto s = http::Server::Listen("0", std::move(engine));
    if (!s) throw std::runtime_error(s.error().message());
    server_ = std::move(*s);
  }
  uint16_t port() const { return server_->Port(); }

 private:
  std::unique_ptr<http::Server> server_;
};

}  // namespace testhttp
