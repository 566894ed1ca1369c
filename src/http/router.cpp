#include "http/router.h"

#include <Poco/Exception.h>
#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerRequestImpl.h>
#include <Poco/Net/HTTPServerResponse.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NameValueCollection.h>
#include <Poco/Net/StreamSocket.h>

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "common/json.h"
#include "common/strings.h"
#include "common/utf8.h"

namespace http {
namespace {

constexpr size_t kDrainMax = 1 << 20;  // unread bodies up to this size are skipped to keep the connection
constexpr auto kLinger = std::chrono::milliseconds(500);
constexpr long kLingerStepMicros = 100000;

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Bytes a path keeps as they are: letters, digits and - _ . ~ $ & + , / : ; = @.
bool KeepInPath(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '$':
    case '&':
    case '+':
    case ',':
    case '/':
    case ':':
    case ';':
    case '=':
    case '@':
      return true;
    default:
      return false;
  }
}

std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : p) {
    if (KeepInPath(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string ClientAddress(const Poco::Net::HTTPServerRequest& req) {
  try {
    Poco::Net::IPAddress host = req.clientAddress().host();
    if (host.family() == Poco::Net::IPAddress::IPv6 && host.isIPv4Mapped()) {
      const auto* bytes = static_cast<const unsigned char*>(host.addr());
      return Poco::Net::IPAddress(bytes + 12, 4).toString();
    }
    return host.toString();
  } catch (...) {
    return "";
  }
}

// Splits the request target into raw path and raw query; absolute-form targets keep only their path.
void SplitTarget(const std::string& uri, std::string* raw_path, std::string* raw_query) {
  std::string_view rest = uri;
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  size_t q = rest.find('?');
  std::string_view target = rest.substr(0, q);
  *raw_query = q == std::string_view::npos ? "" : std::string(rest.substr(q + 1));
  if (!target.empty() && target.front() != '/' && target != "*") {
    size_t scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      size_t slash = target.find('/', scheme + 3);
      target = slash == std::string_view::npos ? std::string_view() : target.substr(slash);
    }
  }
  *raw_path = std::string(target);
}

// Any status 100..599 without casting out-of-range numbers into POCO's enum.
void SetStatus(Poco::Net::HTTPServerResponse& resp, int code) {
  constexpr int kLastNamed = Poco::Net::HTTPResponse::HTTP_NETWORK_AUTHENTICATION_REQUIRED;
  resp.setStatus(std::to_string(code));
  resp.setReason(code >= 100 && code <= kLastNamed ? Poco::Net::HTTPResponse::getReasonForStatus(
                                                         static_cast<Poco::Net::HTTPResponse::HTTPStatus>(code))
                                                   : Poco::Net::HTTPResponse::HTTP_REASON_UNKNOWN);
}

}  // namespace

std::optional<std::string> PercentDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

Values Values::Parse(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = PercentDecode(pair.substr(0, eq), true);
    if (!key) continue;
    auto value = PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    v.Add(*key, *value);
  }
  return v;
}

void Values::Add(std::string_view key, std::string_view value) {
  map_[common::RepairUTF8(key)].push_back(common::RepairUTF8(value));
}

std::optional<std::string> Values::Get(std::string_view key) const {
  auto it = map_.find(key);
  if (it == map_.end() || it->second.empty()) return std::nullopt;
  return it->second.front();
}

const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = map_.find(key);
  return it == map_.end() ? nullptr : &it->second;
}

// ---- Context ----

Context::Context(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp, std::string path,
                 std::string raw_query)
    : req_(req),
      resp_(resp),
      method_(req.getMethod()),
      path_(std::move(path)),
      raw_query_(std::move(raw_query)),
      client_ip_(ClientAddress(req)),
      query_(Values::Parse(raw_query_)) {}

std::string Context::Param(std::string_view name) const {
  auto it = params_.find(std::string(name));
  return it == params_.end() ? "" : it->second;
}

std::string Context::Header(std::string_view name) const { return req_.get(std::string(name), ""); }

std::optional<std::string> Context::Cookie(std::string_view name) const {
  if (!req_.has("Cookie")) return std::nullopt;
  Poco::Net::NameValueCollection cookies;
  req_.getCookies(cookies);
  auto it = cookies.find(std::string(name));
  if (it == cookies.end()) return std::nullopt;
  return it->second;
}

