#include "service/runtime_log.h"

#include <fcntl.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/env.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/strings.h"
#include "common/timeutil.h"

namespace service {
namespace fs = std::filesystem;

namespace {
constexpr const char* kLogPattern = "%Y/%m/%d %H:%M:%S %s:%#: %v";
constexpr const char* kLogFileName = "rezodazezo.log";
constexpr size_t kMaxTailLine = 1 << 20;
constexpr auto kLogFlushInterval = std::chrono::milliseconds(20);
constexpr size_t kLogFileBuffer = 64 << 10;

std::string g_log_path;  // written once, before other tasks start
std::once_flag g_once;

FILE* g_log_file = nullptr;  // set once, before the flusher starts; never closed, so exit writes out its rest

// Writes out what the file and the console hold, the file first: a line seen on the console is in the file.
void FlushOutputs() {
  if (g_log_file) std::fflush(g_log_file);
  std::fflush(stdout);
}

// Formats each line once for the console, the ring and the file. The logger's fan-out sink serialises the calls,
// so no lock of its own; console and file wait in stdio's buffers for the flusher instead of a write per line.
class RuntimeSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buf;
    formatter_->format(msg, buf);
    std::fwrite(buf.data(), 1, buf.size(), stdout);
    RuntimeBuffer().Write(std::string_view(buf.data(), buf.size()));
    if (g_log_file) std::fwrite(buf.data(), 1, buf.size(), g_log_file);
  }
  void flush_() override { FlushOutputs(); }
};

// Writes the buffered outputs out every few milliseconds, and once more at exit.
class LogFlusher {
 public:
  static void Start() {
    static LogFlusher* flusher = new LogFlusher();  // stopped at exit, never destroyed
    (void)flusher;
  }

 private:
  LogFlusher() {
    // Made before the handler is registered, so the logger outlives the last flush.
    (void)common::Logger();
    thread_ = std::thread([this] { Run(); });
    Self() = this;
    std::atexit([] { Self()->Stop(); });
  }
  static LogFlusher*& Self() {
    static LogFlusher* self = nullptr;
    return self;
  }
  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      cv_.wait_for(lock, kLogFlushInterval);
      lock.unlock();
      FlushOutputs();
      lock.lock();
    }
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    FlushOutputs();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

bool UsableDir(const fs::path& dir) { return !dir.empty() && dir != "."; }
}  // namespace

RingBuffer::RingBuffer(size_t max) : max_(max) {}

size_t RingBuffer::Write(std::string_view bytes) {
  if (bytes.empty()) return 0;
  std::unique_lock lock(mu_);
  size_t start = 0;
  while (start <= bytes.size()) {
    size_t nl = bytes.find('\n', start);
    std::string_view piece = bytes.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!piece.empty()) lines_.emplace_back(piece);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  while (lines_.size() > max_) lines_.pop_front();
  return bytes.size();
}

std::vector<std::string> RingBuffer::Snapshot(int limit, std::string_view keyword) const {
  std::string kw = common::ToLower(common::TrimSpace(keyword));
  std::shared_lock lock(mu_);
  std::vector<const std::string*> kept;
  kept.reserve(lines_.size());
  for (const auto& line : lines_) {
    if (kw.empty() || common::ToLower(line).find(kw) != std::string::npos) kept.push_back(&line);
  }
  size_t n = kept.size();
  if (limit > 0 && static_cast<size_t>(limit) < n) n = static_cast<size_t>(limit);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = kept.size() - n; i < kept.size(); ++i) out.push_back(*kept[i]);
  return out;
}

void RingBuffer::Clear() {
  std::unique_lock lock(mu_);
  lines_.clear();
}

size_t RingBuffer::Len() const {
  std::shared_lock lock(mu_);
  return lines_.size();
}

RingBuffer& RuntimeBuffer() {
  static RingBuffer buf(kRuntimeLogBufferMax);
  return buf;
}

