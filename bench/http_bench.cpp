// Our server (full global chain, router, envelope, UI fallback) against a bare POCO server answering the
// same bytes, in the same run. Counters: requests per second of each and their ratio.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPRequestHandler.h>
#include <Poco/Net/HTTPRequestHandlerFactory.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/HTTPServer.h>
#include <Poco/Net/HTTPServerParams.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/ServerSocket.h>
#include <Poco/StreamCopier.h>
#include <Poco/ThreadPool.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>
#include <vector>

#include "http/response.h"
#include "http/server.h"
#include "web/assets.h"

namespace {

constexpr int kRequestsPerBlock = 200;

std::string IndexHTML() {
  for (const auto& a : web::Assets())
    if (std::string_view(a.path) == "index.html") return std::string(reinterpret_cast<const char*>(a.data), a.size);
  return "";
}

const std::string& PingBody() {
  static const std::string body = http::EnvelopeJSON(200, "ok", nlohmann::ordered_json{{"pong", true}});
  return body;
}

class BareHandler : public Poco::Net::HTTPRequestHandler {
 public:
  void handleRequest(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) override {
    static const std::string index = IndexHTML();
    const bool ping = req.getURI() == "/v1/bench/ping";
    const std::string& body = ping ? PingBody() : index;
    resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_OK);
    resp.setContentType(ping ? "application/json; charset=utf-8" : "text/html; charset=utf-8");
    resp.sendBuffer(body.data(), body.size());
  }
};

class BareFactory : public Poco::Net::HTTPRequestHandlerFactory {
 public:
  Poco::Net::HTTPRequestHandler* createRequestHandler(const Poco::Net::HTTPServerRequest&) override {
    return new BareHandler;
  }
};

struct Servers {
  Poco::ThreadPool pool{"bare", 8, http::kMaxWorkers};
  std::unique_ptr<Poco::Net::HTTPServer> bare;
  uint16_t bare_port = 0;
  std::unique_ptr<http::Server> ours;

  Servers() {
    Poco::Net::ServerSocket sock(Poco::Net::SocketAddress("127.0.0.1", 0));
    bare_port = sock.address().port();
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(http::kMaxWorkers);
    params->setKeepAlive(true);
    bare = std::make_unique<Poco::Net::HTTPServer>(new BareFactory, pool, sock, params);
    bare->start();

    auto engine = http::NewRouter();
    engine->Group("/v1").GET("bench/ping", [](http::Context& c) {
      http::Response{200, "", nlohmann::ordered_json{{"pong", true}}}.Success(c);
    });
    ours = std::move(*http::Server::Listen("0", engine));
  }
  ~Servers() {
    bare->stopAll(true);
    pool.joinAll();
  }
  static Servers& Get() {
    static Servers s;
    return s;
  }
};

// Wall time of `clients` keep-alive clients each sending kRequestsPerBlock requests.
double Block(uint16_t port, const std::string& target, int clients, const std::string& want) {
  std::atomic<bool> ok{true};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      Poco::Net::HTTPClientSession session("127.0.0.1", port);
      session.setKeepAlive(true);
      for (int i = 0; i < kRequestsPerBlock; ++i) {
        Poco::Net::HTTPRequest req("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
        req.setKeepAlive(true);
        session.sendRequest(req);
        Poco::Net::HTTPResponse resp;
        std::istream& in = session.receiveResponse(resp);
        std::ostringstream body;
        Poco::StreamCopier::copyStream(in, body);
        if (resp.getStatus() != 200 || body.str() != want) ok = false;
      }
    });
  }
  for (auto& th : threads) th.join();
  if (!ok) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void Compare(benchmark::State& state, const std::string& target, const std::string& want) {
  Servers& s = Servers::Get();
  const int clients = static_cast<int>(state.range(0));
  double bare_time = 0, ours_time = 0;
  for (auto _ : state) {
    const double b = Block(s.bare_port, target, clients, want);
    const double o = Block(s.ours->Port(), target, clients, want);
    if (b < 0 || o < 0) {
      state.SkipWithError("unexpected reply");
      return;
    }
    bare_time += b;
    ours_time += o;
  }
  const double requests = static_cast<double>(state.iterations()) * clients * kRequestsPerBlock;
  state.counters["bare_rps"] = requests / bare_time;
  state.counters["ours_rps"] = requests / ours_time;
  state.counters["ratio"] = bare_time / ours_time;
}

void BM_JsonRouteVsBare(benchmark::State& state) { Compare(state, "/v1/bench/ping", PingBody()); }
void BM_IndexFallbackVsBare(benchmark::State& state) { Compare(state, "/", IndexHTML()); }

BENCHMARK(BM_JsonRouteVsBare)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IndexFallbackVsBare)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
