// A burst of battle reports over loopback into the real service, in a network namespace of its own: how many of
// the reports sent end up stored, how fast, and what the service logged about packets it lost on the way.
// A measurement, not a test: it always exits 0.
//
//   loopback_burst [--reports N] [--per-frame K] [--binary PATH] [--desktop] [--keep-log PATH] [--cache PATH]
//                  [--mb-per-s R]
// --mb-per-s paces the burst to R MB/s (the game's own bursts come slower than loopback takes them); default: as
// fast as the socket takes it.
// --cache keeps the made frames in a file and reads them from it next time (making them takes a while).
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/naming.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/temp_dir.h"
#include "live_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kInnerEnv = "REZO_BURST_INNER";
constexpr uint16_t kGamePort = 8001;
constexpr const char* kHttpPort = "19531";
constexpr auto kSettle = 20s;  // the stored count unchanged this long ends the wait (a loaded disk stalls)

struct Options {
  int64_t reports = 100000;
  int64_t per_frame = 10;
  std::string binary = REZODAZEZO_BIN;
  bool desktop = false;
  std::string keep_log;
  std::string cache;
  double mb_per_s = 0;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--reports") {
      o.reports = std::max<int64_t>(1, std::atoll(next().c_str()));
    } else if (a == "--per-frame") {
      o.per_frame = std::max<int64_t>(1, std::atoll(next().c_str()));
    } else if (a == "--binary") {
      o.binary = next();
    } else if (a == "--desktop") {
      o.desktop = true;
    } else if (a == "--keep-log") {
      o.keep_log = next();
    } else if (a == "--cache") {
      o.cache = next();
    } else if (a == "--mb-per-s") {
      o.mb_per_s = std::max(0.0, std::atof(next().c_str()));
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
    }
  }
  return o;
}

// The whole burst, framed as the game sends battle lists; the same bytes every run.
std::vector<fixtures::Bytes> BurstFrames(const Options& o) {
  std::mt19937_64 rng(20260101);
  std::vector<fixtures::Bytes> frames;
  for (int64_t first = 0; first < o.reports; first += o.per_frame) {
    json list = json::array();
    for (int64_t i = first; i < std::min(o.reports, first + o.per_frame); ++i)
      list.push_back(bench::Battle(i, 7000000000LL + i, rng));
    frames.push_back(fixtures::ZlibFrame(92, list.dump()));
  }
  return frames;
}

