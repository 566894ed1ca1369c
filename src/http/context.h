#pragma once
// The context of one request on its way through a handler chain: request, parameters, middleware values, reply.
#include <any>
#include <cstddef>
#include <functional>
#include <initializer_list>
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
#include "http/values.h"

namespace Poco::Net {
class HTTPServerRequest;
class HTTPServerResponse;
}  // namespace Poco::Net

namespace http {

class Context;
class GzipBodyStream;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

// One request on its way through the chain: the request, its parameters, the values the checks set, the reply.
// The reply is buffered until the chain ends, except when a handler streams.
class Context {
 public:
  static constexpr size_t kMaxFormBody = 10 << 20;  // cap on url-encoded form bodies

  Context(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, std::string path,
          std::string raw_query);
  ~Context();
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
  // Whether the body was refused for being over the cap (its declared length at once, before any of it is read).
  bool BodyTooLarge() const { return oversized_; }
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

  // Reply. Headers may be set until the reply is sent. A JSON or CSV body goes out gzip-compressed when the
  // request takes gzip and the body is not small; a stream of those types always when the request takes it.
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
  // Sends status and headers now and hands out the body stream (event streams, large downloads): chunked, or to an
  // HTTP/1.0 client unframed up to the connection's close. A write to a client that went away leaves it failed.
  std::ostream& Stream(int code);
  bool Streaming() const { return stream_ != nullptr; }
  // One chunk of a Stream body sent in one write, not cut into the stream's small buffers; false, with the
  // connection to be closed, when the client went away.
  bool WriteChunk(int code, std::string_view data);
  // Asks the server to close the connection after this reply.
  void CloseConnection() { close_ = true; }

  // For the server adapter.
  void SetChain(const HandlersChain* chain, std::map<std::string, std::string> params, std::string full_path);
  void Finish();

 private:
  // Writes the parts, in order, straight to the connection's socket; false, with the connection to be closed,
  // on failure.
  bool SendAll(std::initializer_list<std::string_view> parts);
  // One chunk of the body as its own frame; as it is to an HTTP/1.0 client, whose streamed reply is not framed.
  bool SendChunk(std::string_view data);
  bool Http10() const;
  // Whether a reply of this type and size is compressed; sets the headers that say so.
  bool OfferGzip(std::string_view content_type, size_t size);
  void CompressBody();
  bool FailSend();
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
  bool body_left_ = false;       // some of the body stays unread: the connection closes after a linger
  bool malformed_body_ = false;  // the body's chunked framing is broken
  std::string request_body_;
  std::optional<common::Error> body_error_;
  std::string reply_body_;
  std::string content_type_;
  std::ostream* stream_ = nullptr;  // the body stream handed out: raw_, or gzip_ over it
  std::ostream* raw_ = nullptr;     // the response's own chunked stream
  std::unique_ptr<GzipBodyStream> gzip_;
};

}  // namespace http
