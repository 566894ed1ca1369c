#include "common/paths.h"

#include <filesystem>

namespace common {
namespace fs = std::filesystem;

std::string ExecutablePath() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return p.string();
}

std::string ExecutableDir() {
  auto exe = ExecutablePath();
  if (exe.empty()) return "";
  return fs::path(exe).parent_path().string();
}

std::string Absolute(const std::string& path) {
  std::error_code ec;
  auto abs = fs::absolute(path, ec);
  if (ec) return path;
  return abs.lexically_normal().string();
}

}  // namespace common