// The cache holds each frame as it goes on the wire; the frame's own length field splits them again.
std::vector<fixtures::Bytes> CachedBurstFrames(const Options& o) {
  const std::string name = o.cache + "." + std::to_string(o.reports) + "x" + std::to_string(o.per_frame);
  std::vector<fixtures::Bytes> frames;
  const std::string cached = bench::ReadFile(name);
  for (size_t at = 0; at + 4 <= cached.size();) {
    const auto* p = reinterpret_cast<const uint8_t*>(cached.data() + at);
    const size_t len = 4 + (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
    frames.emplace_back(p, p + std::min(len, cached.size() - at));
    at += len;
  }
  if (!frames.empty()) return frames;
  frames = BurstFrames(o);
  std::ofstream out(name, std::ios::binary);
  for (const auto& f : frames)
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  return frames;
}

// Read-only, so the count disturbs the service's writes as little as a reader can.
int64_t StoredReports(const std::string& game_path) {
  if (!std::filesystem::exists(game_path)) return 0;
  sqlite3* db = nullptr;
  int64_t n = -1;
  if (sqlite3_open_v2(game_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM battle_report", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

void RunBurst(const Options& o) {
  if (std::system("ip link set lo mtu 1500 && ip link set lo up") != 0) {
    std::printf("burst: cannot set up lo in the namespace\n");
    return;
  }
  auto frames = o.cache.empty() ? BurstFrames(o) : CachedBurstFrames(o);
  size_t bytes = 0;
  for (const auto& f : frames) bytes += f.size();

  fixtures::TempDir dir;
  const std::string log_path = dir.Join("service.log");
  pid_t pid = bench::StartService({o.binary, kHttpPort, kGamePort, "lo", o.desktop}, dir, log_path);
  auto finish = [&] {
    bench::StopService(pid);
    if (!o.keep_log.empty())
      std::filesystem::copy_file(log_path, o.keep_log, std::filesystem::copy_options::overwrite_existing);
  };
  if (!bench::WaitForLog(log_path, "[pcap] start capture device=lo", 20s)) {
    std::printf("burst: the service did not start capturing\n%s\n", bench::ReadFile(log_path).c_str());
    return finish();
  }
  std::this_thread::sleep_for(300ms);

  int server = fixtures::ListenLoopback(kGamePort);
  auto [client, conn] = fixtures::ConnectClient(server, kGamePort);
  // The game client reads what the server sends, or the socket stops taking it.
  std::atomic<bool> done{false};
  std::thread reader([fd = client, &done] {
    std::vector<char> buf(1 << 20);
    while (!done && ::recv(fd, buf.data(), buf.size(), 0) > 0) {
    }
  });
  fixtures::SendAll(conn, fixtures::MaskedFrame(3686, bench::MainBook().dump()));
  if (!bench::WaitForLog(log_path, "game database connected: RedSun_1001_S3", 20s)) {
    std::printf("burst: no game database bound\n%s\n", bench::ReadFile(log_path).c_str());
    done = true;
    ::shutdown(client, SHUT_RDWR);
    reader.join();
    return finish();
  }
  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = dir.Join("data/system.db");
  config::SetAppConfig(cfg);
  const std::string game_path = database::sqliteGameDBPath("RedSun_1001_S3");
  config::SetAppConfig(nullptr);

  const auto start = Clock::now();
  size_t sent = 0;
  for (const auto& f : frames) {
    fixtures::SendAll(conn, f);
    sent += f.size();
    if (o.mb_per_s > 0) std::this_thread::sleep_until(start + std::chrono::duration<double>(sent / (o.mb_per_s * 1e6)));
  }
  const double send_s = std::chrono::duration<double>(Clock::now() - start).count();

  int64_t stored = 0;
  auto last_growth = Clock::now();
  auto next_progress = start + 30s;
  while (Clock::now() - last_growth < kSettle) {
    std::this_thread::sleep_for(250ms);
    int64_t n = StoredReports(game_path);
    if (n > stored) {
      stored = n;
      last_growth = Clock::now();
    }
    if (Clock::now() >= next_progress) {
      std::fprintf(stderr, "burst: %.0f s stored=%lld\n", std::chrono::duration<double>(Clock::now() - start).count(),
                   static_cast<long long>(stored));
      next_progress += 30s;
    }
  }
  const double stored_s = std::chrono::duration<double>(last_growth - start).count();
  const int64_t peak_kib = bench::PeakResidentKiB(pid);
  done = true;
  ::shutdown(client, SHUT_RDWR);
  reader.join();
  ::close(conn);
  ::close(client);
  ::close(server);
  finish();

  std::printf("burst: sent=%lld reports in %zu frames (%.1f MB) in %.2f s; stored=%lld lost=%lld (%.1f%%)\n",
              static_cast<long long>(o.reports), frames.size(), static_cast<double>(bytes) / 1e6, send_s,
              static_cast<long long>(stored), static_cast<long long>(o.reports - stored),
              100.0 * static_cast<double>(o.reports - stored) / static_cast<double>(o.reports));
  std::printf(
      "burst: last report stored %.2f s after the first send: %.0f reports/s stored; service peak RSS %lld MiB\n",
      stored_s, stored_s > 0 ? static_cast<double>(stored) / stored_s : 0.0, static_cast<long long>(peak_kib / 1024));
  const std::string log = bench::ReadFile(log_path);
  std::printf("burst: battle-list frames cut by the capture: %lld of %zu\n",
              static_cast<long long>(bench::CountLines(log, "[packet-reassembly] complete cmd=92 ")), frames.size());
  std::printf("burst: battle lists the parser finished: %lld\n",
              static_cast<long long>(bench::CountLines(log, "共处理 ")));
  bench::PrintLossLines(log);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  if (std::getenv(kInnerEnv)) {
    RunBurst(o);
    return 0;
  }
  if (::geteuid() != 0) {
    std::printf("burst: needs root for a network namespace of its own (unshare -n)\n");
    return 0;
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  ::setenv(kInnerEnv, "1", 1);
  std::vector<char*> args = {const_cast<char*>("unshare"), const_cast<char*>("-n"), const_cast<char*>(self.c_str())};
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  std::fflush(stdout);
  ::execvp("unshare", args.data());
  std::printf("burst: cannot run unshare: %s\n", std::strerror(errno));
  return 0;
}
