#include "service/runtime_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <sstream>

#include "common/log.h"
#include "common/paths.h"
#include "fixtures/log.h"
#include "fixtures/process.h"
#include "fixtures/temp_dir.h"

namespace {
namespace fs = std::filesystem;

TEST(RingBuffer, SplitsLinesAndDropsEmptyPieces) {
  service::RingBuffer buf(10);
  EXPECT_EQ(buf.Write(""), 0u);
  EXPECT_EQ(buf.Write("2025/03/01 14:05:09 x.cpp:1: a\n\nb\n"), 34u);
  EXPECT_EQ(buf.Snapshot(0, ""), (std::vector<std::string>{"2025/03/01 14:05:09 x.cpp:1: a", "b"}));
  buf.Write("c\r\n");
  EXPECT_EQ(buf.Snapshot(1, ""), std::vector<std::string>{"c\r"});
}

TEST(RingBuffer, KeepsTheNewestLinesOnly) {
  service::RingBuffer buf(service::kRuntimeLogBufferMax);
  for (int i = 1; i <= 5001; ++i) buf.Write("line " + std::to_string(i) + "\n");
  EXPECT_EQ(buf.Len(), 5000u);
  auto all = buf.Snapshot(0, "");
  EXPECT_EQ(all.front(), "line 2");
  EXPECT_EQ(all.back(), "line 5001");
  buf.Clear();
  EXPECT_EQ(buf.Len(), 0u);
  EXPECT_TRUE(buf.Snapshot(0, "").empty());
}

TEST(RingBuffer, KeywordIsTrimmedAndCaseBlind) {
  service::RingBuffer buf(100);
  buf.Write("[pcap] started\nan ERROR here\nquiet\n[pcap] second\n");
  EXPECT_EQ(buf.Snapshot(0, " pcap "), (std::vector<std::string>{"[pcap] started", "[pcap] second"}));
  EXPECT_EQ(buf.Snapshot(0, "error"), std::vector<std::string>{"an ERROR here"});
  EXPECT_EQ(buf.Snapshot(1, "PCAP"), std::vector<std::string>{"[pcap] second"});
  EXPECT_TRUE(buf.Snapshot(5, "nothing").empty());
}

TEST(TailLogFile, WindowKeywordAndLimits) {
  fixtures::TempDir dir;
  std::string path = dir.Join("x.log");
  fixtures::WriteFile(path, "one\r\ntwo\n\nthree [pcap]\nfour");
  EXPECT_EQ(service::tailLogFile(path, 2, ""), (std::vector<std::string>{"three [pcap]", "four"}));
  EXPECT_EQ(service::tailLogFile(path, 10, ""), (std::vector<std::string>{"one", "two", "", "three [pcap]", "four"}));
  EXPECT_EQ(service::tailLogFile(path, 10, " PCAP"), std::vector<std::string>{"three [pcap]"});
  EXPECT_TRUE(service::tailLogFile(path, 0, "").empty());
  EXPECT_TRUE(service::tailLogFile("", 5, "").empty());
  EXPECT_TRUE(service::tailLogFile(dir.Join("missing.log"), 5, "").empty());
}

TEST(TailLogFile, OverlongLineEndsTheTail) {
  fixtures::TempDir dir;
  std::string path = dir.Join("x.log");
  fixtures::WriteFile(path, "a\nb\n" + std::string((1 << 20) + 10, 'x') + "\nc\n");
  EXPECT_EQ(service::tailLogFile(path, 10, ""), (std::vector<std::string>{"a", "b"}));
}

TEST(RuntimeLogPath, PlacementRules) {
  std::string exe_log = (fs::path(common::ExecutableDir()) / "rezodazezo.log").string();
  struct Case {
    const char *log_path, *db_path, *data_dir;
    std::string want;
  } cases[] = {
      {"/l/x.log", "/d/system.db", "/v", "/l/x.log"},
      {nullptr, "/d/system.db", "/v", "/d/rezodazezo.log"},
      {nullptr, " /d/system.db ", nullptr, "/d/rezodazezo.log"},
      {nullptr, "system.db", "/v", "/v/rezodazezo.log"},
      {nullptr, nullptr, "/v", "/v/rezodazezo.log"},
      {"  ", nullptr, nullptr, exe_log},
  };
  for (const auto& c : cases) {
    fixtures::ScopedEnv env;
    for (auto [k, v] :
         {std::pair{"VELK_LOG_PATH", c.log_path}, {"DB_PATH", c.db_path}, {"VELK_DATA_DIR", c.data_dir}}) {
      if (v)
        env.Set(k, v);
      else
        env.Unset(k);
    }
    EXPECT_EQ(service::resolveRuntimeLogPath(), c.want);
  }
}

TEST(RuntimeLog, LinesReachRingAndFileWithPrefix) {
  fixtures::TempDir dir;
  fixtures::ScopedEnv env;
  env.Set("VELK_LOG_PATH", dir.Join("sub/run.log"));
  service::InitRuntimeLog();
  service::InitRuntimeLog();  // a second call changes nothing
  const std::string path = service::RuntimeLogPath();
  LOGF("marker-{} a\n\nb", 42);

  std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} runtime_log_test\.cpp:\d+: marker-42 a$)");
  auto lines = service::GetRuntimeLogs(2, "");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], prefix)) << lines[0];
  EXPECT_EQ(lines[1], "b");
  common::Logger().flush();  // the file is written out every few milliseconds
  EXPECT_NE(fixtures::ReadFile(path).find("runtime_log_test.cpp"), std::string::npos);

  // A keyword that misses the ring is looked for in the file.
  service::RuntimeBuffer().Clear();
  EXPECT_EQ(service::GetRuntimeLogs(0, "marker-42").size(), 1u);

  service::ClearRuntimeLogs();
  auto after = service::GetRuntimeLogs(0, "");
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0].find("[runtime-log] memory buffer cleared at "), std::string::npos);
  auto stats = service::RuntimeLogStats();
  EXPECT_EQ(stats["buffer_count"], 1);
  EXPECT_EQ(stats["buffer_max"], 5000);
  EXPECT_EQ(stats["file_exists"], true);
  EXPECT_EQ(stats["path"], path);
}

