#include "http/server.h"

#include <Poco/Net/ServerSocket.h>
#include <brotli/decode.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "common/env.h"
#include "common/strings.h"
#include "config/config.h"
#include "fixtures/http_client.h"
#include "fixtures/log_capture.h"
#include "http/gzip_reply.h"
#include "http/pipeline.h"
#include "http/static_ui.h"
#include "service/runtime_log.h"
#include "web/assets.h"

namespace {

using testhttp::Fetch;
using testhttp::Gunzip;

std::string AssetText(const std::string& path) {
  for (const auto& a : web::Assets())
    if (path == a.path) return std::string(reinterpret_cast<const char*>(a.data), a.size);
  return "";
}

// The built entry script or stylesheet: "assets/index-<hash>" with the given extension.
std::string EntryAsset(std::string_view ext) {
  for (const auto& a : web::Assets()) {
    std::string_view path = a.path;
    if (path.starts_with("assets/index-") && path.ends_with(ext)) return std::string(path);
  }
  return "";
}

// body Brotli-decoded, expecting at most want_size bytes; empty when it does not decode.
std::string Unbrotli(const std::string& body, size_t want_size) {
  std::string out(want_size + 1, '\0');
  size_t size = out.size();
  const auto* in = reinterpret_cast<const uint8_t*>(body.data());
  if (BrotliDecoderDecompress(body.size(), in, &size, reinterpret_cast<uint8_t*>(out.data())) !=
      BROTLI_DECODER_RESULT_SUCCESS) {
    return "";
  }
  out.resize(size);
  return out;
}

constexpr const char* kNotFoundObject = R"({"message":"404 - Page Not Found"})";

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The runtime log's ring lets the tests read the "[HTTP]" lines.
    testhttp::EnsureRuntimeLog();
    server_ = new testhttp::ServerFixture(http::NewRouter());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static uint16_t port() { return server_->port(); }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* ServerTest::server_ = nullptr;

struct UICase {
  std::string method;
  std::string target;
  int status;
  std::string body;  // "@file" for an asset's content
  std::string content_type;
  std::string location;
};

TEST_F(ServerTest, UIServingRules) {
  const std::vector<UICase> cases = {
      {"GET", "/", 200, "@index.html", "text/html; charset=utf-8", ""},
      {"HEAD", "/", 200, "", "text/html; charset=utf-8", ""},
      {"POST", "/", 200, "@index.html", "text/html; charset=utf-8", ""},
      {"GET", "/favicon.svg", 200, "@favicon.svg", "image/svg+xml", ""},
      {"GET", "/icons.svg", 200, "@icons.svg", "image/svg+xml", ""},
      {"GET", "/" + EntryAsset(".js"), 200, "@" + EntryAsset(".js"), "text/javascript; charset=utf-8", ""},
      {"GET", "/" + EntryAsset(".css"), 200, "@" + EntryAsset(".css"), "text/css; charset=utf-8", ""},
      {"GET", "/assets", 403, "", "", ""},
      {"GET", "/assets/", 403, "", "", ""},
      {"GET", "/index.html", 301, "", "", "./"},
      {"GET", "/favicon.svg/", 301, "", "", "../favicon.svg"},
      {"GET", "/some/page", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/v1", 404, "404 page not found\n", "text/plain; charset=utf-8", ""},
      {"GET", "/v1/no-such-route", 404, kNotFoundObject, "application/json; charset=utf-8", ""},
      {"PATCH", "/v1/logs", 404, kNotFoundObject, "application/json; charset=utf-8", ""},
      {"OPTIONS", "/v1/logs", 404, kNotFoundObject, "application/json; charset=utf-8", ""},  // no Origin
      {"GET", "/m", 404, kNotFoundObject, "application/json; charset=utf-8", ""},
      {"GET", "/m/", 404, kNotFoundObject, "application/json; charset=utf-8", ""},
      {"GET", "/m/anything", 404, kNotFoundObject, "application/json; charset=utf-8", ""},
      {"GET", "/manual", 404, kNotFoundObject, "application/json; charset=utf-8", ""},
      {"GET", "/v1/logs/", 301, "", "", "/v1/logs"},
      {"DELETE", "/v1/logs/", 307, "", "", "/v1/logs"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    auto r = Fetch(port(), tc.method, tc.target);
    EXPECT_EQ(r.status, tc.status);
    std::string want = tc.body.starts_with("@") ? AssetText(tc.body.substr(1)) : tc.body;
    if (tc.method == "HEAD") want.clear();
    EXPECT_EQ(r.body, want);
    if (!tc.content_type.empty()) {
      EXPECT_EQ(r.Header("Content-Type"), tc.content_type);
    }
    EXPECT_EQ(r.Header("Location"), tc.location);
  }
}

struct EncodingCase {
  std::string target;
  std::string accept;  // Accept-Encoding; empty sends none
  std::string coding;  // the Content-Encoding expected; empty for the file as it is
  std::string cache;
};

TEST_F(ServerTest, UIFilesAreCompressedWhenAcceptedAndCachedByName) {
  const std::string kForever = "public, max-age=31536000, immutable";
  const std::string js = EntryAsset(".js");
  ASSERT_FALSE(js.empty());
  const std::vector<EncodingCase> cases = {
      {"/" + js, "gzip, deflate, br, zstd", "br", kForever},
      {"/" + js, "gzip, deflate", "gzip", kForever},
      {"/" + js, "GZIP;q=0.5", "gzip", kForever},
      {"/" + js, "gzip, br;q=0", "gzip", kForever},
      {"/" + js, "", "", kForever},
      {"/" + js, "gzip;q=0, *", "br", kForever},
      {"/" + js, "gzip;q=0, br;q=0, *", "", kForever},
      {"/" + js, "BR, *;q=0.1", "br", kForever},
      {"/" + js, "deflate, gzip;q=bad", "", kForever},
      {"/" + EntryAsset(".css"), "gzip", "gzip", kForever},
      {"/" + EntryAsset(".css"), "br", "br", kForever},
      {"/", "gzip", "gzip", "no-cache"},
      {"/", "br", "br", "no-cache"},
      {"/", "identity", "", "no-cache"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target + " Accept-Encoding: " + tc.accept);
    testhttp::Headers headers;
    if (!tc.accept.empty()) headers.emplace_back("Accept-Encoding", tc.accept);
    auto r = Fetch(port(), "GET", tc.target, headers);
    ASSERT_EQ(r.status, 200);
    const std::string file = tc.target == "/" ? "index.html" : tc.target.substr(1);
    const std::string plain = AssetText(file);
    EXPECT_EQ(r.Header("Cache-Control"), tc.cache);
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.Header("Content-Encoding"), tc.coding);
    if (tc.coding == "gzip") {
      EXPECT_EQ(Gunzip(r.body), plain);
    } else if (tc.coding == "br") {
      EXPECT_EQ(Unbrotli(r.body, plain.size()), plain);
    } else {
      EXPECT_EQ(r.body, plain);
    }
    if (!tc.coding.empty()) {
      EXPECT_LT(r.body.size(), plain.size());
    }
  }
}

TEST_F(ServerTest, EveryUIScriptHasABrotliFormSmallerThanItsGzipForm) {
  size_t scripts = 0;
  for (const auto& a : web::Assets()) {
    const std::string_view path = a.path;
    if (!path.ends_with(".js") || a.size < 1024) continue;
    ++scripts;
    EXPECT_NE(a.brotli, nullptr) << path;
    EXPECT_LT(a.brotli_size, a.gzip_size) << path;
  }
  EXPECT_GT(scripts, 0u);
}

TEST(AcceptsGzipTest, ReadsCodingsAndQualities) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},
      {"gzip", true},
      {" x-gzip ", true},
      {"deflate, br", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0", false},
      {"gzip; q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0, *;q=1", false},
      {"identity;q=1, *;q=0.5", true},
      {"gzip;q=", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(http::AcceptsGzip(header), want) << header;
}

TEST(AcceptsBrotliTest, ReadsCodingsAndQualities) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", false},          {"gzip, deflate", false}, {"gzip, deflate, br, zstd", true}, {" BR ", true},
      {"br;q=0", false},    {"br;q=0.2", true},       {"*", true},                       {"br;q=0, *", false},
      {"x-br", false},      {"brotli", false},
  };
  for (const auto& [header, want] : cases) EXPECT_EQ(http::AcceptsBrotli(header), want) << header;
}