std::string resolveRuntimeLogPath() {
  if (auto p = common::TrimSpace(common::env::Get("VELK_LOG_PATH")); !p.empty()) return p;
  if (auto db = common::TrimSpace(common::env::Get("DB_PATH")); !db.empty()) {
    fs::path dir = fs::path(db).parent_path();
    if (UsableDir(dir)) return (dir / kLogFileName).string();
  }
  if (auto data = common::TrimSpace(common::env::Get("VELK_DATA_DIR")); !data.empty()) {
    return (fs::path(data) / kLogFileName).string();
  }
  if (auto exe = common::ExecutablePath(); !exe.empty()) {
    fs::path dir = fs::path(exe).parent_path();
    if (UsableDir(dir)) return (dir / kLogFileName).string();
  }
  return kLogFileName;
}

std::string RuntimeLogPath() { return g_log_path; }

void InitRuntimeLog() {
  std::call_once(g_once, [] {
    g_log_path = resolveRuntimeLogPath();
    std::error_code ec;
    fs::path dir = fs::path(g_log_path).parent_path();
    if (!dir.empty()) {
      fs::create_directories(dir, ec);
    }
    int fd = ::open(g_log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    int open_err = errno;
    if (fd >= 0) {
      g_log_file = ::fdopen(fd, "a");
      if (g_log_file) {
        std::setvbuf(g_log_file, nullptr, _IOFBF, kLogFileBuffer);
      } else {
        open_err = errno;
        ::close(fd);
        fd = -1;
      }
    }

    auto sink = std::make_shared<RuntimeSink>();
    sink->set_pattern(kLogPattern);
    common::Logger().flush();  // what went before leaves first
    auto& dist = static_cast<spdlog::sinks::dist_sink_mt&>(*common::Logger().sinks().front());
    dist.set_sinks({sink});
    common::Logger().flush_on(spdlog::level::off);
    common::BufferConsole();
    LogFlusher::Start();

    if (fd >= 0) {
      LOGF("[runtime-log] initialized path={} buffer_max={}", g_log_path, kRuntimeLogBufferMax);
    } else {
      LOGF("[runtime-log] open log file failed path={} err=open {}: {}", g_log_path, g_log_path, ErrnoText(open_err));
    }
  });
}

std::vector<std::string> tailLogFile(const std::string& path, int limit, std::string_view keyword) {
  std::vector<std::string> out;
  if (path.empty() || limit <= 0) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  std::string kw = common::ToLower(common::TrimSpace(keyword));
  std::vector<std::string> window;
  size_t head = 0;  // index of the oldest line once the window is full
  std::string line;
  while (true) {
    line.clear();
    bool got = false, too_long = false;
    char c;
    while (in.get(c)) {
      got = true;
      if (c == '\n') break;
      line.push_back(c);
      if (line.size() > kMaxTailLine) {
        too_long = true;
        break;
      }
    }
    if (too_long || !got) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!kw.empty() && common::ToLower(line).find(kw) == std::string::npos) continue;
    if (window.size() < static_cast<size_t>(limit)) {
      window.push_back(line);
    } else {
      window[head] = line;
      head = (head + 1) % window.size();
    }
  }
  out.reserve(window.size());
  for (size_t i = 0; i < window.size(); ++i) out.push_back(std::move(window[(head + i) % window.size()]));
  return out;
}

std::vector<std::string> GetRuntimeLogs(int limit, std::string_view keyword) {
  if (limit <= 0) limit = 2000;
  if (limit > kRuntimeLogBufferMax) limit = kRuntimeLogBufferMax;
  auto lines = RuntimeBuffer().Snapshot(limit, keyword);
  if (!lines.empty()) return lines;
  if (g_log_file) std::fflush(g_log_file);
  return tailLogFile(g_log_path, limit, keyword);
}

void ClearRuntimeLogs() {
  RuntimeBuffer().Clear();
  LOGF("[runtime-log] memory buffer cleared at {}", common::FormatRFC3339(common::NowUnix()));
}

nlohmann::json RuntimeLogStats() {
  struct stat st {};
  bool exists = !g_log_path.empty() && ::stat(g_log_path.c_str(), &st) == 0;
  return nlohmann::json{{"path", g_log_path},
                        {"buffer_count", RuntimeBuffer().Len()},
                        {"buffer_max", kRuntimeLogBufferMax},
                        {"file_exists", exists}};
}

}  // namespace service
