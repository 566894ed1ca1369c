// The started service is the one the tests talk to, even when another program took its port before it bound it.
#include <gtest/gtest.h>

#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <string>
#include <thread>

#include "fixtures/http_client.h"
#include "fixtures/service_process.h"

namespace {

// A listener on a loopback port that answers every request with a 404 of its own, as another program would.
// reuse_port: it lets others bind the port too, as a second server of the same kind would.
class Squatter {
 public:
  explicit Squatter(bool reuse_port) : sock_(Bound(reuse_port)), thread_([this] { Serve(); }) {}
  ~Squatter() {
    stop_ = true;
    try {
      Poco::Net::StreamSocket wake(sock_.address());
    } catch (const Poco::Exception&) {
      // Already gone.
    }
    thread_.join();
  }
  uint16_t port() const { return sock_.address().port(); }

 private:
  static Poco::Net::ServerSocket Bound(bool reuse_port) {
    Poco::Net::ServerSocket sock;
    sock.bind(Poco::Net::SocketAddress("127.0.0.1", 0), reuse_port, reuse_port);
    sock.listen();
    return sock;
  }
  void Serve() {
    while (!stop_) {
      try {
        Poco::Net::StreamSocket peer = sock_.acceptConnection();
        char buf[4096];
        peer.receiveBytes(buf, sizeof buf);
        const std::string reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 18\r\nConnection: close\r\n\r\n404 page not found";
        peer.sendBytes(reply.data(), static_cast<int>(reply.size()));
      } catch (const Poco::Exception&) {
        // One peer's trouble; the next is served.
      }
    }
  }
  Poco::Net::ServerSocket sock_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The service must not share a port another listener holds, whether or not that one lets others bind it.
TEST(ServiceFixture, APortTakenBeforeTheServiceBindsItMovesTheServiceToAnother) {
  testhttp::EnsureRuntimeLog();
  testsso::StandIn standin;
  for (bool reuse_port : {false, true}) {
    SCOPED_TRACE(reuse_port ? "a squatter that lets others bind the port" : "a plain squatter");
    fixtures::TempDir dir;
    Squatter squatter(reuse_port);
    fixtures::Service svc(dir, standin, squatter.port());
    ASSERT_TRUE(svc.Ready()) << svc.proc().Output();
    EXPECT_NE(svc.port(), squatter.port());
    EXPECT_FALSE(svc.SignIn().empty()) << svc.proc().Output();
  }
}

}  // namespace
