#pragma once
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.h"
#include "web/assets.h"

// The built UI compiled into the program, served for every request no route matches.
namespace http {

// A read-only tree of files; folders are implied by the files' paths.
class FileTree {
 public:
  enum class Kind { kMissing, kFile, kDir };
  struct Entry {
    Kind kind = Kind::kMissing;
    std::string_view data;   // files only
    std::string_view gzip;   // the file gzip-compressed; empty when it is served as it is
    std::string_view brotli;  // the same Brotli-compressed, smaller still; empty when the build made none
    bool immutable = false;  // the name changes whenever the content does
  };

  explicit FileTree(const std::vector<web::Asset>& assets);
  // Names are "." for the root, else no leading or trailing "/" and no empty, "." or ".." parts.
  Entry Open(std::string_view name) const;
  bool Empty() const { return files_.empty(); }

 private:
  std::map<std::string, Entry, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// The embedded UI tree (web/dist).
const FileTree& PublicAssets();

// Decides between the 404 object, 403 for a folder, and handing the request to the static file handler.
void NotFoundHandler(const FileTree& tree, Context& c);
// Serves the file the request's own path names, a folder's "index.html", or a plain 404.
void ServeStaticFile(const FileTree& tree, Context& c);
// Installs the not-found handler over the UI tree.
void staticRoute(Engine& engine);

std::string ContentTypeFor(std::string_view name);
// Lexical clean-up of a slash path: "//" collapses, "." parts go, ".." drops the part before it (at the root it
// is dropped itself), no trailing "/"; "." for an empty result.
std::string CleanPath(std::string_view p);

}  // namespace http
