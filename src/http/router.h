#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/context.h"
#include "http/values.h"

// Our router on top of POCO Net: one route tree per method, named segments, groups with middleware chains.
namespace http {

// The nine methods a route registered with Any answers.
inline const std::vector<std::string>& AnyMethods() {
  static const std::vector<std::string> all = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                               "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  return all;
}

class Engine;

// Routes under one prefix that share a middleware chain.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative_path, HandlersChain middleware = {}) const;
  void Use(Handler h) { middleware_.push_back(std::move(h)); }
  void Handle(std::string_view method, std::string_view relative_path, Handler h) const;
  void GET(std::string_view p, Handler h) const { Handle("GET", p, std::move(h)); }
  void POST(std::string_view p, Handler h) const { Handle("POST", p, std::move(h)); }
  void PUT(std::string_view p, Handler h) const { Handle("PUT", p, std::move(h)); }
  void DELETE(std::string_view p, Handler h) const { Handle("DELETE", p, std::move(h)); }
  void Any(std::string_view p, Handler h) const;
  const std::string& BasePath() const { return base_; }

 private:
  friend class Engine;
  RouterGroup(Engine* engine, std::string base, HandlersChain middleware)
      : engine_(engine), base_(std::move(base)), middleware_(std::move(middleware)) {}
  Engine* engine_;
  std::string base_;
  HandlersChain middleware_;
};

struct RouteInfo {
  std::string method;
  std::string path;
};

// The route trees, the global middleware and the not-found handler. Built once, then read by every request.
class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Global middleware runs for every request, matched or not; add it before creating groups.
  void Use(Handler h);
  void NoRoute(Handler h);
  RouterGroup Group(std::string_view path, HandlersChain middleware = {});
  void AddRoute(std::string_view method, const std::string& path, HandlersChain chain);
  std::vector<RouteInfo> Routes() const;

  // Serves one request; never throws.
  void Serve(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp);

  struct Match {
    const HandlersChain* chain = nullptr;
    std::map<std::string, std::string> params;
    std::string full_path;
  };
  // Looks a path up in one method's tree (tests and the trailing-slash rule use it too).
  std::optional<Match> Find(std::string_view method, std::string_view path) const;

 private:
  struct Node;
  HandlersChain global_;
  Handler no_route_;
  HandlersChain no_route_chain_;
  HandlersChain redirect_chain_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
  std::vector<RouteInfo> routes_;
  void RebuildNoRoute();
};

}  // namespace http
