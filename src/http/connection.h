#pragma once
#include <Poco/Net/ServerSocket.h>
#include <Poco/Net/StreamSocket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>
#include <vector>

#include "http/router.h"

namespace Poco {
class ThreadPool;
namespace Net {
class TCPServerDispatcher;
}
}  // namespace Poco

namespace http {

struct ServerLimits;
class HeldSocket;

// The connections of one server. One poll loop accepts them and watches every connection that waits for a
// request head (a new one, or a kept-alive one between requests); a worker gets a connection only once its head
// is in, and hands it back after the reply. So clients that send slowly, or not at all, never hold a worker.
// Connections beyond the queue get a 503 envelope, heads that miss their deadline a 408, both without a worker.
class ConnectionHub {
 public:
  ConnectionHub(std::shared_ptr<Engine> engine, const ServerLimits& limits);
  ~ConnectionHub();
  ConnectionHub(const ConnectionHub&) = delete;
  ConnectionHub& operator=(const ConnectionHub&) = delete;

  // Starts the poll loop on the listening socket; the workers come from the pool.
  void Start(const Poco::Net::ServerSocket& listener, Poco::ThreadPool& pool);
  // Ends the poll loop, closes the waiting connections and cuts those being served (open event streams).
  void Stop();

  // For the connections.
  const ServerLimits& Limits() const { return *limits_; }
  Engine& Routes() { return *engine_; }
  bool Stopped() const { return stopped_; }
  bool Enter(int fd);
  void Leave(int fd);
  // A kept-alive connection after its reply: back to the poll loop to wait for its next head.
  void Return(const Poco::Net::StreamSocket& socket);

 private:
  class Factory_;
  struct Waiting {
    Poco::Net::StreamSocket socket;
    HeldSocket* held;
    std::chrono::steady_clock::time_point until;  // the head deadline, or the end of the keep-alive wait
    bool idle;                                    // no byte yet of a later request
  };
  struct Refused {
    Poco::Net::StreamSocket socket;
    std::chrono::steady_clock::time_point until;
  };
  void Loop(const std::stop_token& stop);
  void AcceptAll();
  void TakeReturned();
  void Admit(const Poco::Net::StreamSocket& socket, bool idle);
  // False when the connection left the loop: handed to a worker, refused, or closed.
  bool ReadHead(Waiting& w);
  bool Expire(Waiting& w, std::chrono::steady_clock::time_point now);
  int PollTimeoutMs() const;
  void Wake();
  void Refuse(const Poco::Net::StreamSocket& socket, const std::string& reply);
  void DrainRefused(const std::stop_token& stop);

  std::shared_ptr<Engine> engine_;
  std::unique_ptr<ServerLimits> limits_;
  Poco::Net::ServerSocket listener_;
  Poco::Net::TCPServerDispatcher* dispatcher_ = nullptr;
  int wake_fd_ = -1;
  std::atomic<bool> stopped_{false};
  std::vector<Waiting> waiting_;  // the poll loop's own
  std::mutex mu_;
  std::unordered_set<int> active_;
  std::vector<Poco::Net::StreamSocket> returned_;
  std::deque<Refused> refused_;
  std::condition_variable_any cv_;
  std::jthread drainer_;
  std::jthread loop_;
};

}  // namespace http