TEST(CapLogMessage, CutsAtACharacterBoundaryWithANote) {
  const size_t max = common::kMaxLogMessageBytes;
  const std::string fits(max, 'a');
  EXPECT_EQ(common::CapLogMessage(fits), fits);
  const std::string wide = std::string(max - 1, 'a') + "名";  // the character spans the cut
  EXPECT_EQ(common::CapLogMessage(wide),
            std::string(max - 1, 'a') + " …[cut: " + std::to_string(max + 2) + " bytes in all]");
}

// Console, ring and file each get the cut line, however large the message.
TEST(RuntimeLog, OverlongMessagesAreCutOnEveryOutput) {
  fixtures::InitTestLog();
  fixtures::TempDir dir;
  const std::string path = service::RuntimeLogPath();
  common::Logger().flush();
  const auto file_before = fs::file_size(path);
  const std::string console = dir.Join("stdout.txt");
  std::fflush(stdout);
  const int saved = ::dup(1);
  const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(out, 1);
  LOGF("cut-marker {}", std::string(2 << 20, 'z'));
  common::Logger().flush();
  ::dup2(saved, 1);
  ::close(out);
  ::close(saved);

  const std::string note = " …[cut: " + std::to_string((2 << 20) + 11) + " bytes in all]";
  auto lines = service::RuntimeBuffer().Snapshot(1, "cut-marker");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_LT(lines[0].size(), common::kMaxLogMessageBytes + 128);
  EXPECT_TRUE(lines[0].ends_with(note)) << lines[0].substr(lines[0].size() - 60);
  EXPECT_LT(fs::file_size(path) - file_before, common::kMaxLogMessageBytes + 128);
  const std::string printed = fixtures::ReadFile(console);
  EXPECT_LT(printed.size(), common::kMaxLogMessageBytes + 128);
  EXPECT_TRUE(printed.ends_with(note + "\n")) << printed.size();
}

TEST(RuntimeLog, ServiceWritesStartLinesToFileBesideDatabase) {
  fixtures::TempDir dir;
  fixtures::Process p(fixtures::ServiceBinary(), dir.str(),
                      {{"DB_PATH", dir.Join("db/system.db")}, {"SERVER_PORT", "0"}},
                      {"VELK_LOG_PATH", "VELK_DATA_DIR", "VELK_DESKTOP"});
  ASSERT_TRUE(p.WaitFor("version: 1.0.0-dbv2", 10000)) << p.Output();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} main\.cpp:\d+: rezoDazezo started)");
  EXPECT_TRUE(std::regex_search(p.Output(), line)) << p.Output();
  auto file = fixtures::ReadFile(dir.Join("db/rezodazezo.log"));
  EXPECT_TRUE(std::regex_search(file, line)) << file;
  EXPECT_NE(file.find("[runtime-log] initialized path=" + dir.Join("db/rezodazezo.log") + " buffer_max=5000"),
            std::string::npos);
}

// Lines wait in buffers between flushes; a normal exit still writes every one out, to the file and the
// console in the same order.
TEST(RuntimeLog, ExitWritesOutEveryBufferedLine) {
  fixtures::TempDir dir;
  fixtures::WriteFile(dir.Join("file"), "not a folder");
  fixtures::Process p(
      fixtures::ServiceBinary(), dir.str(),
      {{"DB_PATH", dir.Join("file/system.db")}, {"VELK_LOG_PATH", dir.Join("run.log")}, {"SERVER_PORT", "0"}},
      {"VELK_DATA_DIR", "VELK_DESKTOP", "DB_DRIVER"});
  ASSERT_EQ(p.WaitExit(10000), 1) << p.Output();
  std::vector<std::string> logged;
  std::istringstream file(fixtures::ReadFile(dir.Join("run.log")));
  for (std::string line; std::getline(file, line);) logged.push_back(line);
  ASSERT_GE(logged.size(), 2u);
  EXPECT_NE(logged.back().find("failed to connect local SQLite system database"), std::string::npos) << logged.back();
  std::vector<std::string> printed;
  std::istringstream out(p.Output());
  for (std::string line; std::getline(out, line);) {
    if (std::find(logged.begin(), logged.end(), line) != logged.end()) printed.push_back(line);
  }
  EXPECT_EQ(printed, logged);
}

}  // namespace