common::Result<std::string> Context::ReadBody(size_t max) {
  if (body_read_) {
    if (body_error_) return common::Fail(*body_error_);
    return request_body_;
  }
  body_read_ = true;
  auto refuse = [this](std::string message, bool oversized) -> common::Result<std::string> {
    close_ = true;
    oversized_ = oversized;
    body_error_ = common::Error(std::move(message));
    return common::Fail(*body_error_);
  };
  const bool chunked = req_.getChunkedTransferEncoding();
  if (!chunked && !req_.hasContentLength()) return std::string();
  if (!chunked && req_.getContentLength64() > static_cast<Poco::Int64>(max)) {
    return refuse("request body too large", true);
  }
  std::string data;
  try {
    std::istream& in = req_.stream();
    char buf[16384];
    while (in) {
      in.read(buf, sizeof buf);
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      if (data.size() + static_cast<size_t>(n) > max) return refuse("request body too large", true);
      data.append(buf, static_cast<size_t>(n));
    }
  } catch (const std::exception& e) {
    return refuse(std::string("read request body: ") + e.what(), false);
  }
  request_body_ = std::move(data);
  return request_body_;
}

common::Status Context::ReadBodyStream(size_t max, const std::function<common::Status(std::string_view)>& sink) {
  if (body_read_) {
    if (body_error_) return common::Fail(*body_error_);
    if (request_body_.empty()) return common::Ok();
    return sink(request_body_);
  }
  body_read_ = true;
  auto refuse = [this](std::string message, bool oversized) -> common::Status {
    close_ = true;
    oversized_ = oversized;
    body_error_ = common::Error(std::move(message));
    return common::Fail(*body_error_);
  };
  const bool chunked = req_.getChunkedTransferEncoding();
  if (!chunked && !req_.hasContentLength()) return common::Ok();
  if (!chunked && req_.getContentLength64() > static_cast<Poco::Int64>(max)) {
    return refuse("request body too large", true);
  }
  size_t total = 0;
  try {
    std::istream& in = req_.stream();
    std::vector<char> buf(64 << 10);
    while (in) {
      in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
      std::streamsize n = in.gcount();
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (total > max) return refuse("request body too large", true);
      if (auto st = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
        close_ = true;
        body_error_ = st.error();
        return st;
      }
    }
  } catch (const std::exception& e) {
    return refuse(std::string("read request body: ") + e.what(), false);
  }
  return common::Ok();
}

const Values& Context::FormValues() {
  if (form_) return *form_;
  form_.emplace();
  if (method_ != "POST" && method_ != "PUT" && method_ != "PATCH") return *form_;
  const std::string header = Header("Content-Type");
  const std::string type = common::ToLower(common::TrimSpace(std::string_view(header).substr(0, header.find(';'))));
  if (type != "application/x-www-form-urlencoded") return *form_;
  auto body = ReadBody(kMaxFormBody);
  if (body) *form_ = Values::Parse(*body);
  return *form_;
}

std::optional<std::string> Context::GetPostForm(std::string_view key) { return FormValues().Get(key); }

const std::any* Context::Get(std::string_view key) const {
  auto it = keys_.find(key);
  return it == keys_.end() ? nullptr : &it->second;
}

void Context::Next() {
  while (chain_ && index_ < chain_->size()) {
    size_t i = index_++;
    (*chain_)[i](*this);
  }
}

void Context::SetHeader(const std::string& name, const std::string& value) {
  if (stream_ || resp_.sent()) return;
  resp_.set(name, value);
}

void Context::AddHeader(const std::string& name, const std::string& value) {
  if (stream_ || resp_.sent()) return;
  resp_.add(name, value);
}

void Context::Data(int code, std::string_view content_type, std::string body) {
  if (stream_) return;
  if (!written_) {
    status_ = code;
    content_type_ = std::string(content_type);
    written_ = true;
  }
  reply_body_ += body;
}

void Context::JSON(int code, const nlohmann::ordered_json& value) {
  Data(code, "application/json; charset=utf-8", common::EncodeJSON(value));
}

void Context::AbortWithStatus(int code) {
  if (!written_) {
    status_ = code;
    written_ = true;
  }
  Abort();
}

void Context::Redirect(int code, const std::string& location) {
  SetHeader("Location", location);
  if (!written_) {
    status_ = code;
    written_ = true;
  }
}

