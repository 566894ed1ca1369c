#pragma once
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "common/error.h"
#include "http/router.h"

namespace Poco {
class ThreadPool;
}  // namespace Poco

namespace http {

class ConnectionHub;

constexpr const char* kDefaultPort = "9527";
// Open event streams each hold a worker for their whole life; other requests must still find one.
constexpr int kMaxWorkers = 256;
// Accepted connections waiting for a request head or a worker; beyond them a connection is answered 503 at once.
constexpr int kMaxQueued = 4096;

// How many connections are served at once and wait for a worker, and how long a client may take; tests shrink them.
struct ServerLimits {
  int workers = kMaxWorkers;
  int queued = kMaxQueued;
  std::chrono::milliseconds head_deadline{5000};  // from the first byte (or the connection's start) to the blank line
  std::chrono::milliseconds keep_alive{10000};    // idle wait for the next request
};

// A running HTTP server: plain HTTP on all interfaces; a connection holds a worker only while it is served.
class Server {
 public:
  // port "0" picks a free port (tests).
  static common::Result<std::unique_ptr<Server>> Listen(const std::string& port, std::shared_ptr<Engine> engine,
                                                        const ServerLimits& limits = {});
  ~Server();
  uint16_t Port() const { return port_; }
  // Blocks until Stop.
  void Wait();
  void Stop();

 private:
  Server() = default;
  std::shared_ptr<ConnectionHub> hub_;
  std::unique_ptr<Poco::ThreadPool> pool_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The port text of AppConfig, or "9527".
std::string ServerPort();
// Reads the port, logs the browser control URL, builds the engine and serves until the server fails.
common::Status Start();
// The engine with recovery, the failed-request log, CORS, the UI and the /v1 routes.
std::shared_ptr<Engine> NewRouter();
void RegisterRoute(Engine& engine);
// Body of the web-service task of the entry: a failing server ends the process.
void StartHttpService(const std::function<void()>& done = {});

}  // namespace http
