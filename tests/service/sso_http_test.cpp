#include "service/sso_http.h"

#include <Poco/Net/Context.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/SecureServerSocket.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "fixtures/db_backends.h"
#include "fixtures/run_command.h"

namespace {

using namespace std::chrono_literals;
using service::ssohttp::Do;
using service::ssohttp::Request;

// A raw loopback peer: accepts one connection and runs the given script on it.
class RawPeer {
 public:
  explicit RawPeer(std::function<void(Poco::Net::StreamSocket&)> script)
      : server_(Poco::Net::SocketAddress("127.0.0.1", 0)) {
    thread_ = std::thread([this, script] {
      try {
        Poco::Net::StreamSocket s = server_.acceptConnection();
        script(s);
        while (!stop_) std::this_thread::sleep_for(10ms);
      } catch (...) {
      }
    });
  }
  ~RawPeer() {
    stop_ = true;
    server_.close();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(server_.address().port()) + "/x"; }

 private:
  Poco::Net::ServerSocket server_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void ReadHead(Poco::Net::StreamSocket& s) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && s.receiveBytes(&c, 1) == 1) got += c;
}

TEST(SSOHTTPClient, OverallTimeOutCoversTheWholeReply) {
  {
    RawPeer silent([](Poco::Net::StreamSocket& s) { ReadHead(s); });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Do(Request{"GET", silent.URL(), {}, "", ""}, 300ms);
    EXPECT_FALSE(r);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    // Headers at once, then a body that trickles: the read stops at the deadline, not at each byte's.
    RawPeer trickle([](Poco::Net::StreamSocket& s) {
      ReadHead(s);
      const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n";
      s.sendBytes(head.data(), static_cast<int>(head.size()));
      for (int i = 0; i < 100; ++i) {
        s.sendBytes("a", 1);
        std::this_thread::sleep_for(50ms);
      }
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto r = Do(Request{"GET", trickle.URL(), {}, "", ""}, 500ms);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(r->read_error.has_value());
    EXPECT_LT(r->body.size(), 1000u);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

TEST(SSOHTTPClient, ReadsNoMoreThanTheCap) {
  RawPeer big([](Poco::Net::StreamSocket& s) {
    ReadHead(s);
    const std::string body(200000, 'b');
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 200000\r\n\r\n" + body;
    s.sendBytes(reply.data(), static_cast<int>(reply.size()));
  });
  auto r = Do(Request{"GET", big.URL(), {}, "", ""}, 5s, 1000);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body.size(), 1000u);
  EXPECT_FALSE(r->read_error);
}

TEST(SSOHTTPClient, RefusesOtherSchemes) {
  auto r = Do(Request{"GET", "ftp://127.0.0.1/x", {}, "", ""});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("unsupported protocol scheme"), std::string::npos);
}

class Hello : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest&, Poco::Net::HTTPServerResponse& resp) override {
    resp.setContentType("application/json");
    resp.sendBuffer("{}", 2);
  }
};
class HelloFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new Hello;
  }
};

TEST(SSOHTTPClient, HTTPSPeerMustBeTrusted) {
  fixtures::TempDir dir;
  const std::string key = dir.File("key.pem"), cert = dir.File("cert.pem");
  auto made = fixtures::RunCommand(
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      fixtures::ShellQuote(key) + " -out " + fixtures::ShellQuote(cert) + " 2>&1");
  if (made.status != 0) GTEST_SKIP() << "openssl could not make a test certificate: " << made.output;
  Poco::Net::Context::Ptr ctx(
      new Poco::Net::Context(Poco::Net::Context::TLS_SERVER_USE, key, cert, "", Poco::Net::Context::VERIFY_NONE));
  Poco::Net::SecureServerSocket sock(Poco::Net::SocketAddress("127.0.0.1", 0), 64, ctx);
  const uint16_t port = sock.address().port();
  Poco::Net::HTTPServer server(new HelloFactory, sock, new Poco::Net::HTTPServerParams);
  server.start();
  // A self-signed certificate that no system CA vouches for is refused, even on loopback.
  auto r = Do(Request{"GET", "https://127.0.0.1:" + std::to_string(port) + "/x", {}, "", ""}, 5s);
  EXPECT_FALSE(r);
  server.stopAll(true);
}

}  // namespace
