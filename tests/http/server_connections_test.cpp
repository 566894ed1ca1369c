// The connection model over real loopback sockets: slow and idle clients, crowds of clients, request framing.
#include <Poco/Net/StreamSocket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/strings.h"
#include "fixtures/http_client.h"
#include "http/response.h"
#include "http/server.h"

namespace {

using namespace std::chrono_literals;

constexpr int kWorkers = 4;
constexpr auto kHeadDeadline = 1000ms;
constexpr auto kClientWait = 4s;  // well past the head deadline, well short of the old 60 s receive time-out
const std::string kGet = "GET /favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n";

Poco::Net::StreamSocket Connect(uint16_t port) {
  Poco::Net::StreamSocket sock(Poco::Net::SocketAddress("127.0.0.1", port));
  sock.setReceiveTimeout(Poco::Timespan(std::chrono::duration_cast<std::chrono::microseconds>(kClientWait).count()));
  return sock;
}

void Send(Poco::Net::StreamSocket& sock, const std::string& bytes) {
  sock.sendBytes(bytes.data(), static_cast<int>(bytes.size()));
}

// One reply read off a keep-alive connection: its head and a body of its Content-Length. Empty when the server
// closed or stayed quiet first. Bytes of later replies read with it are kept in *rest for the next call.
std::string ReadReply(Poco::Net::StreamSocket& sock, std::string* rest = nullptr) {
  std::string got = rest ? std::exchange(*rest, "") : "";
  char buf[4096];
  try {
    while (true) {
      const size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos) {
        const size_t at = got.find("Content-Length: ");
        const size_t length = at == std::string::npos || at > end ? 0 : std::stoul(got.substr(at + 16));
        if (got.size() >= end + 4 + length) {
          if (rest) *rest = got.substr(end + 4 + length);
          return got.substr(0, end + 4 + length);
        }
      }
      const int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) return "";
      got.append(buf, static_cast<size_t>(n));
    }
  } catch (const Poco::Exception&) {
    return "";
  }
}

std::string StatusLine(const std::string& reply) { return reply.substr(0, reply.find("\r\n")); }

std::shared_ptr<http::Engine> EngineWithStream() {
  auto engine = http::NewRouter();
  // A long reply: three chunks that together outlast the head deadline.
  engine->Group("/v1").GET("test/stream", [](http::Context& c) {
    std::ostream& out = c.Stream(200);
    for (int i = 0; i < 3; ++i) {
      out << "data: " << i << "\n\n";
      out.flush();
      std::this_thread::sleep_for(kHeadDeadline * 6 / 10);
    }
  });
  engine->Group("/v1").POST("test/echo", [](http::Context& c) {
    auto body = c.ReadBody(1 << 20);
    c.String(body ? 200 : 400, body.value_or(""));
  });
  return engine;
}

http::ServerLimits SmallLimits(int queued) {
  http::ServerLimits limits;
  limits.workers = kWorkers;
  limits.queued = queued;
  limits.head_deadline = kHeadDeadline;
  return limits;
}

// How many of `count` parallel requests from fresh clients got their reply in time.
int ServedInParallel(uint16_t port, int count) {
  std::atomic<int> served{0};
  std::vector<std::jthread> clients;
  clients.reserve(count);
  for (int i = 0; i < count; ++i) {
    clients.emplace_back([&] {
      try {
        auto sock = Connect(port);
        Send(sock, kGet);
        if (StatusLine(ReadReply(sock)) == "HTTP/1.1 200 OK") ++served;
      } catch (const Poco::Exception&) {
      }
    });
  }
  clients.clear();
  return served.load();
}

struct SlowCase {
  std::string name;
  std::string opening;  // sent at once; empty sends nothing
  bool trickle;         // then one more byte of the head every 200 ms
  bool whole_request;   // the opening is a whole request whose reply is read: the connection then idles
};

void PrintTo(const SlowCase& c, std::ostream* os) { *os << c.name; }

class SlowClients : public ::testing::TestWithParam<SlowCase> {};

