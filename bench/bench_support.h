#pragma once
// Pieces the benchmarks share: the routes of one segment served over loopback, and the process's resident sizes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/handle/routes.h"
#include "http/middleware/session.h"
#include "http/server.h"
#include "sql/db.h"

namespace bench {

// Counts the body of one HTTP/1.1 reply as its bytes arrive: the head, then a fixed length or chunks.
struct ReplyCounter {
  int status = 0;
  size_t body = 0;

  // False on a malformed reply.
  bool Take(std::string_view in) {
    while (!in.empty()) {
      switch (state_) {
        case State::kHead:
        case State::kSize:
        case State::kChunkEnd:
        case State::kTrailer: {
          const size_t at = in.find('\n');
          line_.append(in.substr(0, at));
          if (at == std::string_view::npos) return true;
          in.remove_prefix(at + 1);
          if (!Line()) return false;
          line_.clear();
          break;
        }
        case State::kData: {
          const size_t take = std::min(left_, in.size());
          body += take;
          left_ -= take;
          in.remove_prefix(take);
          if (left_ == 0) state_ = chunked_ ? State::kChunkEnd : State::kDone;
          break;
        }
        case State::kDone:
          return true;
      }
    }
    return true;
  }
  bool Done() const { return state_ == State::kDone; }

 private:
  enum class State { kHead, kSize, kData, kChunkEnd, kTrailer, kDone };

  bool Line() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (state_ == State::kHead) {
      if (status == 0) return std::sscanf(line_.c_str(), "HTTP/1.1 %d", &status) == 1;
      if (!line_.empty()) return Header();
      state_ = chunked_ ? State::kSize : (left_ > 0 ? State::kData : State::kDone);
      return true;
    }
    if (state_ == State::kChunkEnd) {  // the CRLF after a chunk's data
      state_ = State::kSize;
      return line_.empty();
    }
    if (state_ == State::kTrailer) {
      if (line_.empty()) state_ = State::kDone;
      return true;
    }
    left_ = std::strtoull(line_.c_str(), nullptr, 16);
    state_ = left_ > 0 ? State::kData : State::kTrailer;
    return true;
  }

  bool Header() {
    std::string lower = line_;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.rfind("content-length:", 0) == 0) left_ = std::strtoull(lower.c_str() + 15, nullptr, 10);
    if (lower.rfind("transfer-encoding:", 0) == 0 && lower.find("chunked") != std::string::npos) chunked_ = true;
    return true;
  }

  State state_ = State::kHead;
  std::string line_;
  size_t left_ = 0;
  bool chunked_ = false;
};

// The routes RegisterRoutes gives, behind a stand-in for the access checks that binds the game database.
class RouteService {
 public:
  RouteService(sql::DBPtr db, void (*register_routes)(const http::route::Groups&))
      : engine_(std::make_shared<http::Engine>()), group_(engine_->Group("/v1")) {
    group_.Use([db](http::Context& c) {
      c.Set(http::middleware::kCtxDB, db);
      c.Next();
    });
    http::route::Groups g{group_, group_, group_, group_, group_, group_};
    register_routes(g);
    auto s = http::Server::Listen("0", engine_);
    if (!s) std::abort();
    server_ = std::move(*s);
  }

  // The body's size, or 0 when the reply is not a success. The socket is read in blocks of 1 MiB and the body
  // counted, not kept: a client stream reads 4 KiB at a time, which on a reply of megabytes timed the client.
  size_t Get(const std::string& path) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(server_->Port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    size_t body = 0;
    ReplyCounter counter;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      std::vector<char> block(size_t{1} << 20);
      for (ssize_t n; (n = ::recv(fd, block.data(), block.size(), 0)) > 0;) {
        if (!counter.Take(std::string_view(block.data(), static_cast<size_t>(n)))) break;
      }
      body = counter.Done() ? counter.body : 0;
    }
    ::close(fd);
    return counter.status == 200 ? body : 0;
  }

 private:
  std::shared_ptr<http::Engine> engine_;
  http::RouterGroup group_;
  std::unique_ptr<http::Server> server_;
};

// A size line of /proc/self/status ("VmRSS:", "VmHWM:") in KiB.
inline int64_t StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::stoll(line.substr(std::string(key).size()));
  }
  return 0;
}

// Reads every cell of the statement's current row as the record layer would; the sum keeps the reads.
inline int64_t ReadCells(sqlite3_stmt* st) {
  int64_t sink = 0;
  for (int i = 0; i < sqlite3_column_count(st); ++i) {
    if (sqlite3_column_type(st, i) == SQLITE_TEXT) {
      sink += sqlite3_column_bytes(st, i) + (sqlite3_column_text(st, i) != nullptr);
    } else {
      sink += sqlite3_column_int64(st, i);
    }
  }
  return sink;
}

}  // namespace bench
