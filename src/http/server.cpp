#include "http/server.h"

#include <Poco/Exception.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/ThreadPool.h>
#include <Poco/Timespan.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>

#include "common/log.h"
#include "config/config.h"
#include "http/connection.h"
#include "http/pipeline.h"
#include "http/response.h"
#include "http/route/route.h"
#include "http/static_ui.h"

namespace http {
namespace {

constexpr int kMinWorkers = 8;
constexpr int kIdleSeconds = 60;
constexpr int kBacklog = 4096;
constexpr uint64_t kMaxPort = 65535;

// Both address families when the host has IPv6, else IPv4 alone.
Poco::Net::ServerSocket BindAll(uint16_t port) {
  try {
    Poco::Net::ServerSocket sock;
    sock.bind6(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6), port), true, false,
               false);
    sock.listen(kBacklog);
    return sock;
  } catch (const Poco::Exception& e) {
    LOGF("[http] no IPv6 listener on port {} ({}); listening on IPv4 alone", port, e.displayText());
  }
  // No SO_REUSEPORT (Poco's two-argument bind sets it): a second listener on the port must fail, not share it.
  Poco::Net::ServerSocket sock;
  sock.bind(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv4), port), true, false);
  sock.listen(kBacklog);
  return sock;
}

}  // namespace

common::Result<std::unique_ptr<Server>> Server::Listen(const std::string& port, std::shared_ptr<Engine> engine,
                                                       const ServerLimits& limits) {
  uint64_t number = 0;
  if (!ParseUint(port, number) || number > kMaxPort) {
    return common::Fail(fmt::format("listen tcp :{}: unknown port", port));
  }
  std::unique_ptr<Server> s(new Server());
  try {
    Poco::Net::ServerSocket sock = BindAll(static_cast<uint16_t>(number));
    s->port_ = sock.address().port();
    s->hub_ = std::make_shared<ConnectionHub>(std::move(engine), limits);
    s->pool_ =
        std::make_unique<Poco::ThreadPool>("http", std::min(kMinWorkers, limits.workers), limits.workers, kIdleSeconds);
    s->hub_->Start(sock, *s->pool_);
  } catch (const Poco::Exception& e) {
    return common::Fail(fmt::format("listen tcp :{}: {}", port, e.displayText()));
  } catch (const std::exception& e) {
    return common::Fail(fmt::format("listen tcp :{}: {}", port, e.what()));
  }
  return s;
}

Server::~Server() { Stop(); }

void Server::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return stopped_; });
}

void Server::Stop() {
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
  }
  cv_.notify_all();
  try {
    if (hub_) hub_->Stop();
    if (pool_) pool_->joinAll();
  } catch (const Poco::Exception& e) {
    LOGF("[http] stopping the server: {}", e.displayText());
  } catch (const std::exception& e) {
    LOGF("[http] stopping the server: {}", e.what());
  } catch (...) {
    LOGF("[http] stopping the server: not a standard exception");
  }
}

std::string ServerPort() {
  auto cfg = config::AppConfig();
  if (!cfg || cfg->Server.Port.empty()) return kDefaultPort;
  return cfg->Server.Port;
}

std::shared_ptr<Engine> NewRouter() {
  auto engine = std::make_shared<Engine>();
  engine->Use(Recovery);
  engine->Use(RequestErrorLogger);
  engine->Use(CORS);
  RegisterRoute(*engine);
  return engine;
}

void RegisterRoute(Engine& engine) {
  staticRoute(engine);
  RouterGroup v1 = engine.Group("/v1");
  route::Register(v1);
}

common::Status Start() {
  const std::string port = ServerPort();
  LOGF("http://127.0.0.1:{} browser control URL", port);
  auto server = Server::Listen(port, NewRouter());
  if (!server) return common::Fail(server.error());
  (*server)->Wait();
  return common::Ok();
}

void StartHttpService(const std::function<void()>& done) {
  LOGF("HTTP service starting");
  auto status = Start();
  if (!status) {
    LOGF("HTTP service failed: {}", status.error().message());
    common::Logger().flush();
    std::_Exit(1);
  }
  if (done) done();
}

}  // namespace http
