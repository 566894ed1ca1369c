#include "capture/capture_loop.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "capture/entry.h"
#include "common/log.h"
#include "common/text_format.h"

namespace capture {
namespace {

std::string HandleError(pcap_t* h, int status) {
  std::string detail = pcap_geterr(h);
  std::string text = pcap_statustostr(status);
  if (detail.empty() || status == PCAP_ERROR_PERM_DENIED || status == PCAP_ERROR_NO_SUCH_DEVICE) {
    return detail.empty() ? text : text + ": " + detail;
  }
  return detail;
}

}  // namespace

void DropWatch::Check(pcap_t* handle, const std::string& device) {
  // A file has no counters; a live handle that can't read them says so once.
  if (!handle || pcap_file(handle) != nullptr || failed_) return;
  pcap_stat st{};
  if (pcap_stats(handle, &st) != 0) {
    failed_ = true;
    LOGF("[pcap] drop counters unavailable device={} err={}", device, pcap_geterr(handle));
    return;
  }
  if (st.ps_drop == kernel_ && st.ps_ifdrop == interface_) return;
  // The counters are 32 bits wide and wrap; the difference still holds.
  const uint32_t kernel_new = st.ps_drop - kernel_;
  const uint32_t interface_new = st.ps_ifdrop - interface_;
  kernel_ = st.ps_drop;
  interface_ = st.ps_ifdrop;
  LOGF(
      "[pcap] packets lost before capture device={} kernel_dropped=+{} (total {}) interface_dropped=+{} (total {}) "
      "received={}",
      device, kernel_new, st.ps_drop, interface_new, st.ps_ifdrop, st.ps_recv);
}

namespace {

// Reads the drop counters of a live handle on a thread of its own while the session lasts: the reading thread
// may wait for ever in libpcap once traffic stops, and the drops of a burst that has ended must still be logged.
class DropTicker {
 public:
  DropTicker(pcap_t* handle, const std::string& device) {
    if (pcap_file(handle) != nullptr) return;
    thread_ = std::jthread([this, handle, &device](std::stop_token stop) {
      std::unique_lock lock(mu_);
      while (!wake_.wait_for(lock, stop, kDropCheckInterval, [] { return false; }) && !stop.stop_requested()) {
        drops_.Check(handle, device);
      }
    });
  }
  // Ends the thread, then reads the counters a last time.
  void Finish(pcap_t* handle, const std::string& device) {
    thread_ = {};
    drops_.Check(handle, device);
  }

 private:
  std::mutex mu_;
  std::condition_variable_any wake_;
  DropWatch drops_;
  std::jthread thread_;
};

int64_t readPackets(pcap_t* handle, const std::string& device, Intake& intake) {
  const int link_type = pcap_datalink(handle);
  int64_t seen = 0;
  int errors_in_row = 0;
  DropTicker drops(handle, device);
  for (;;) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle, &hdr, &data);
    if (rc == 1) {
      errors_in_row = 0;
      ++seen;
      DecodedPacket pkt = DecodePacket(link_type, std::span<const uint8_t>(data, hdr->caplen));
      pkt.captured = std::chrono::seconds(hdr->ts.tv_sec) + std::chrono::microseconds(hdr->ts.tv_usec);
      intake.handlePacket(pkt, device);
      continue;
    }
    if (rc == 0) continue;              // read time-out: wait on
    if (rc == PCAP_ERROR_BREAK) break;  // end of the packet source
    if (++errors_in_row == 1) LOGF("[pcap] read error device={} err={}", device, pcap_geterr(handle));
    if (errors_in_row >= kMaxReadErrorsInRow) {
      LOGF("[pcap] ending capture session device={} after {} read errors in a row", device, errors_in_row);
      break;
    }
    std::this_thread::sleep_for(kReadErrorPause);
  }
  drops.Finish(handle, device);
  return seen;
}

}  // namespace

common::Result<pcap_t*> openLiveCapture(const std::string& device) {
  char errbuf[PCAP_ERRBUF_SIZE] = {};
  pcap_t* h = pcap_create(device.c_str(), errbuf);
  if (!h) return common::Fail(errbuf);
  auto fail = [&](int status) {
    std::string msg = HandleError(h, status);
    pcap_close(h);
    return common::Fail(msg);
  };
  if (int rc = pcap_set_snaplen(h, kSnapLen); rc != 0) return fail(rc);
  if (int rc = pcap_set_promisc(h, 1); rc != 0) return fail(rc);
  if (int rc = pcap_set_timeout(h, kReadTimeoutMs); rc != 0) return fail(rc);
  if (int rc = pcap_set_buffer_size(h, kKernelBufferBytes); rc != 0) {
    LOGF("[pcap] set buffer size failed device={} err={}", device, HandleError(h, rc));
  }
  if (int rc = pcap_activate(h); rc < 0) return fail(rc);
  return h;
}

common::Result<SessionResult> captureSession(pcap_t* handle, const std::string& device, int port, Intake& intake) {
  const std::string filter = "tcp port " + std::to_string(port);
  bpf_program prog{};
  if (pcap_compile(handle, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0) {
    std::string err = pcap_geterr(handle);
    LOGF("[pcap] set filter failed device={} filter={} err={}", device, common::Quote(filter), err);
    return common::Fail(err);
  }
  int rc = pcap_setfilter(handle, &prog);
  pcap_freecode(&prog);
  if (rc != 0) {
    std::string err = pcap_geterr(handle);
    LOGF("[pcap] set filter failed device={} filter={} err={}", device, common::Quote(filter), err);
    return common::Fail(err);
  }
  LOGF("[pcap] start capture device={} filter={}", device, common::Quote(filter));
  const auto started = std::chrono::steady_clock::now();
  SessionResult r;
  r.packets = readPackets(handle, device, intake);
  r.elapsed = std::chrono::steady_clock::now() - started;
  const std::string elapsed = common::FormatDuration(std::chrono::round<std::chrono::seconds>(r.elapsed));
  if (r.packets > 0) {
    LOGF("[pcap] capture session stopped device={} packets_seen={} elapsed={}", device, r.packets, elapsed);
  } else {
    LOGF(
        "[pcap] capture session on device={} ended with 0 packets in {} (filter={}). 排查: 端口{}是否正确? "
        "是否已安装 Npcap/Libpcap? 是否以管理员运行? 游戏是否正在与服务器通信?",
        device, elapsed, common::Quote(filter), port);
  }
  return r;
}

void captureOnce(const std::string& device, Intake& intake) {
  const int port = resolveCapturePort();
  auto handle = openLiveCapture(device);
  if (!handle) {
    LOGF("[pcap] open device failed device={} err={} -- 需要管理员/root 权限；Windows 需安装 Npcap ({})", device,
         handle.error().message(), kCaptureDriverURL);
    return;
  }
  (void)captureSession(*handle, device, port, intake);
  pcap_close(*handle);
}

void runCaptureLoop(const std::string& device, WaitList*, Intake& intake) {
  // The wait list keeps its count: this task never ends.
  for (;;) {
    try {
      captureOnce(device, intake);
    } catch (const std::exception& e) {
      LOGF("[pcap] capture session failed device={} err={}", device, e.what());
    } catch (...) {
      LOGF("[pcap] capture session failed device={} with an unknown error", device);
    }
    LOGF("[pcap] capture loop ended device={}; restarting in 3s", device);
    std::this_thread::sleep_for(kRestartDelay);
  }
}

}  // namespace capture
