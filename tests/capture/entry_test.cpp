#include "capture/entry.h"

#include <gtest/gtest.h>

#include "common/env.h"
#include "common/strings.h"
#include "fixtures/log_capture.h"

namespace {

// Restores one environment variable when the test ends.
class EnvGuard {
 public:
  explicit EnvGuard(std::string key) : key_(std::move(key)), old_(common::env::Lookup(key_)) {}
  ~EnvGuard() {
    if (old_)
      common::env::Set(key_, *old_);
    else
      common::env::Unset(key_);
  }
  void Set(const std::string& v) { common::env::Set(key_, v); }
  void Unset() { common::env::Unset(key_); }

 private:
  std::string key_;
  std::optional<std::string> old_;
};

TEST(ResolveCapturePort, Values) {
  EnvGuard env("VELK_CAPTURE_PORT");
  struct Case {
    std::optional<std::string> value;
    int want;
    bool logs;
  } cases[] = {
      {std::nullopt, 8001, false}, {"", 8001, false},     {"   ", 8001, false},
      {" 9000 ", 9000, false},     {"1", 1, false},       {"65535", 65535, false},
      {"0", 8001, true},           {"65536", 8001, true}, {"abc", 8001, true},
      {"-5", 8001, true},          {"80x", 8001, true},   {"99999999999", 8001, true},
  };
  for (const auto& c : cases) {
    if (c.value)
      env.Set(*c.value);
    else
      env.Unset();
    fixtures::LogCapture log;
    EXPECT_EQ(capture::resolveCapturePort(), c.want) << c.value.value_or("<unset>");
    if (c.logs) {
      EXPECT_TRUE(
          log.Has("[pcap] invalid VELK_CAPTURE_PORT=\"" + common::TrimSpace(*c.value) + "\", using default 8001"))
          << *c.value;
    } else {
      EXPECT_TRUE(log.Lines().empty()) << c.value.value_or("<unset>");
    }
  }
}

TEST(DesktopMode, OnlyOneTrimmed) {
  EnvGuard env("VELK_DESKTOP");
  for (auto [v, want] : std::vector<std::pair<std::string, bool>>{
           {"1", true}, {" 1\t", true}, {"true", false}, {"yes", false}, {"01", false}, {"", false}}) {
    env.Set(v);
    EXPECT_EQ(capture::IsDesktopMode(), want) << v;
  }
}

TEST(CaptureDevices, Selection) {
  using Devs = std::vector<capture::CaptureDevice>;
  struct Case {
    Devs devices;
    std::vector<std::string> want;
    size_t skip_lines;
  } cases[] = {
      {{{"any", ""}}, {"any"}, 0},
      {{{"any", "all"}, {"eth0", ""}, {"wlan0", ""}}, {"eth0", "wlan0"}, 1},
      {{{"dbus-system", ""}, {"nflog", ""}}, {}, 0},
      {{{"eth0", ""}, {"bluetooth-monitor", ""}, {"dbus-session", ""}, {"dbus-x", ""}, {"nfqueue", ""}, {"Any", ""}},
       {"eth0", "nfqueue", "Any"},
       0},
  };
  for (const auto& c : cases) {
    fixtures::LogCapture log;
    EXPECT_EQ(capture::SelectCaptureDevices(c.devices), c.want);
    EXPECT_EQ(log.Count("[pcap] skip aggregate interface any because concrete interfaces are available"), c.skip_lines);
  }
}

TEST(CaptureDevices, ListLines) {
  fixtures::LogCapture log;
  capture::LogCaptureDevices({{"eth0", "Intel"}, {"lo", ""}});
  EXPECT_EQ(log.Lines(),
            (std::vector<std::string>{"available network interfaces:", "  [1] eth0 (Intel)", "  [2] lo ()"}));
}

TEST(CaptureDevices, LibpcapListsDevices) {
  auto devices = capture::ListCaptureDevices();
  ASSERT_TRUE(devices) << devices.error().message();
  EXPECT_FALSE(devices->empty());
}

}  // namespace
