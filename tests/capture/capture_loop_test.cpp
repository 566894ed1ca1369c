#include "capture/capture_loop.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"

namespace {

// Each single turn has notes of its own: a second one on the same failing device, at once, writes its line too.
TEST(CaptureOnce, DeviceThatCannotBeOpenedEndsSessionWithOneLine) {
  capture::FrameHandler handler({}, nullptr);
  capture::Intake intake(handler, {});
  for (int turn = 1; turn <= 2; ++turn) {
    SCOPED_TRACE(turn);
    fixtures::LogCapture log;
    capture::captureOnce("nosuchdev0", intake);
    auto lines = log.Matching("[pcap] open device failed device=nosuchdev0 err=");
    ASSERT_EQ(lines.size(), 1u) << (log.Lines().empty() ? "" : log.Lines()[0]);
    EXPECT_NE(lines[0].find(" -- 需要管理员/root 权限；Windows 需安装 Npcap (https://npcap.com/#download)"),
              std::string::npos);
    EXPECT_EQ(log.Count("[pcap] start capture"), 0u);
    EXPECT_EQ(log.Count("[pcap] held back notes"), 0u);
  }
}

// A device that is down fails at every restart, three seconds apart: 21 minutes of turns write its lines at
// 0, 10 and 20 minutes, each after the first with the count of the 199 turns not shown.
TEST(CaptureTurn, DeviceThatKeepsFailingToOpenWritesOncePerIntervalWithTheCount) {
  capture::FrameHandler handler({}, nullptr);
  capture::Intake intake(handler, {});
  capture::OpenFailureNotes notes;
  fixtures::LogCapture log;
  const auto start = capture::OpenFailureNotes::Clock::now();
  const int turns = static_cast<int>(std::chrono::minutes(21) / capture::kRestartDelay);
  for (int i = 0; i < turns; ++i) capture::captureTurn("nosuchdev1", intake, notes, start + i * capture::kRestartDelay);

  std::vector<std::string> kinds;
  for (const auto& line : log.Lines()) {
    if (line.starts_with("[pcap] open device failed device=nosuchdev1 err=")) {
      EXPECT_NE(line.find("需要管理员/root 权限；Windows 需安装 Npcap"), std::string::npos) << line;
      kinds.emplace_back("open");
    } else if (line == "[pcap] capture loop ended device=nosuchdev1; restarting in 3s") {
      kinds.emplace_back("restart");
    } else if (line.starts_with("[pcap] held back notes device=nosuchdev1 kind=open-failure ")) {
      EXPECT_EQ(line, "[pcap] held back notes device=nosuchdev1 kind=open-failure count=199");
      kinds.emplace_back("held");
    }
  }
  const std::vector<std::string> want = {"open", "restart", "held", "open", "restart", "held", "open", "restart"};
  EXPECT_EQ(kinds, want);
}

TEST(OpenFailureNotes, AnotherErrorOrAnOpenInBetweenIsWrittenAtOnce) {
  using namespace std::chrono_literals;
  const auto t0 = capture::OpenFailureNotes::Clock::now();
  struct Step {
    const char* what;  // "fail:<err>" or "opened"
    std::chrono::seconds at;
    bool written;
    int64_t held_back;  // told before the line when it is written
  };
  const Step steps[] = {
      {"fail:down", 0s, true, 0},    {"fail:down", 3s, false, 0},   {"fail:down", 599s, false, 0},
      {"fail:gone", 602s, true, 2},  {"fail:gone", 605s, false, 0}, {"opened", 608s, false, 1},
      {"fail:gone", 611s, true, 0},  {"fail:gone", 1211s, true, 0}, {"fail:gone", 1214s, false, 0},
      {"fail:gone", 1811s, true, 1},
  };
  capture::OpenFailureNotes notes;
  for (const auto& s : steps) {
    const std::string what = s.what;
    SCOPED_TRACE(what + " at " + std::to_string(s.at.count()) + "s");
    if (what == "opened") {
      EXPECT_EQ(notes.TakeHeldBack(), s.held_back);
      notes.Opened();
      continue;
    }
    EXPECT_EQ(notes.Pass(what.substr(5), t0 + s.at), s.written);
    if (s.written) {
      EXPECT_EQ(notes.TakeHeldBack(), s.held_back);
    }
  }
}

}  // namespace
