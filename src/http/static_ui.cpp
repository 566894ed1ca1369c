#include "http/static_ui.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "http/gzip_reply.h"

namespace http {
namespace {

constexpr int kNotFound = 404;
constexpr int kForbidden = 403;
constexpr int kMovedPermanently = 301;
constexpr const char* kNotFoundMessage = "404 - Page Not Found";

bool ValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t slash = name.find('/', start);
    std::string_view part =
        name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

std::string BaseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

void LocalRedirect(Context& c, std::string target) {
  if (!c.RawQuery().empty()) target += "?" + c.RawQuery();
  c.Redirect(kMovedPermanently, target);
}

// Content-named files never change, so browsers keep them; every other file is checked on each use.
constexpr const char* kCacheForever = "public, max-age=31536000, immutable";
constexpr const char* kCacheRevalidate = "no-cache";

void SendFile(Context& c, const std::string& name, const FileTree::Entry& entry) {
  c.SetHeader("Cache-Control", entry.immutable ? kCacheForever : kCacheRevalidate);
  std::string_view body = entry.data;
  if (!entry.gzip.empty() || !entry.brotli.empty()) c.SetHeader("Vary", "Accept-Encoding");
  const std::string accepted = c.Header("Accept-Encoding");
  if (!entry.brotli.empty() && AcceptsBrotli(accepted)) {
    c.SetHeader("Content-Encoding", "br");
    body = entry.brotli;
  } else if (!entry.gzip.empty() && AcceptsGzip(accepted)) {
    c.SetHeader("Content-Encoding", "gzip");
    body = entry.gzip;
  }
  c.Data(200, ContentTypeFor(name), std::string(body));
}

void PlainNotFound(Context& c) {
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.String(kNotFound, "404 page not found\n");
}

}  // namespace

FileTree::FileTree(const std::vector<web::Asset>& assets) {
  dirs_.insert(".");
  for (const auto& a : assets) {
    std::string path = a.path;
    const auto view = [](const unsigned char* data, size_t size) {
      return data ? std::string_view(reinterpret_cast<const char*>(data), size) : std::string_view();
    };
    files_.emplace(path, Entry{Kind::kFile, view(a.data, a.size), view(a.gzip, a.gzip_size),
                               view(a.brotli, a.brotli_size), a.immutable});
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      dirs_.insert(path.substr(0, slash));
    }
  }
}

FileTree::Entry FileTree::Open(std::string_view name) const {
  if (!ValidName(name)) return {};
  if (auto it = files_.find(name); it != files_.end()) return it->second;
  if (dirs_.contains(name)) {
    Entry dir;
    dir.kind = Kind::kDir;
    return dir;
  }
  return {};
}

const FileTree& PublicAssets() {
  static const FileTree tree(web::Assets());
  return tree;
}

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t slash = p.find('/', start);
    std::string_view part = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
    } else if (!part.empty() && part != ".") {
      parts.emplace_back(part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  std::string out = rooted ? "/" : "";
  out += common::Join(parts, "/");
  return out.empty() ? "." : out;
}

std::string ContentTypeFor(std::string_view name) {
  static const std::map<std::string, std::string, std::less<>> kTypes = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".map", "application/json"},
      {".wasm", "application/wasm"},
      {".xml", "text/xml; charset=utf-8"},
  };
  std::string base = BaseName(name);
  size_t dot = base.rfind('.');
  if (dot != std::string::npos) {
    auto it = kTypes.find(common::ToLower(std::string_view(base).substr(dot)));
    if (it != kTypes.end()) return it->second;
  }
  return "application/octet-stream";
}

void ServeStaticFile(const FileTree& tree, Context& c) {
  std::string upath = c.Path();
  if (upath.empty() || upath.front() != '/') upath.insert(upath.begin(), '/');
  if (common::HasSuffix(upath, "/index.html")) return LocalRedirect(c, "./");
  const std::string clean = CleanPath(upath);
  FileTree::Entry entry = tree.Open(clean == "/" ? "." : std::string_view(clean).substr(1));
  std::string served = clean;
  if (entry.kind == FileTree::Kind::kDir) {
    if (upath.back() != '/') return LocalRedirect(c, BaseName(upath) + "/");
    served = clean == "/" ? "/index.html" : clean + "/index.html";
    entry = tree.Open(std::string_view(served).substr(1));
    if (entry.kind != FileTree::Kind::kFile) return PlainNotFound(c);  // no folder listings
  } else if (entry.kind == FileTree::Kind::kFile) {
    if (upath.back() == '/') return LocalRedirect(c, "../" + BaseName(upath));
  } else {
    return PlainNotFound(c);
  }
  SendFile(c, served, entry);
}

void NotFoundHandler(const FileTree& tree, Context& c) {
  const std::string& path = c.Path();
  std::string check;
  if (path == "/") {
    check = "/index.html";
  } else if (path == "/m" || path == "/m/") {
    check = "/m/index.html";
  } else if (common::HasPrefix(path, "/m/")) {
    check = tree.Open(std::string_view(path).substr(1)).kind == FileTree::Kind::kMissing ? "/m/index.html" : path;
  } else if (!path.empty() && path.back() == '/') {
    check = path.substr(0, path.size() - 1);
  } else {
    check = path;
  }
  std::string_view name = check;
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);
  FileTree::Entry entry = tree.Open(name);
  if (entry.kind == FileTree::Kind::kMissing && !common::HasPrefix(check, "/v1/") && !common::HasPrefix(check, "/m")) {
    entry = tree.Open("index.html");
  }
  if (entry.kind == FileTree::Kind::kMissing) {
    c.JSON(kNotFound, nlohmann::ordered_json{{"message", kNotFoundMessage}});
    return;
  }
  if (entry.kind == FileTree::Kind::kDir) {
    c.AbortWithStatus(kForbidden);
    return;
  }
  ServeStaticFile(tree, c);
}

void staticRoute(Engine& engine) {
  const FileTree& tree = PublicAssets();
  if (tree.Empty()) {
    std::puts("init static assets error");
    std::fflush(stdout);
    return;
  }
  engine.NoRoute([&tree](Context& c) { NotFoundHandler(tree, c); });
}

}  // namespace http