void Context::PrepareConnection() {
  if (!body_read_ && (req_.getChunkedTransferEncoding() || req_.hasContentLength())) {
    // The next request on this connection starts after the body: skip a small one, else close.
    if (!req_.getChunkedTransferEncoding() && req_.getContentLength64() > static_cast<Poco::Int64>(kDrainMax)) {
      close_ = true;
    } else if (!ReadBody(kDrainMax)) {
      close_ = true;
    }
  }
  if (close_) resp_.setKeepAlive(false);
}

std::ostream& Context::Stream(int code) {
  if (stream_) return *stream_;
  PrepareConnection();
  status_ = code;
  written_ = true;
  SetStatus(resp_, code);
  resp_.setChunkedTransferEncoding(true);
  stream_ = &resp_.send();
  return *stream_;
}

void Context::SetChain(const HandlersChain* chain, std::map<std::string, std::string> params, std::string full_path) {
  chain_ = chain;
  params_ = std::move(params);
  full_path_ = std::move(full_path);
  index_ = 0;
}

void Context::Finish() {
  if (stream_) {
    stream_->flush();
    return;
  }
  if (resp_.sent()) return;
  PrepareConnection();
  SetStatus(resp_, status_);
  if (!content_type_.empty()) resp_.setContentType(content_type_);
  if (!oversized_) {
    resp_.sendBuffer(reply_body_.data(), reply_body_.size());
    return;
  }
  resp_.setContentLength64(static_cast<Poco::Int64>(reply_body_.size()));
  std::ostream& out = resp_.send();
  if (method_ != "HEAD") out.write(reply_body_.data(), static_cast<std::streamsize>(reply_body_.size()));
  out.flush();
  LingerBeforeClose();
}

void Context::LingerBeforeClose() {
  // Closing with unread bytes makes the kernel reset the connection, which can destroy the reply before
  // the client reads it; stop writing and let the client's remaining bytes arrive for a moment first.
  auto* impl = dynamic_cast<Poco::Net::HTTPServerRequestImpl*>(&req_);
  if (!impl) return;
  try {
    Poco::Net::StreamSocket& sock = impl->socket();
    sock.shutdownSend();
    sock.setReceiveTimeout(Poco::Timespan(0, kLingerStepMicros));
    const auto deadline = std::chrono::steady_clock::now() + kLinger;
    char buf[16384];
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        if (sock.receiveBytes(buf, sizeof buf) <= 0) break;
      } catch (const Poco::TimeoutException&) {
      }
    }
  } catch (...) {
  }
}

// ---- Engine ----

struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::string param_name;
  bool has_route = false;
  HandlersChain chain;
  std::string full_path;
};

Engine::Engine() { RebuildNoRoute(); }
Engine::~Engine() = default;

void Engine::Use(Handler h) {
  global_.push_back(std::move(h));
  RebuildNoRoute();
}

void Engine::NoRoute(Handler h) {
  no_route_ = std::move(h);
  RebuildNoRoute();
}

void Engine::RebuildNoRoute() {
  no_route_chain_ = global_;
  if (no_route_) {
    no_route_chain_.push_back(no_route_);
  } else {
    no_route_chain_.push_back([](Context& c) { c.String(404, "404 page not found"); });
  }
}

RouterGroup Engine::Group(std::string_view path, HandlersChain middleware) {
  HandlersChain chain = global_;
  for (auto& h : middleware) chain.push_back(std::move(h));
  std::string base(path);
  if (base.empty()) base = "/";
  return RouterGroup(this, std::move(base), std::move(chain));
}

void Engine::AddRoute(std::string_view method, const std::string& path, HandlersChain chain) {
  if (path.empty() || path.front() != '/') throw std::logic_error("route path must begin with '/': " + path);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* node = root.get();
  for (std::string_view seg : Segments(path)) {
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      if (name.empty()) throw std::logic_error("unnamed parameter in route " + path);
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = name;
      } else if (node->param_name != name) {
        throw std::logic_error("conflicting parameter names in route " + path);
      }
      node = node->param.get();
    } else {
      auto it = node->statics.find(seg);
      if (it == node->statics.end()) it = node->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
      node = it->second.get();
    }
  }
  if (node->has_route) throw std::logic_error("route registered twice: " + std::string(method) + " " + path);
  node->has_route = true;
  node->chain = std::move(chain);
  node->full_path = path;
  routes_.push_back({std::string(method), path});
}