TEST_F(ServerTest, OddRequestTargetsDoNotFail) {
  // An absolute-form target without a path is the root.
  std::string abs =
      testhttp::RawExchange(port(), "GET http://127.0.0.1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(abs.rfind("HTTP/1.1 200", 0), 0u) << abs;
  EXPECT_NE(abs.find("<title>Mirovane</title>"), std::string::npos);
  std::string abs_api = testhttp::RawExchange(
      port(), "GET http://127.0.0.1/v1/nope?a=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(abs_api.find(kNotFoundObject), std::string::npos) << abs_api;
  std::string star = testhttp::RawExchange(port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(star.rfind("HTTP/1.1 404", 0), 0u) << star;
  auto dotdot = Fetch(port(), "GET", "/assets/../favicon.svg");
  EXPECT_EQ(dotdot.status, 200);
  EXPECT_EQ(dotdot.body, AssetText("favicon.svg"));
}

TEST_F(ServerTest, IndexPageHasTitleLanguageAndMountPoint) {
  auto r = Fetch(port(), "GET", "/");
  EXPECT_NE(r.body.find("<title>Mirovane</title>"), std::string::npos);
  EXPECT_NE(r.body.find("lang=\"zh-CN\""), std::string::npos);
  EXPECT_NE(r.body.find("id=\"app\""), std::string::npos);
}

TEST_F(ServerTest, PreflightIsAnsweredByCORS) {
  for (const std::string target : {"/v1/logs", "/v1/no-such-route", "/"}) {
    SCOPED_TRACE(target);
    auto r = Fetch(port(), "OPTIONS", target,
                   {{"Origin", "http://ui.example:5173"}, {"Access-Control-Request-Method", "DELETE"}});
    EXPECT_EQ(r.status, 204);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://ui.example:5173");
    EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
    EXPECT_EQ(r.Header("Access-Control-Allow-Methods"), "GET,POST,PUT,DELETE,OPTIONS");
    EXPECT_EQ(r.Header("Access-Control-Allow-Headers"), "Origin,Content-Type,Authorization,X-Session-ID");
    EXPECT_EQ(r.Header("Access-Control-Max-Age"), "43200");
  }
}

TEST_F(ServerTest, CrossOriginRepliesNameTheOriginAndExposeHeaders) {
  auto r = Fetch(port(), "GET", "/v1/logs", {{"Origin", "http://other.example"}});
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://other.example");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Expose-Headers"), "Content-Length,X-Session-ID,X-User-Role");
  EXPECT_FALSE(r.HasHeader("Access-Control-Allow-Methods"));
  auto ui = Fetch(port(), "GET", "/", {{"Origin", "http://other.example"}});
  EXPECT_EQ(ui.Header("Access-Control-Allow-Origin"), "http://other.example");
  auto same = Fetch(port(), "GET", "/");
  EXPECT_FALSE(same.HasHeader("Access-Control-Allow-Origin"));
}

TEST_F(ServerTest, FailedAPIRequestsAreLoggedWithSecretsMasked) {
  auto r = Fetch(port(), "GET", "/v1/logs?session_id=abc123&flow_id=f1&limit=5");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"code":401,"message":"请先登录","data":null})");
  auto lines = service::GetRuntimeLogs(0, "[HTTP] status=401");
  ASSERT_FALSE(lines.empty());
  const std::string& line = lines.back();
  EXPECT_NE(line.find("[HTTP] status=401 method=GET path=/v1/logs full_path=/v1/logs ip=127.0.0.1 latency="),
            std::string::npos)
      << line;
  EXPECT_TRUE(common::HasSuffix(line, "query=session_id=***&flow_id=***&limit=5")) << line;
  EXPECT_EQ(line.find("abc123"), std::string::npos);

  // A semicolon does not let a session id through.
  Fetch(port(), "GET", "/v1/logs?a=1;session_id=semi-secret-77");
  lines = service::GetRuntimeLogs(0, "[HTTP] status=401");
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(common::HasSuffix(lines.back(), "query=a=1;session_id=***")) << lines.back();
  EXPECT_TRUE(service::GetRuntimeLogs(0, "semi-secret-77").empty());

  // Unmatched requests and preflights are not logged.
  Fetch(port(), "GET", "/v1/unmatched-marker");
  Fetch(port(), "OPTIONS", "/v1/logs?preflight-marker", {{"Origin", "http://x"}});
  EXPECT_TRUE(service::GetRuntimeLogs(0, "unmatched-marker").empty());
  EXPECT_TRUE(service::GetRuntimeLogs(0, "preflight-marker").empty());
}

TEST(MaskQuery, HidesEverySecretWhateverTheSeparator) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a=1&session_id=x&b=2", "a=1&session_id=***&b=2"},
      {"a=1;session_id=x", "a=1;session_id=***"},
      {"session%5Fid=x&flow_id=&my_session_id=3", "session%5Fid=***&flow_id=***&my_session_id=***"},
      {"Session_ID=x;FLOW_ID=y", "Session_ID=***;FLOW_ID=***"},
      {"access_token=t&refresh_token=r;id_token=i", "access_token=***&refresh_token=***;id_token=***"},
      {"mode=cloud&password=s3cret&user=root", "mode=cloud&password=***&user=root"},
      {"db_password=p;x=1", "db_password=***;x=1"},
      {"session_id", "session_id"},
      {"a=1&b=2;c=3&&;", "a=1&b=2;c=3&&;"},
  };
  for (const auto& [raw, want] : cases) EXPECT_EQ(http::MaskQuery(raw), want) << raw;
}

