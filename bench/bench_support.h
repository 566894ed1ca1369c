#pragma once
// Pieces the benchmarks share: the routes of one segment served over loopback, and the process's resident sizes.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http/handle/routes.h"
#include "http/middleware/session.h"
#include "http/server.h"
#include "sql/db.h"

namespace bench {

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

  // The body's size, or 0 when the reply is not a success.
  size_t Get(const std::string& path) {
    Poco::Net::HTTPClientSession session("127.0.0.1", server_->Port());
    session.setTimeout(Poco::Timespan(600, 0));
    Poco::Net::HTTPRequest req("GET", path, Poco::Net::HTTPMessage::HTTP_1_1);
    session.sendRequest(req);
    Poco::Net::HTTPResponse resp;
    std::istream& in = session.receiveResponse(resp);
    // Read and counted, not kept: copying a large body into a growing string would be timed with the server.
    std::vector<char> block(size_t{1} << 20);
    size_t size = 0;
    while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
      size += static_cast<size_t>(in.gcount());
    }
    return resp.getStatus() == 200 ? size : 0;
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
