// The program's start-up as root in a network namespace of its own: device list, start-up lines in order,
// skipped devices, one capture per remaining device with the port's filter.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "capture/filter.h"
#include "capture/packet.h"
#include "fixtures/run_command.h"
#include "fixtures/temp_dir.h"

namespace {

// The message of each log line, without the date, time and source position in front.
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    // "YYYY/MM/DD hh:mm:ss file.cpp:NN: message"
    size_t pos = line.find(": ", 20);
    if (line.size() > 20 && line[4] == '/' && pos != std::string::npos) out.push_back(line.substr(pos + 2));
  }
  return out;
}

size_t IndexOf(const std::vector<std::string>& lines, const std::string& want) {
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == want) return i;
  }
  return std::string::npos;
}

TEST(MainStartup, LogsDevicesAndStartsCaptures) {
  if (::geteuid() != 0) GTEST_SKIP() << "start-up capture needs root to make its own network namespace (unshare -n)";
  if (fixtures::RunCommand("unshare -n true 2>&1").status != 0) GTEST_SKIP() << "cannot make a network namespace";
  struct Case {
    std::string desktop;
    std::string port_env;
    std::string filter;
  } cases[] = {{"", " 9000 ", capture::GameTrafficFilter(9000, capture::kLinkEthernet)},
               {" 1 ", "abc", capture::GameTrafficFilter(8001, capture::kLinkEthernet)}};
  for (const auto& c : cases) {
    fixtures::TempDir dir;
    std::string env = "VELK_LOG_PATH=" + fixtures::ShellQuote(dir.File("run.log")) +
                      " VELK_DATA_DIR=" + fixtures::ShellQuote(dir.path().string()) +
                      " VELK_CAPTURE_PORT=" + fixtures::ShellQuote(c.port_env) +
                      " VELK_DESKTOP=" + fixtures::ShellQuote(c.desktop) + " DEVICE_PRIORITY=";
    // Runs until the loopback capture has started (10 s at most), then is killed: it never ends by itself.
    const std::string out = dir.File("out.txt");
    const std::string inner = "ip link set lo up; " + std::string(REZODAZEZO_BIN) + " > " + fixtures::ShellQuote(out) +
                              " 2>&1 & pid=$!; i=0; while [ $i -lt 100 ] && ! grep -q 'start capture device=lo' " +
                              fixtures::ShellQuote(out) + "; do sleep 0.1; i=$((i+1)); done; sleep 0.3; kill -9 $pid";
    std::string cmd = "cd " + fixtures::ShellQuote(dir.path().string()) + " && env " + env + " unshare -n sh -c " +
                      fixtures::ShellQuote(inner) + " 2>&1; cat " + fixtures::ShellQuote(out);
    auto r = fixtures::RunCommand(cmd);
    auto lines = Messages(r.output);
    const bool desktop = !c.desktop.empty();

    size_t list = IndexOf(lines, "available network interfaces:");
    ASSERT_NE(list, std::string::npos) << r.output;
    std::vector<std::string> devices;
    // The background services start first and may log between the devices.
    for (size_t i = list + 1; i < lines.size() && lines[i] != "rezoDazezo started"; ++i) {
      if (lines[i].rfind("  [", 0) != 0) continue;
      EXPECT_EQ(lines[i].rfind("  [" + std::to_string(devices.size() + 1) + "] ", 0), 0u) << lines[i];
      std::string rest = lines[i].substr(lines[i].find("] ") + 2);
      devices.push_back(rest.substr(0, rest.find(" (")));
    }
    ASSERT_FALSE(devices.empty());
    std::vector<std::string> order = {"rezoDazezo started", "version: 1.0.0-dbv2"};
    if (desktop) order.push_back("[desktop] automatic packet recording enabled");
    order.push_back("waiting for main-book packet to activate database mapping...");
    order.push_back(desktop
                        ? "desktop capture recording is enabled; open the game main book to activate database mapping"
                        : "open the game main book before starting attendance capture");
    size_t prev = list;
    for (const auto& want : order) {
      size_t at = IndexOf(lines, want);
      ASSERT_NE(at, std::string::npos) << want << "\n" << r.output;
      EXPECT_GT(at, prev) << want;
      prev = at;
    }
    const bool has_any = std::find(devices.begin(), devices.end(), "any") != devices.end();
    EXPECT_EQ(IndexOf(lines, "[pcap] skip aggregate interface any because concrete interfaces are available") !=
                  std::string::npos,
              has_any && devices.size() > 1);
    for (const auto& d : devices) {
      const bool skipped =
          (d == "any" && devices.size() > 1) || d == "bluetooth-monitor" || d == "nflog" || d.rfind("dbus-", 0) == 0;
      const std::string start = "[pcap] start capture device=" + d + " filter=\"" + c.filter + "\"";
      if (skipped) {
        EXPECT_EQ(r.output.find("device=" + d + " "), std::string::npos) << d;
      } else if (d == "lo") {
        size_t at = IndexOf(lines, start);
        EXPECT_NE(at, std::string::npos) << start << "\n" << r.output;
        EXPECT_GT(at, prev);
      }
    }
    if (c.port_env == "abc") {
      EXPECT_NE(IndexOf(lines, "[pcap] invalid VELK_CAPTURE_PORT=\"abc\", using default 8001"), std::string::npos);
    }
  }
}

}  // namespace

namespace {

// An argument the service does not take stops it before it touches the working folder.
TEST(MainArguments, RefusedWithUsage) {
  fixtures::TempDir dir;
  for (const char* arg : {"--help", "serve", "-p 9000"}) {
    auto r = fixtures::RunCommand("cd " + fixtures::ShellQuote(dir.path().string()) + " && " +
                                  std::string(REZODAZEZO_BIN) + " " + arg + " 2>&1");
    EXPECT_EQ(r.status, 2) << arg;
    EXPECT_NE(r.output.find("usage: "), std::string::npos) << arg << ": " << r.output;
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << arg << " left files in the working folder";
  }
}

}  // namespace
