#include "capture/capture_loop.h"

#include <gtest/gtest.h>

#include "fixtures/log_capture.h"

namespace {

TEST(CaptureOnce, DeviceThatCannotBeOpenedEndsSessionWithOneLine) {
  capture::FrameHandler handler({}, nullptr);
  capture::Intake intake(handler, {});
  fixtures::LogCapture log;
  capture::captureOnce("nosuchdev0", intake);
  auto lines = log.Matching("[pcap] open device failed device=nosuchdev0 err=");
  ASSERT_EQ(lines.size(), 1u) << (log.Lines().empty() ? "" : log.Lines()[0]);
  EXPECT_NE(lines[0].find(" -- 需要管理员/root 权限；Windows 需安装 Npcap (https://npcap.com/#download)"),
            std::string::npos);
  EXPECT_EQ(log.Count("[pcap] start capture"), 0u);
}

}  // namespace