TEST_P(SlowClients, CannotTakeEveryWorker) {
  const SlowCase& tc = GetParam();
  testhttp::ServerFixture server(EngineWithStream(), SmallLimits(64));
  std::vector<Poco::Net::StreamSocket> slow;
  for (int i = 0; i < kWorkers + 2; ++i) {
    slow.push_back(Connect(server.port()));
    if (!tc.opening.empty()) Send(slow.back(), tc.opening);
    if (tc.whole_request) {
      ASSERT_EQ(StatusLine(ReadReply(slow.back())), "HTTP/1.1 200 OK");
    }
  }
  std::atomic<bool> done{false};
  std::jthread trickler([&] {
    for (int i = 0; tc.trickle && !done && i < 40; ++i) {
      std::this_thread::sleep_for(200ms);
      for (auto& s : slow) {
        try {
          Send(s, "X");
        } catch (const Poco::Exception&) {
        }
      }
    }
  });
  std::this_thread::sleep_for(200ms);  // the slow ones hold the workers now

  constexpr int kOthers = 6;
  EXPECT_EQ(ServedInParallel(server.port(), kOthers), kOthers);
  if (tc.trickle) {
    // A head that misses its deadline is answered, not dropped.
    const std::string reply = ReadReply(slow.front());
    EXPECT_EQ(StatusLine(reply), "HTTP/1.1 408 Request Timeout") << reply;
    EXPECT_NE(reply.find(R"({"code":408,)"), std::string::npos) << reply;
  }
  done = true;
}

INSTANTIATE_TEST_SUITE_P(Connections, SlowClients,
                         ::testing::Values(SlowCase{"Silent", "", false, false},
                                           SlowCase{"Trickling", "GET / HTTP/1.1\r\nX-Slow: ", true, false},
                                           SlowCase{"IdleKeepAlive", kGet, false, true}),
                         [](const auto& info) { return info.param.name; });

