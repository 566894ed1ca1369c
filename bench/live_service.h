#pragma once
// Pieces the live benchmarks share: the real service started as a child with its console in a file, the log
// lines its capture path writes when it loses bytes, and battle reports made as the game sends them.
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "fixtures/temp_dir.h"

namespace bench {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool WaitForLog(const std::string& path, const std::string& needle, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(path).find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

struct ServiceLaunch {
  std::string binary;
  std::string http_port;
  uint16_t game_port = 8001;
  std::string device;
  bool desktop = false;
};

// The service with its console and log in one file, so the burst's many lines never wait on a reader.
inline pid_t StartService(const ServiceLaunch& l, const fixtures::TempDir& dir, const std::string& log_path) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, 1);
  ::dup2(fd, 2);
  for (const char* k : {"VELK_LOG_PATH", "VELK_DATA_DIR", "DB_DRIVER", "VELK_DESKTOP"}) ::unsetenv(k);
  ::setenv("DB_PATH", dir.Join("data/system.db").c_str(), 1);
  ::setenv("SERVER_PORT", l.http_port.c_str(), 1);
  ::setenv("VELK_CAPTURE_PORT", std::to_string(l.game_port).c_str(), 1);
  ::setenv("DEVICE_PRIORITY", l.device.c_str(), 1);
  if (l.desktop) ::setenv("VELK_DESKTOP", "1", 1);
  if (::chdir(dir.str().c_str()) != 0) ::_exit(126);
  ::execl(l.binary.c_str(), l.binary.c_str(), static_cast<char*>(nullptr));
  ::_exit(127);
}

inline void StopService(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

inline int64_t PeakResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

inline int64_t CountLines(const std::string& log, const std::string& needle) {
  int64_t n = 0;
  for (size_t at = log.find(needle); at != std::string::npos; at = log.find(needle, at + needle.size())) ++n;
  return n;
}

// The lines the capture path writes when it loses or skips bytes, by the text that starts each one: how many and
// the last of each.
inline void PrintLossLines(const std::string& log) {
  const std::vector<std::string> kinds = {
      "[pcap] packets lost before capture",
      "[pcap] drop counters unavailable",
      "[tcp-stream] skip missing segment",
      "[tcp-stream] drop overflow out-of-order segment",
      "[tcp-stream] resync protocol header",
      "[tcp-stream] resync suspicious pending frame",
      "[tcp-stream] invalid frame length",
      "[tcp-stream] drop invalid bytes while searching",
      "[tcp-stream] re-anchor stream",
      "[tcp-stream] reset stale stream",
      "[tcp-stream] reset oversized stream",
      "[tcp-stream] buffered bytes over limit",
      "保存战斗报告失败",
      "解析JSON失败",
  };
  std::map<std::string, std::pair<int64_t, std::string>> seen;  // count, last line
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    for (const auto& k : kinds) {
      if (line.find(k) == std::string::npos) continue;
      auto& [n, last] = seen[k];
      ++n;
      last = line.substr(0, 300);
    }
  }
  for (const auto& k : kinds) {
    auto it = seen.find(k);
    if (it == seen.end()) continue;
    std::printf("  lines \"%s\": %lld, last: %s\n", k.c_str(), static_cast<long long>(it->second.first),
                it->second.second.c_str());
  }
  if (seen.empty()) std::printf("  no loss lines in the log\n");
}

// Skill logs carry most of a report's bytes: numbers that compress about as badly as the game's do.
inline std::string SkillLog(std::mt19937_64& rng) {
  std::string s;
  for (int round = 1; round <= 8; ++round) {
    for (int step = 0; step < 19; ++step) {
      // One draw a statement: the order of the draws must not depend on the compiler.
      const uint64_t skill = 100000 + rng() % 900000;
      const uint64_t target = rng() % 6;
      const uint64_t amount = rng() % 20000;
      s += fmt::format("{},{},{},{};", round, skill, target, amount);
    }
  }
  return s;
}

// The i-th battle of a command-92 list, with the given id.
inline nlohmann::json Battle(int64_t i, int64_t battle_id, std::mt19937_64& rng) {
  using nlohmann::json;
  const int64_t x = 100 + static_cast<int64_t>(rng() % 1400), y = 100 + static_cast<int64_t>(rng() % 1400);
  auto hero = [&] {
    const uint64_t id = 100 + rng() % 400;
    return fmt::format("{},{}", id, 40 + rng() % 11);
  };
  auto heroes = [&] {
    std::string s = hero();
    for (int k = 0; k < 2; ++k) s += ';' + hero();
    return s;
  };
  return json::array({{{"battle_id", battle_id},
                       {"attack_help_id", ""},
                       {"time", 1700000000 + i / 4},
                       // The game mostly runs the digits together; now and then it sends the comma form.
                       {"wid", i % 4 == 0 ? json(std::to_string(x) + "," + std::to_string(y)) : json(x * 1000 + y)},
                       {"wid_name", std::to_string(1 + rng() % 9) + "级地"},
                       {"attack_name", "攻方" + std::to_string(rng() % 2000)},
                       {"attack_union_name", "Red Sun"},
                       {"attack_clan_name", ""},
                       {"defend_clan_name", ""},
                       {"attack_idu", std::to_string(10000000 + rng() % 90000000)},
                       {"defend_idu", std::to_string(10000000 + rng() % 90000000)},
                       {"defend_name", "守方" + std::to_string(rng() % 2000)},
                       {"defend_union_name", "盟" + std::to_string(rng() % 50)},
                       {"attack_advance", "x;" + std::to_string(rng() % 6) + ",1;4,1;3,1"},
                       {"defend_advance", "3,1;" + std::to_string(rng() % 6) + ",1;5,1;x"},
                       {"attack_all_hero_info", heroes()},
                       {"attacker_gear_info", "{}"},
                       {"defend_all_hero_info", heroes()},
                       {"attack_hp", 10000 + rng() % 30000},
                       {"defend_hp", rng() % 30000},
                       {"npc", 0},
                       {"all_skill_info", SkillLog(rng)},
                       {"result", rng() % 3}},
                      7});
}

// The main book that binds a connection's address to the game database RedSun_1001_S3.
inline nlohmann::json MainBook() {
  using nlohmann::json;
  return json::array(
      {0, {{"server", json::array({"1001", "S3", "荆州"})}, {"role_name", "Li Lei"}, {"union_name", "Red Sun"}}});
}

}  // namespace bench