class ConfigGuard {
 public:
  ConfigGuard() : saved_(config::AppConfig()) {}
  ~ConfigGuard() { config::SetAppConfig(saved_); }

 private:
  std::shared_ptr<const config::Config> saved_;
};

TEST(ServerPort, ComesFromAppConfigWithDefault) {
  ConfigGuard guard;
  config::SetAppConfig(nullptr);
  EXPECT_EQ(http::ServerPort(), "9527");
  auto cfg = std::make_shared<config::Config>();
  config::SetAppConfig(cfg);
  EXPECT_EQ(http::ServerPort(), "9527");
  cfg = std::make_shared<config::Config>();
  cfg->Server.Port = "18080";
  config::SetAppConfig(cfg);
  EXPECT_EQ(http::ServerPort(), "18080");
}

TEST(ServerStart, FailsOnBadOrBusyPort) {
  auto bad = http::Server::Listen("abc", std::make_shared<http::Engine>());
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("unknown port"), std::string::npos);

  auto first = http::Server::Listen("0", std::make_shared<http::Engine>());
  ASSERT_TRUE(first) << first.error().message();
  const std::string busy = std::to_string((*first)->Port());
  auto second = http::Server::Listen(busy, std::make_shared<http::Engine>());
  EXPECT_FALSE(second);

  ConfigGuard guard;
  auto cfg = std::make_shared<config::Config>();
  cfg->Server.Port = busy;
  config::SetAppConfig(cfg);
  auto status = http::Start();  // returns at once with the bind error instead of serving
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().message().find(busy), std::string::npos);
}

