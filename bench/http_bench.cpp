// Our server (full global chain, router, envelope, UI fallback) against a bare POCO server answering the
// same bytes, in the same run. Counters: requests per second of each and their ratio. Beside them, a large list
// (whole and streamed) fetched plain and gzip-compressed from our server: time and size of each and their ratios.
#include <Poco/InflatingStream.h>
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
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/text_format.h"
#include "http/list_reply.h"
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

// A POCO server answering the same bytes with none of our chain; port 0 picks a free one.
struct BareServer {
  Poco::ThreadPool pool{"bare", 8, http::kMaxWorkers};
  std::unique_ptr<Poco::Net::HTTPServer> server;
  uint16_t port = 0;

  explicit BareServer(uint16_t want_port) {
    Poco::Net::ServerSocket sock(Poco::Net::SocketAddress("127.0.0.1", want_port));
    port = sock.address().port();
    auto params = new Poco::Net::HTTPServerParams;
    params->setMaxThreads(http::kMaxWorkers);
    params->setKeepAlive(true);
    server = std::make_unique<Poco::Net::HTTPServer>(new BareFactory, pool, sock, params);
    server->start();
  }
  ~BareServer() {
    server->stopAll(true);
    pool.joinAll();
  }
};

constexpr int kListRows = 2000;  // a busy season's member list, about 560 KiB
constexpr int kListFetches = 20;

