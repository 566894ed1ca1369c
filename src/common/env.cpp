#include "common/env.h"

#include <cstdlib>
#include <mutex>

namespace common::env {
namespace {
std::mutex& Mutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::optional<std::string> Lookup(std::string_view key) {
  std::lock_guard lock(Mutex());
  const char* v = std::getenv(std::string(key).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string Get(std::string_view key) { return Lookup(key).value_or(""); }

std::string GetOr(std::string_view key, std::string_view default_value) {
  auto v = Lookup(key);
  if (!v || v->empty()) return std::string(default_value);
  return *v;
}

bool Set(std::string_view key, std::string_view value) {
  std::lock_guard lock(Mutex());
  return ::setenv(std::string(key).c_str(), std::string(value).c_str(), 1) == 0;
}

void Unset(std::string_view key) {
  std::lock_guard lock(Mutex());
  ::unsetenv(std::string(key).c_str());
}

}  // namespace common::env
