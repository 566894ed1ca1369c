#pragma once
#include <Poco/Net/TCPServer.h>
#include <Poco/Net/TCPServerConnectionFactory.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "http/router.h"

namespace http {

struct ServerLimits;

// The connections of one server: who may hold a worker, and for how long. A worker is held only while a request
// head arrives within its deadline, a request is served, or a keep-alive connection idles while no other
// connection waits for a worker. Connections beyond the queue get a 503 envelope instead of a silent close.
class ConnectionHub {
 public:
  ConnectionHub(std::shared_ptr<Engine> engine, const ServerLimits& limits);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  Poco::Net::TCPServerConnectionFactory::Ptr Factory();
  Poco::Net::TCPServerConnectionFilter::Ptr Filter();
  // The server whose queue tells whether connections wait for a worker; set once, before it starts.
  void Attach(const Poco::Net::TCPServer* server) { server_ = server; }
  // Ends idle waits at once and cuts the connections that are being served (open event streams).
  void Stop();

  // For the connections.
  const ServerLimits& Limits() const { return *limits_; }
  Engine& Routes() { return *engine_; }
  bool Stopped() const { return stopped_; }
  bool Crowded() const;
  bool Enter(int fd);
  void Leave(int fd);

 private:
  class Factory_;
  class Filter_;
  struct Refused {
    Poco::Net::StreamSocket socket;
    std::chrono::steady_clock::time_point until;
  };
  void Refuse(const Poco::Net::StreamSocket& socket);
  void DrainRefused(std::stop_token stop);

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<ServerLimits> limits_;
  std::atomic<const Poco::Net::TCPServer*> server_{nullptr};
  std::atomic<bool> stopped_{false};
  std::mutex mu_;
  std::unordered_set<int> active_;
  std::deque<Refused> refused_;
  std::condition_variable_any cv_;
  std::jthread drainer_;
};

}  // namespace http
