// The router: route trees, path matching and escaping, serving a request through its chain, route groups.
#include "http/router.h"

#include <Poco/Net/HTTPServerRequest.h>
#include <Poco/Net/HTTPServerResponse.h>

#include <cstdio>
#include <stdexcept>

namespace http {
namespace {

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

}  // namespace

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
  if (base.empty()) base.assign(1, '/');  // not = "/": GCC 12 sees a false overlap there (-Wrestrict)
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
    if (path->empty()) path->assign(1, '/');  // as in Group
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

// Each method gets its own copy of h.
void RouterGroup::Any(std::string_view p, Handler h) const {  // NOLINT(performance-unnecessary-value-param)
  for (const auto& m : AnyMethods()) Handle(m, p, h);
}

}  // namespace http
