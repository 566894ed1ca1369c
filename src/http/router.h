#pragma once
#include <any>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

// Our router on top of POCO Net: one route tree per method, named segments, groups with middleware chains.
namespace http {

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// The nine methods a route registered with Any answers.
inline const std::vector<std::string>& AnyMethods() {
  static const std::vector<std::string> all = {"GET",     "POST",   "PUT",     "PATCH", "HEAD",
                                               "OPTIONS", "DELETE", "CONNECT", "TRACE"};
  return all;
}

// Decoded key/value pairs of a query or a url-encoded form; a key keeps all its values in order.
class Values {
 public:
  // Pairs split at "&", "+" is a blank, a pair holding ";" or a bad escape is dropped.
  static Values Parse(std::string_view raw);
  std::optional<std::string> Get(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  // Invalid UTF-8 in a key or value is replaced by U+FFFD, so no route stores or echoes broken text.
  void Add(std::string_view key, std::string_view value);
  bool Empty() const { return map_.empty(); }
  // Every key with its values, keys in sorted order.
  const std::map<std::string, std::vector<std::string>, std::less<>>& Items() const { return map_; }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> map_;
};

// Percent-decoding; "+" turns into a blank only when plus_is_space. Fails on a bad escape.
std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space);

// One request on its way through the chain: the request, its parameters, the values the checks set, the reply.
// The reply is buffered until the chain ends, except when a handler streams.
class Context {
 public:
  static constexpr size_t kMaxFormBody = 10 << 20;  // cap on url-encoded form bodies

  Context(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, std::string path,
          std::string raw_query);
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Request.
  const std::string& Method() const { return method_; }
  const std::string& Path() const { return path_; }  // percent-decoded
  const std::string& RawQuery() const { return raw_query_; }
  const std::string& FullPath() const { return full_path_; }  // matched route pattern, empty when none
  const std::string& ClientIP() const { return client_ip_; }
  std::string Param(std::string_view name) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(""); }
  std::optional<std::string> GetQuery(std::string_view key) const { return query_.Get(key); }
  const Values& QueryValues() const { return query_; }
  // Form fields of a url-encoded body of POST, PUT or PATCH; never the query.
  std::string PostForm(std::string_view key) { return GetPostForm(key).value_or(""); }
  std::optional<std::string> GetPostForm(std::string_view key);
  const Values& FormValues();
  std::string Header(std::string_view name) const;
  std::optional<std::string> Cookie(std::string_view name) const;
  // The whole body, read only when it has a Content-Length or is chunked. A body over max is refused and
  // the connection is closed after the reply.
  common::Result<std::string> ReadBody(size_t max);
  // The body in pieces, for bodies too large to hold: the same rules and cap as ReadBody. A failing sink ends
  // the read, and the connection is closed after the reply since the rest of the body stays unread.
  common::Status ReadBodyStream(size_t max, const std::function<common::Status(std::string_view)>& sink);
  Poco::Net::HTTPServerRequest& Request() { return req_; }

  // Values attached by middleware (user_id, role, db, ...).
  void Set(std::string key, std::any value) { keys_[std::move(key)] = std::move(value); }
  const std::any* Get(std::string_view key) const;
  template <typename T>
  const T* GetAs(std::string_view key) const {
    const std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Chain.
  void Next();
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }

  // Reply. Headers may be set until the reply is sent.
  void SetHeader(const std::string& name, const std::string& value);
  // Adds a header line without replacing one of the same name (Set-Cookie).
  void AddHeader(const std::string& name, const std::string& value);
  void Status(int code) { status_ = code; }
  int StatusCode() const { return status_; }
  bool Written() const { return written_; }
  void Data(int code, std::string_view content_type, std::string body);
  void String(int code, std::string body) { Data(code, "text/plain; charset=utf-8", std::move(body)); }
  void JSON(int code, const nlohmann::ordered_json& value);
  void AbortWithStatus(int code);
  void Redirect(int code, const std::string& location);
  // Sends status and headers now and hands out the body stream (event streams, large downloads); a write
  // to a client that went away leaves the stream failed.
  std::ostream& Stream(int code);
  bool Streaming() const { return stream_ != nullptr; }
  // Asks the server to close the connection after this reply.
  void CloseConnection() { close_ = true; }

  // For the server adapter.
  void SetChain(const HandlersChain* chain, std::map<std::string, std::string> params, std::string full_path);
  void Finish();

 private:
  void PrepareConnection();
  void LingerBeforeClose();
  static constexpr size_t kAbortIndex = static_cast<size_t>(1) << 30;

  Poco::Net::HTTPServerRequest& req_;
  Poco::Net::HTTPServerResponse& resp_;
  std::string method_, path_, raw_query_, full_path_, client_ip_;
  Values query_;
  std::optional<Values> form_;
  std::map<std::string, std::string> params_;
  std::map<std::string, std::any, std::less<>> keys_;
  const HandlersChain* chain_ = nullptr;
  size_t index_ = 0;
  int status_ = 200;
  bool written_ = false;
  bool close_ = false;
  bool body_read_ = false;
  bool oversized_ = false;
  std::string request_body_;
  std::optional<common::Error> body_error_;
  std::string reply_body_;
  std::string content_type_;
  std::ostream* stream_ = nullptr;
};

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