// A port whose IPv6 side is taken is served on IPv4 alone, and the log says why.
TEST(ServerStart, FallsBackToIPv4AndSaysWhy) {
  Poco::Net::ServerSocket v6_only;
  try {
    v6_only.bind6(Poco::Net::SocketAddress(Poco::Net::IPAddress::wildcard(Poco::Net::IPAddress::IPv6), 0), true, false,
                  true);
    v6_only.listen();
  } catch (const Poco::Exception& e) {
    GTEST_SKIP() << "no IPv6 on this host: " << e.displayText();
  }
  const std::string port = std::to_string(v6_only.address().port());
  fixtures::LogCapture log;
  auto server = http::Server::Listen(port, std::make_shared<http::Engine>());
  ASSERT_TRUE(server) << server.error().message();
  EXPECT_EQ(log.Count("[http] no IPv6 listener on port " + port + " ("), 1u);
  EXPECT_EQ(log.Count("listening on IPv4 alone"), 1u);
  EXPECT_EQ(testhttp::RawExchange((*server)->Port(), "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                .substr(0, 9),
            "HTTP/1.1 ");
}

// Reads one reply from a connection the server keeps open: up to and including its body.
std::string ReadKeptReply(Poco::Net::StreamSocket& sock, const std::string& body) {
  std::string got;
  char buf[4096];
  while (!got.ends_with("\r\n\r\n" + body)) {
    int n = sock.receiveBytes(buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

constexpr auto kStopBound = std::chrono::seconds(5);

// One server life: a client keeps its connection idle after a reply, a burst of short overlapping connections
// leaves spare workers idle behind it, then the server stops.
void StopWithIdleKeepAliveClient() {
  auto engine = std::make_shared<http::Engine>();
  engine->Group("/").GET("ping", [](http::Context& c) { c.String(200, "pong"); });
  auto listened = http::Server::Listen("0", engine);
  ASSERT_TRUE(listened) << listened.error().message();
  std::unique_ptr<http::Server> server = std::move(*listened);
  const uint16_t port = server->Port();

  Poco::Net::StreamSocket idle(Poco::Net::SocketAddress("127.0.0.1", port));
  idle.setReceiveTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(kStopBound).count()));
  const std::string ping = "GET /ping HTTP/1.1\r\nHost: x\r\n\r\n";
  idle.sendBytes(ping.data(), static_cast<int>(ping.size()));
  ASSERT_NE(ReadKeptReply(idle, "pong").find("HTTP/1.1 200"), std::string::npos);

  constexpr int kClients = 32;
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([port] {
      for (int k = 0; k < 4; ++k)
        testhttp::RawExchange(port, "GET /ping HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    });
  }
  for (auto& t : clients) t.join();

  auto stopped = std::async(std::launch::async, [&server] { server.reset(); });
  EXPECT_EQ(stopped.wait_for(kStopBound), std::future_status::ready) << "stop waited for an idle timeout";
  char byte = 0;
  EXPECT_EQ(idle.receiveBytes(&byte, 1), 0) << "the kept-alive connection was left open";
}

// POCO waits 10 s both for a kept-alive client's next request and before a spare worker looks at the stop flag;
// a stop waits for neither. Spare workers come from scheduling races, so a few server lives make one likely.
TEST(ServerStop, IsPromptWithAnIdleKeepAliveClient) {
  for (int life = 0; life < 3; ++life) {
    SCOPED_TRACE("server life " + std::to_string(life));
    StopWithIdleKeepAliveClient();
  }
}

}  // namespace