// More tricklers than workers, each sending one byte of its head every 2 s, at the server's real limits: fresh
// clients are still answered at once, all the while, since waiting heads hold no worker.
TEST(SlowClients, ManyTricklersLeaveFreshRequestsFast) {
  constexpr int kTricklers = http::kMaxWorkers + 4;
  constexpr int kFresh = 10;
  constexpr auto kTrickleStep = 2s;
  constexpr auto kFreshStep = 300ms;
  constexpr auto kAnsweredWithin = 1s;
  testhttp::ServerFixture server(http::NewRouter());
  std::vector<Poco::Net::StreamSocket> slow;
  for (int i = 0; i < kTricklers; ++i) {
    slow.push_back(Connect(server.port()));
    Send(slow.back(), "GET / HTTP/1.1\r\nX-Slow: ");
  }
  std::atomic<bool> done{false};
  std::jthread trickler([&] {
    while (!done) {
      for (auto& s : slow) {
        try {
          Send(s, "X");
        } catch (const Poco::Exception&) {
        }
      }
      for (auto waited = 0ms; waited < kTrickleStep && !done; waited += 50ms) std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kFresh; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto sock = Connect(server.port());
    Send(sock, kGet);
    EXPECT_EQ(StatusLine(ReadReply(sock)), "HTTP/1.1 200 OK") << "request " << i;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, kAnsweredWithin) << "request " << i << " took "
                                     << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    std::this_thread::sleep_for(kFreshStep);
  }
  done = true;
}

struct KeepAliveCase {
  std::string name;
  std::vector<std::string> pieces;  // sent 100 ms apart on one connection
  int replies;                      // 200 replies expected on it, in order
};

void PrintTo(const KeepAliveCase& c, std::ostream* os) { *os << c.name; }

class KeepAlive : public ::testing::TestWithParam<KeepAliveCase> {};

// Requests that share a connection are served whole, however their bytes are cut.
TEST_P(KeepAlive, ServesEveryRequestOfTheConnection) {
  const KeepAliveCase& tc = GetParam();
  testhttp::ServerFixture server(EngineWithStream(), SmallLimits(64));
  auto sock = Connect(server.port());
  for (const std::string& piece : tc.pieces) {
    Send(sock, piece);
    std::this_thread::sleep_for(100ms);
  }
  std::string rest;
  for (int i = 0; i < tc.replies; ++i) {
    EXPECT_EQ(StatusLine(ReadReply(sock, &rest)), "HTTP/1.1 200 OK") << "reply " << i;
  }
  EXPECT_EQ(rest, "");
}

const std::string kPost = "POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello";

INSTANTIATE_TEST_SUITE_P(
    Connections, KeepAlive,
    ::testing::Values(KeepAliveCase{"Pipelined", {kGet + kGet + kGet}, 3},
                      KeepAliveCase{"HeadInPieces", {"GET /favicon.svg HT", "TP/1.1\r\nHost: x\r", "\n\r\n"}, 1},
                      KeepAliveCase{
                          "NextHeadCutAfterAReply", {kGet + "GET /favicon.svg HTTP/1.1\r\n", "Host: x\r\n\r\n"}, 2},
                      KeepAliveCase{"BodyWithItsHead", {"\r\n" + kPost + kGet}, 2},
                      KeepAliveCase{"OneAfterAnother", {kGet, kGet}, 2}),
    [](const auto& info) { return info.param.name; });

struct ConnectionOptionCase {
  std::string name;
  std::string request;  // a request with its fields, before the blank line
  bool closes;
};

void PrintTo(const ConnectionOptionCase& c, std::ostream* os) { *os << c.name; }

class ConnectionOptions : public ::testing::TestWithParam<ConnectionOptionCase> {};

// Connection is a list of options in any case: "close" anywhere in it, of the request or of the reply, ends the
// connection after the reply, and a request pipelined behind it is never served.
TEST_P(ConnectionOptions, CloseAnywhereEndsTheConnection) {
  const ConnectionOptionCase& tc = GetParam();
  auto engine = EngineWithStream();
  engine->Group("/v1").GET("test/closing", [](http::Context& c) {
    c.SetHeader("Connection", "x, Close");
    c.String(200, "bye");
  });
  testhttp::ServerFixture server(engine, SmallLimits(64));
  const auto got = testhttp::Converse(server.port(), tc.request + "\r\n" + kGet, 500);
  size_t replies = 0;
  for (size_t at = got.replies.find("HTTP/1."); at != std::string::npos; at = got.replies.find("HTTP/1.", at + 1)) {
    ++replies;
  }
  EXPECT_EQ(replies, tc.closes ? 1u : 2u) << got.replies;
  EXPECT_EQ(got.closed, tc.closes) << got.replies;
  EXPECT_NE(got.replies.find(" 200 OK"), std::string::npos) << got.replies;
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ConnectionOptions,
    ::testing::Values(
        ConnectionOptionCase{"CloseFirst", "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nConnection: close, x\r\n", true},
        ConnectionOptionCase{"CloseLastInCapitals", "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nConnection: X, Close\r\n",
                             true},
        ConnectionOptionCase{"CloseOnASecondLine",
                             "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nConnection: x\r\nConnection:  ,close \r\n", true},
        ConnectionOptionCase{"CloseInTheReply", "GET /v1/test/closing HTTP/1.1\r\nHost: x\r\n", true},
        ConnectionOptionCase{"OtherOptions", "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, x\r\n",
                             false},
        ConnectionOptionCase{"CloseAsPartOfAWord", "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nConnection: closed\r\n",
                             false},
        ConnectionOptionCase{"OldVersionKeptAlive", "GET /favicon.svg HTTP/1.0\r\nConnection: x, Keep-Alive\r\n", false},
        ConnectionOptionCase{"OldVersionWithoutKeepAlive", "GET /favicon.svg HTTP/1.0\r\nConnection: x\r\n", true}),
    [](const auto& info) { return info.param.name; });

// A client that waits to be told to send its body gets "100 Continue", then the reply to the body it sent.
TEST(ExpectContinue, ABodyUnderTheCapIsAskedFor) {
  testhttp::ServerFixture server(EngineWithStream(), SmallLimits(64));
  auto sock = Connect(server.port());
  Send(sock, "POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  std::string got;
  char buf[256];
  try {
    while (got.find("\r\n\r\n") == std::string::npos) {
      const int n = sock.receiveBytes(buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  } catch (const Poco::Exception&) {
  }
  EXPECT_EQ(got, "HTTP/1.1 100 Continue\r\n\r\n");
  Send(sock, "hello");
  const std::string reply = ReadReply(sock);
  EXPECT_EQ(StatusLine(reply), "HTTP/1.1 200 OK") << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply;
}

// An HTTP/1.0 client can't be sent an interim reply: its expectation is ignored and its body read as it comes.
TEST(ExpectContinue, AnOldVersionClientGetsOnlyTheReply) {
  testhttp::ServerFixture server(EngineWithStream(), SmallLimits(64));
  auto sock = Connect(server.port());
  Send(sock, "POST /v1/test/echo HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
  const std::string reply = ReadReply(sock);
  EXPECT_EQ(reply.find("100 Continue"), std::string::npos) << reply;
  EXPECT_TRUE(StatusLine(reply).ends_with(" 200 OK")) << reply;
  EXPECT_TRUE(reply.ends_with("\r\n\r\nhello")) << reply;
}

TEST(LongReplies, OutliveTheHeadDeadline) {
  testhttp::ServerFixture server(EngineWithStream(), SmallLimits(64));
  const std::string got = testhttp::RawExchange(
      server.port(), "GET /v1/test/stream HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 3000);
  EXPECT_EQ(StatusLine(got), "HTTP/1.1 200 OK");
  EXPECT_NE(got.find("data: 2\n\n"), std::string::npos) << got;
}

struct CrowdCase {
  int queued;
  bool all_served;  // else some may be turned away with 503
};

class Crowd : public ::testing::TestWithParam<CrowdCase> {};

// Every client of a crowd larger than workers and queue together gets a reply, served or refused in words.
TEST_P(Crowd, EveryKeepAliveClientGetsAReply) {
  constexpr int kClients = 48;
  testhttp::ServerFixture server(http::NewRouter(), SmallLimits(GetParam().queued));
  std::atomic<int> served{0}, refused{0};
  std::latch all_answered(kClients);
  std::vector<std::jthread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      std::string reply;
      try {
        auto sock = Connect(server.port());
        Send(sock, kGet);
        reply = ReadReply(sock);
        all_answered.count_down();
        all_answered.wait();  // keep the connection open, as a browser would
      } catch (const Poco::Exception&) {
        all_answered.count_down();
      }
      if (StatusLine(reply) == "HTTP/1.1 200 OK") ++served;
      if (StatusLine(reply) == "HTTP/1.1 503 Service Unavailable" &&
          reply.ends_with(http::EnvelopeJSON(503, "Service Unavailable", nullptr)))
        ++refused;
    });
  }
  clients.clear();
  EXPECT_EQ(served + refused, kClients) << served << " served, " << refused << " refused";
  if (GetParam().all_served) {
    EXPECT_EQ(served, kClients);
  }
  EXPECT_GT(served, 0);
}

INSTANTIATE_TEST_SUITE_P(Connections, Crowd, ::testing::Values(CrowdCase{4, false}, CrowdCase{128, true}),
                         [](const auto& info) { return "Queue" + std::to_string(info.param.queued); });

struct FramingCase {
  std::string name;
  std::string request;
  std::string status_line;
};

void PrintTo(const FramingCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const CrowdCase& c, std::ostream* os) { *os << "queue " << c.queued; }

class Framing : public ::testing::TestWithParam<FramingCase> {
 protected:
  static void SetUpTestSuite() { server_ = new testhttp::ServerFixture(http::NewRouter()); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static testhttp::ServerFixture* server_;
};
testhttp::ServerFixture* Framing::server_ = nullptr;

TEST_P(Framing, IsCheckedBeforeTheRequestIsServed) {
  const FramingCase& tc = GetParam();
  const std::string got = testhttp::RawExchange(server_->port(), tc.request);
  EXPECT_EQ(StatusLine(got), tc.status_line) << got;
  const int code = std::stoi(tc.status_line.substr(9, 3));
  if (code >= 400) {
    EXPECT_NE(got.find(R"({"code":)" + std::to_string(code) + ","), std::string::npos) << got;
    EXPECT_NE(got.find("Connection: close"), std::string::npos) << got;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Connections, Framing,
    ::testing::Values(
        FramingCase{"TwoDifferentLengths",
                    "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
                    "HTTP/1.1 400 Bad Request"},
        FramingCase{"RepeatedEqualLength",
                    "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\ncontent-length: 0\r\n"
                    "Connection: close\r\n\r\n",
                    "HTTP/1.1 200 OK"},
        FramingCase{"LengthOver64Bits", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n",
                    "HTTP/1.1 400 Bad Request"},
        FramingCase{"EmptyTarget", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        FramingCase{"UnknownVersion", "GET / HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
        FramingCase{"NotAVersion", "GET / FTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
        FramingCase{"OldVersion", "GET /favicon.svg HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
        FramingCase{"CodingBeforeChunked",
                    "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: deflate, chunked\r\n\r\n0\r\n\r\n",
                    "HTTP/1.1 501 Not Implemented"},
        FramingCase{"ChunkedCodingInAnyCase",
                    "GET /favicon.svg HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: ChUnKeD\r\nConnection: close\r\n\r\n"
                    "0\r\n\r\n",
                    "HTTP/1.1 200 OK"}),
    [](const auto& info) { return info.param.name; });

}  // namespace

namespace {

struct ChunkedCase {
  std::string name;
  std::string body;  // after a head that says chunked
  std::string echo;  // the body the handler gets; empty when the request is refused
};

void PrintTo(const ChunkedCase& c, std::ostream* os) { *os << c.name; }

class ChunkedBodies : public ::testing::TestWithParam<ChunkedCase> {};

// A chunked body is read to its exact end: the request after it is served, and a body whose lines do not all end
// in CR LF is refused with the connection closed, so that no byte of it is read as a request.
TEST_P(ChunkedBodies, AreReadStrictly) {
  const ChunkedCase& tc = GetParam();
  testhttp::ServerFixture server(EngineWithStream(), SmallLimits(64));
  auto sock = Connect(server.port());
  Send(sock, "POST /v1/test/echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + tc.body + kGet);
  std::string rest;
  const std::string first = ReadReply(sock, &rest);
  if (tc.echo.empty()) {
    EXPECT_EQ(StatusLine(first), "HTTP/1.1 400 Bad Request") << first;
    EXPECT_NE(common::ToLower(first).find("connection: close"), std::string::npos) << first;
    EXPECT_EQ(ReadReply(sock, &rest), "");  // closed: the GET behind the body is not served
    return;
  }
  EXPECT_EQ(StatusLine(first), "HTTP/1.1 200 OK") << first;
  EXPECT_TRUE(first.ends_with("\r\n\r\n" + tc.echo)) << first;
  EXPECT_EQ(StatusLine(ReadReply(sock, &rest)), "HTTP/1.1 200 OK");
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ChunkedBodies,
    ::testing::Values(
        ChunkedCase{"Plain", "5\r\nhello\r\n0\r\n\r\n", "hello"},
        ChunkedCase{"BareLineFeedAfterSize", "5\nhello\r\n0\r\n\r\n", ""},
        // Bytes of 0x80 and above are bytes like any other, not the connection's end.
        ChunkedCase{"HighBytesInTheTrailer", "5\r\nhello\r\n0\r\nX-T: caf\xC3\xA9 \xFF\r\n\r\n", "hello"},
        ChunkedCase{"HighByteInPlaceOfTheLineEnd", "5\r\nhello\xFF\n0\r\n\r\n", ""}),
    [](const auto& info) { return info.param.name; });

}  // namespace
