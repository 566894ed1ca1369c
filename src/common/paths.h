#pragma once
#include <string>

namespace common {
// The running program's own path; empty when it can't be found.
std::string ExecutablePath();
// The folder of the running program; empty when unknown.
std::string ExecutableDir();
// The absolute form of a path; the path itself when that fails.
std::string Absolute(const std::string& path);
}  // namespace common
