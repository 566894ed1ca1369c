#include "capture/entry.h"

#include <pcap/pcap.h>

#include <charconv>

#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"

namespace capture {

void WaitList::Add(int n) {
  std::lock_guard lock(mu_);
  count_ += n;
}

void WaitList::Done() {
  std::lock_guard lock(mu_);
  if (--count_ <= 0) cv_.notify_all();
}

void WaitList::Wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return count_ <= 0; });
}

int resolveCapturePort() {
  const std::string raw = common::TrimSpace(common::env::Get("VELK_CAPTURE_PORT"));
  if (raw.empty()) return kDefaultCapturePort;
  int port = 0;
  const char* end = raw.data() + raw.size();
  const char* begin = raw.data();
  if (*begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, port);
  if (ec != std::errc() || ptr != end || port < 1 || port > 65535) {
    LOGF("[pcap] invalid VELK_CAPTURE_PORT={}, using default 8001", common::Quote(raw));
    return kDefaultCapturePort;
  }
  return port;
}

bool shouldSkipCaptureDevice(const std::string& name) {
  return name == "bluetooth-monitor" || name == "nflog" || name == "dbus-session" || name == "dbus-system" ||
         common::HasPrefix(name, "dbus-");
}

common::Result<std::vector<CaptureDevice>> ListCaptureDevices() {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_if_t* all = nullptr;
  if (pcap_findalldevs(&all, errbuf) != 0) return common::Fail(errbuf);
  std::vector<CaptureDevice> out;
  for (pcap_if_t* d = all; d; d = d->next) {
    out.push_back({d->name ? d->name : "", d->description ? d->description : ""});
  }
  pcap_freealldevs(all);
  return out;
}

void LogCaptureDevices(const std::vector<CaptureDevice>& devices) {
  LOGF("available network interfaces:");
  for (size_t i = 0; i < devices.size(); ++i) {
    LOGF("  [{}] {} ({})", i + 1, devices[i].name, devices[i].description);
  }
}

std::vector<std::string> SelectCaptureDevices(const std::vector<CaptureDevice>& devices) {
  std::vector<std::string> out;
  for (const auto& d : devices) {
    if (d.name == "any" && devices.size() > 1) {
      LOGF("[pcap] skip aggregate interface any because concrete interfaces are available");
      continue;
    }
    if (shouldSkipCaptureDevice(d.name)) continue;
    out.push_back(d.name);
  }
  return out;
}

bool IsDesktopMode() { return common::TrimSpace(common::env::Get("VELK_DESKTOP")) == "1"; }

}  // namespace capture
