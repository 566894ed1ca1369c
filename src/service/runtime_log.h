#pragma once
#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace service {

constexpr int kRuntimeLogBufferMax = 5000;

// The newest lines of the log, held in memory for the runtime-log page.
class RingBuffer {
 public:
  explicit RingBuffer(size_t max);
  // Splits at "\n" and keeps each non-empty piece as a line.
  size_t Write(std::string_view bytes);
  std::vector<std::string> Snapshot(int limit, std::string_view keyword) const;
  void Clear();
  size_t Len() const;

 private:
  mutable std::shared_mutex mu_;
  std::deque<std::string> lines_;  // oldest first
  size_t max_;
};

RingBuffer& RuntimeBuffer();

void InitRuntimeLog();
std::string resolveRuntimeLogPath();
std::string RuntimeLogPath();
std::vector<std::string> GetRuntimeLogs(int limit, std::string_view keyword);
std::vector<std::string> tailLogFile(const std::string& path, int limit, std::string_view keyword);
void ClearRuntimeLogs();
nlohmann::json RuntimeLogStats();

}  // namespace service