// Rows shaped like a member list's: names, groups and counts.
const std::vector<nlohmann::ordered_json>& ListRows() {
  static const std::vector<nlohmann::ordered_json> rows = [] {
    std::vector<nlohmann::ordered_json> out;
    for (int i = 0; i < kListRows; ++i) {
      out.push_back({{"id", 100000 + i * 37},
                     {"name", "成员" + std::to_string(i * 7919 % 100000)},
                     {"group", "第" + std::to_string(i % 12) + "组"},
                     {"power", 1'000'000 + i * 7919 % 900'000},
                     {"wu", 20'000 + i * 104729 % 80'000},
                     {"contribute_week", i * 31 % 5000},
                     {"contribute_total", i * 977 % 200000},
                     {"pos", 1'230'045 + i * 13},
                     {"join_time", 1'700'000'000 + i * 3600},
                     {"last_seen", 1'760'000'000 + i * 60},
                     {"level", i % 25},
                     {"city", "城" + std::to_string(i % 300)},
                     {"note", i % 5 ? "" : "副盟主指定"},
                     {"online", i % 3 == 0}});
    }
    return out;
  }();
  return rows;
}

// Our full engine plus one small JSON route and the large list, whole and streamed.
common::Result<std::unique_ptr<http::Server>> StartOurs(const std::string& port) {
  auto engine = http::NewRouter();
  auto v1 = engine->Group("/v1");
  v1.GET("bench/ping", [](http::Context& c) {
    http::Response{200, "", nlohmann::ordered_json{{"pong", true}}}.Success(c);
  });
  v1.GET("bench/list", [](http::Context& c) {
    http::Response{200, "", nlohmann::ordered_json{{"list", ListRows()}, {"total", kListRows}}}.Success(c);
  });
  v1.GET("bench/list-stream", [](http::Context& c) {
    http::ListReply reply(c, nlohmann::ordered_json{{"list", nullptr}, {"total", kListRows}});
    for (const auto& row : ListRows()) reply.Add(row);
    reply.Finish();
  });
  return http::Server::Listen(port, engine);
}

struct Servers {
  BareServer bare{0};
  uint16_t bare_port = bare.port;
  std::unique_ptr<http::Server> ours = std::move(*StartOurs("0"));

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

struct Fetched {
  std::string body;
  bool gzip = false;
  double seconds = 0;
};

// kListFetches requests on one keep-alive connection; the body of the last and the time of all.
Fetched FetchList(uint16_t port, const std::string& target, const std::string& accept) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  session.setKeepAlive(true);
  Fetched f;
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kListFetches; ++i) {
    Poco::Net::HTTPRequest req("GET", target, Poco::Net::HTTPMessage::HTTP_1_1);
    req.setKeepAlive(true);
    if (!accept.empty()) req.set("Accept-Encoding", accept);
    session.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    std::ostringstream body;
    Poco::StreamCopier::copyStream(in, body);
    f.body = body.str();
    f.gzip = resp.get("Content-Encoding", "") == "gzip";
  }
  f.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return f;
}

std::string Inflate(const std::string& body) {
  std::istringstream in(body);
  Poco::InflatingInputStream inflate(in, Poco::InflatingStreamBuf::STREAM_GZIP);
  std::ostringstream out;
  out << inflate.rdbuf();
  return out.str();
}

// The large list fetched plain and gzip-compressed, in turns; the client's inflating counted apart.
void BM_LargeListGzipVsPlain(benchmark::State& state) {
  Servers& s = Servers::Get();
  const std::string target = state.range(0) ? "/v1/bench/list-stream" : "/v1/bench/list";
  ListRows();  // built once, outside the timed fetches
  double plain_time = 0, gzip_time = 0, inflate_time = 0;
  size_t plain_bytes = 0, gzip_bytes = 0;
  for (auto _ : state) {
    const Fetched plain = FetchList(s.ours->Port(), target, "");
    const Fetched gz = FetchList(s.ours->Port(), target, "gzip, deflate, br");
    const auto start = std::chrono::steady_clock::now();
    const std::string inside = Inflate(gz.body);
    inflate_time += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (plain.gzip || !gz.gzip || inside != plain.body) {
      state.SkipWithError("the compressed reply is not the plain one");
      return;
    }
    plain_time += plain.seconds;
    gzip_time += gz.seconds;
    plain_bytes = plain.body.size();
    gzip_bytes = gz.body.size();
  }
  const double fetches = static_cast<double>(state.iterations()) * kListFetches;
  state.counters["plain_ms"] = plain_time * 1e3 / fetches;
  state.counters["gzip_ms"] = gzip_time * 1e3 / fetches;
  state.counters["inflate_ms"] = inflate_time * 1e3 / static_cast<double>(state.iterations());
  state.counters["time_ratio"] = gzip_time / plain_time;
  state.counters["plain_KiB"] = static_cast<double>(plain_bytes) / 1024;
  state.counters["gzip_KiB"] = static_cast<double>(gzip_bytes) / 1024;
  state.counters["size_ratio"] = static_cast<double>(gzip_bytes) / static_cast<double>(plain_bytes);
}

BENCHMARK(BM_LargeListGzipVsPlain)
    ->ArgName("streamed")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Serve mode for an outside load generator (bench/wrk_compare.sh): REZO_BENCH_SERVE is "ours" or "bare",
// REZO_BENCH_PORT the port (unset or 0 picks a free one). Prints "<mode> <port>" once listening, then serves
// until SIGINT or SIGTERM.
int Serve(const std::string& mode) {
  const std::string port_text = common::env::GetOr("REZO_BENCH_PORT", "0");
  uint64_t port = 0;
  if (!http::ParseUint(port_text, port) || port > std::numeric_limits<uint16_t>::max()) {
    std::fprintf(stderr, "REZO_BENCH_PORT %s is not a port\n", common::Quote(port_text).c_str());
    return 2;
  }
  if (mode != "ours" && mode != "bare") {
    std::fprintf(stderr, "REZO_BENCH_SERVE %s is neither \"ours\" nor \"bare\"\n", common::Quote(mode).c_str());
    return 2;
  }
  // Blocked before any server thread exists, so only sigwait below sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::unique_ptr<BareServer> bare;
  std::unique_ptr<http::Server> ours;
  uint16_t bound = 0;
  try {
    if (mode == "bare") {
      bare = std::make_unique<BareServer>(static_cast<uint16_t>(port));
      bound = bare->port;
    } else {
      auto started = StartOurs(std::to_string(port));
      if (!started) {
        std::fprintf(stderr, "%s\n", started.error().message().c_str());
        return 1;
      }
      ours = std::move(*started);
      bound = ours->Port();
    }
  } catch (const Poco::Exception& e) {
    std::fprintf(stderr, "listen 127.0.0.1:%s: %s\n", port_text.c_str(), e.displayText().c_str());
    return 1;
  }
  std::printf("%s %u\n", mode.c_str(), static_cast<unsigned>(bound));
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop_signals, &sig);
  if (ours) ours->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string mode = common::env::Get("REZO_BENCH_SERVE"); !mode.empty()) return Serve(mode);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