std::vector<RouteInfo> Engine::Routes() const { return routes_; }

namespace {
// Fixed segments first; on a dead end, back up and try the named segment.
template <typename NodeT>
const NodeT* MatchNode(const NodeT* node, const std::vector<std::string_view>& segs, size_t i,
                       std::vector<std::pair<std::string, std::string>>& params) {
  if (i == segs.size()) return node->has_route ? node : nullptr;
  auto it = node->statics.find(segs[i]);
  if (it != node->statics.end()) {
    if (const NodeT* found = MatchNode(it->second.get(), segs, i + 1, params)) return found;
  }
  if (node->param && !segs[i].empty()) {
    params.emplace_back(node->param_name, std::string(segs[i]));
    if (const NodeT* found = MatchNode(node->param.get(), segs, i + 1, params)) return found;
    params.pop_back();
  }
  return nullptr;
}
}  // namespace

std::optional<Engine::Match> Engine::Find(std::string_view method, std::string_view path) const {
  auto tree = trees_.find(method);
  if (tree == trees_.end()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> params;
  const Node* node = MatchNode(tree->second.get(), Segments(path), 0, params);
  if (!node) return std::nullopt;
  Match m;
  m.chain = &node->chain;
  for (auto& [k, v] : params) m.params[k] = v;
  m.full_path = node->full_path;
  return m;
}

void Engine::Serve(Poco::Net::HTTPServerRequest& req, Poco::Net::HTTPServerResponse& resp) {
  try {
    std::string raw_path, raw_query;
    SplitTarget(req.getURI(), &raw_path, &raw_query);
    auto path = PercentDecode(raw_path, false);
    if (!path) {
      resp.setKeepAlive(false);
      resp.setStatusAndReason(Poco::Net::HTTPResponse::HTTP_BAD_REQUEST);
      resp.setContentType("text/plain; charset=utf-8");
      static constexpr std::string_view kBad = "400 Bad Request";
      resp.sendBuffer(kBad.data(), kBad.size());
      return;
    }
    if (path->empty()) *path = "/";
    Context c(req, resp, *path, raw_query);
    HandlersChain redirect;
    if (auto m = Find(c.Method(), c.Path())) {
      c.SetChain(m->chain, std::move(m->params), std::move(m->full_path));
    } else {
      std::optional<std::string> other;
      if (c.Method() != "CONNECT" && c.Path() != "/") {
        const std::string& p = c.Path();
        other = p.back() == '/' ? p.substr(0, p.size() - 1) : p + "/";
        if (!Find(c.Method(), *other)) other.reset();
      }
      if (other) {
        std::string location = EscapePath(*other);
        if (!raw_query.empty()) location += "?" + raw_query;
        const int code = c.Method() == "GET" ? 301 : 307;
        redirect = global_;
        redirect.push_back([location, code](Context& ctx) { ctx.Redirect(code, location); });
        c.SetChain(&redirect, {}, "");
      } else {
        c.SetChain(&no_route_chain_, {}, "");
      }
    }
    try {
      c.Next();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[Recovery] unhandled exception: %s\n", e.what());
      if (!c.Written()) c.AbortWithStatus(500);
    } catch (...) {
      std::fprintf(stderr, "[Recovery] unhandled exception of unknown type\n");
      if (!c.Written()) c.AbortWithStatus(500);
    }
    c.Finish();
  } catch (const std::exception& e) {
    // The connection is broken or the reply half sent: nothing more can be said to the client.
    std::fprintf(stderr, "[HTTP] request failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "[HTTP] request failed\n");
  }
}

// ---- RouterGroup ----

namespace {
std::string JoinPaths(const std::string& base, std::string_view rel) {
  if (rel.empty()) return base;
  std::string out = base;
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (rel.front() != '/') out += '/';
  out += rel;
  return out;
}
}  // namespace

RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain middleware) const {
  HandlersChain chain = middleware_;
  for (auto& h : middleware) chain.push_back(std::move(h));
  return RouterGroup(engine_, JoinPaths(base_, relative_path), std::move(chain));
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path, Handler h) const {
  HandlersChain chain = middleware_;
  chain.push_back(std::move(h));
  engine_->AddRoute(method, JoinPaths(base_, relative_path), std::move(chain));
}

void RouterGroup::Any(std::string_view p, Handler h) const {
  for (const auto& m : AnyMethods()) Handle(m, p, h);
}

}  // namespace http
