#include "capture/capture_loop.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "capture/entry.h"
#include "capture/filter.h"
#include "capture/losses.h"
#include "common/log.h"
#include "common/text_format.h"
#include "config/config.h"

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

size_t PacketQueueBytes() {
  auto cfg = config::AppConfig();
  return static_cast<size_t>(cfg ? cfg->Capture.QueueMB : config::kDefaultCaptureQueueMB) << 20;
}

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
  AddKernelDropped(static_cast<int64_t>(kernel_new) + static_cast<int64_t>(interface_new));
  LOGF(
      "[pcap] packets lost before capture device={} kernel_dropped=+{} (total {}) interface_dropped=+{} (total {}) "
      "received={}",
      device, kernel_new, st.ps_drop, interface_new, st.ps_ifdrop, st.ps_recv);
}

namespace {

// Packets longer than the snap length: their tails are data the capture never saw, counted and noted.
class SnapCuts {
 public:
  void Note(const std::string& device, uint32_t caplen, uint32_t len, TimePoint now) {
    ++packets_;
    bytes_ += len - caplen;
    if (!notes_.Pass(now)) return;
    TellHeldBack(device, now);
    LOGF(
        "[pcap] packet longer than the snap length, its tail not captured device={} captured={} length={} "
        "cut_packets={} unseen_bytes={}",
        device, caplen, len, packets_, bytes_);
  }
  void TellHeldBack(const std::string& device, TimePoint now) {
    if (const int64_t n = notes_.TakeHeldBack(now); n > 0) {
      LOGF("[pcap] held back notes device={} kind=snap-length count={} cut_packets={} unseen_bytes={}", device, n,
           packets_, bytes_);
    }
  }
  bool Due(TimePoint now) const { return notes_.Due(now); }

 private:
  int64_t packets_ = 0;
  uint64_t bytes_ = 0;
  NoteThrottle notes_;
};

// Packets the reading thread dropped because the queue was full: counted and noted, throttled. The reader
// notes them and the session's timer tells the count held back once a burst is over, each under mu_, which
// the handling thread never takes.
class QueueDrops {
 public:
  explicit QueueDrops(size_t max_bytes) : max_bytes_(max_bytes) {}
  void Note(const std::string& device, uint32_t len) {
    std::lock_guard lock(mu_);
    ++packets_;
    bytes_ += len;
    AddDroppedPackets(1);
    const TimePoint now = Clock::now();
    if (!notes_.Pass(now)) return;
    LOGF(
        "[pcap] packet queue full, packet dropped device={} queue_bytes_max={} dropped_packets={} "
        "dropped_bytes={} notes_held_back={}",
        device, max_bytes_, packets_, bytes_, notes_.TakeHeldBack(now));
  }
  void TellHeldBack(const std::string& device) {
    std::lock_guard lock(mu_);
    TellHeldBackLocked(device, Clock::now());
  }
  // The count held back, once the throttle's interval has passed since the last line.
  void TellIfDue(const std::string& device) {
    std::lock_guard lock(mu_);
    if (const TimePoint now = Clock::now(); notes_.Due(now)) TellHeldBackLocked(device, now);
  }

 private:
  void TellHeldBackLocked(const std::string& device, TimePoint now) {
    if (const int64_t n = notes_.TakeHeldBack(now); n > 0) {
      LOGF("[pcap] held back notes device={} kind=packet-queue-full count={} dropped_packets={} dropped_bytes={}",
           device, n, packets_, bytes_);
    }
  }

  const size_t max_bytes_;
  std::mutex mu_;
  int64_t packets_ = 0;
  uint64_t bytes_ = 0;
  NoteThrottle notes_;
};

// What the reading thread and the session's timer share, under mu: the reader holds it while it handles a
// packet and the timer while it works, so the frames the timer hands on keep their order with the reader's.
struct SessionShared {
  std::mutex mu;
  int64_t packets = 0;
  std::chrono::microseconds last_captured{0};  // the time stamp of the packet handled last
  SnapCuts cuts;
};

// The timer of a live session, on a thread of its own: the reading thread may wait for ever in libpcap once
// traffic stops, yet the holes of a burst that has ended must still be given up, and its drops logged.
class SessionTicker {
 public:
  SessionTicker(pcap_t* handle, const std::string& device, Intake& intake, SessionShared& shared,
                QueueDrops& queue_drops) {
    if (pcap_file(handle) != nullptr) return;
    thread_ = std::jthread([this, handle, &device, &intake, &shared, &queue_drops](const std::stop_token& stop) {
      std::unique_lock lock(mu_);
      auto next_drop_check = std::chrono::steady_clock::now() + kDropCheckInterval;
      while (!wake_.wait_for(lock, stop, kHoleCheckInterval, [] { return false; }) && !stop.stop_requested()) {
        const auto wall = std::chrono::steady_clock::now();
        if (wall >= next_drop_check) {
          drops_.Check(handle, device);
          next_drop_check = wall + kDropCheckInterval;
        }
        GiveUpHoles(device, intake, shared, wall);
        queue_drops.TellIfDue(device);
      }
    });
  }
  // Ends the thread, then reads the counters a last time.
  void Finish(pcap_t* handle, const std::string& device) {
    thread_ = {};
    drops_.Check(handle, device);
  }

 private:
  // The capture's own time: the packet handled last, moved on by the time the reader has waited since. A
  // reader still busy with a backlog does not move it, so a retransmission still queued is not given up on.
  // A reader that holds the lock is busy: the next tick will do.
  void GiveUpHoles(const std::string& device, Intake& intake, SessionShared& shared,
                   std::chrono::steady_clock::time_point wall) {
    std::unique_lock held(shared.mu, std::try_to_lock);
    if (!held || shared.packets == 0) return;
    if (shared.packets != packets_) {
      packets_ = shared.packets;
      quiet_since_ = wall;
    }
    const TimePoint now = TimePoint(shared.last_captured) + (wall - quiet_since_);
    intake.giveUpStaleHoles(device, now);
    if (shared.cuts.Due(now)) shared.cuts.TellHeldBack(device, now);
  }

  std::mutex mu_;
  std::condition_variable_any wake_;
  DropWatch drops_;
  int64_t packets_ = 0;
  std::chrono::steady_clock::time_point quiet_since_{};
  std::jthread thread_;
};

// Packets copied off the ring, back to back in chunks, with their headers. Chunks, unlike one growing buffer,
// are never copied again as a burst grows, and are kept for the next burst so its pages are already there.
constexpr size_t kPacketChunkBytes = 1u << 20;  // holds the largest packet (kSnapLen)
constexpr size_t kSpareChunks = 16;

struct PacketBatch {
  struct Entry {
    std::chrono::microseconds captured{0};
    uint32_t caplen = 0;
    uint32_t len = 0;
    const uint8_t* data = nullptr;
  };
  struct Chunk {
    std::unique_ptr<uint8_t[]> data;
    size_t used = 0;
  };
  std::vector<Entry> entries;
  std::vector<Chunk> chunks;
  size_t bytes = 0;
};

// The queue between the reading thread and the handling thread: the reader fills one batch while the
// handler works through the other.
class PacketQueue {
 public:
  PacketQueue(bool wait_when_full, size_t max_bytes) : wait_(wait_when_full), max_bytes_(max_bytes) {}

  // False when a live packet was dropped because the queue is full.
  bool Push(const pcap_pkthdr& hdr, const u_char* data) {
    std::unique_lock lock(mu_);
    if (filling_.bytes + hdr.caplen > max_bytes_ && !filling_.entries.empty()) {
      if (!wait_) return false;
      room_cv_.wait(lock, [&] { return filling_.entries.empty(); });
    }
    if (filling_.chunks.empty() || filling_.chunks.back().used + hdr.caplen > kPacketChunkBytes) {
      filling_.chunks.push_back(NewChunkLocked());
    }
    PacketBatch::Chunk& chunk = filling_.chunks.back();
    uint8_t* to = chunk.data.get() + chunk.used;
    std::memcpy(to, data, hdr.caplen);
    chunk.used += hdr.caplen;
    filling_.bytes += hdr.caplen;
    filling_.entries.push_back(
        {std::chrono::seconds(hdr.ts.tv_sec) + std::chrono::microseconds(hdr.ts.tv_usec), hdr.caplen, hdr.len, to});
    const bool wake = handler_waits_;
    lock.unlock();
    if (wake) work_cv_.notify_one();
    return true;
  }
  // Gives back the chunks of a handled batch, then swaps the queued packets into it; false once closed and
  // drained.
  bool Take(PacketBatch& out) {
    {
      std::unique_lock lock(mu_);
      for (auto& c : out.chunks) {
        if (spare_.size() >= kSpareChunks) break;
        c.used = 0;
        spare_.push_back(std::move(c));
      }
      out.chunks.clear();
      out.entries.clear();
      out.bytes = 0;
      handler_waits_ = true;
      work_cv_.wait(lock, [&] { return !filling_.entries.empty() || closed_; });
      handler_waits_ = false;
      if (filling_.entries.empty()) return false;
      std::swap(filling_, out);
    }
    room_cv_.notify_one();
    return true;
  }
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    work_cv_.notify_one();
  }

 private:
  PacketBatch::Chunk NewChunkLocked() {
    if (spare_.empty()) return {std::make_unique_for_overwrite<uint8_t[]>(kPacketChunkBytes), 0};
    PacketBatch::Chunk c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }

  const bool wait_;
  const size_t max_bytes_;
  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable room_cv_;
  PacketBatch filling_;
  std::vector<PacketBatch::Chunk> spare_;
  bool handler_waits_ = false;
  bool closed_ = false;
};

// The handling thread: headers decoded, then the intake (reassembly, frame cutting, hand-off), under the lock
// the session's timer shares.
void handlePackets(PacketQueue& queue, int link_type, const std::string& device, Intake& intake,
                   SessionShared& shared) {
  PacketBatch batch;
  int64_t handled = 0;
  while (queue.Take(batch)) {
    for (const PacketBatch::Entry& e : batch.entries) {
      ++handled;
      DecodedPacket pkt = DecodePacket(link_type, std::span<const uint8_t>(e.data, e.caplen));
      pkt.captured = e.captured;
      std::lock_guard lock(shared.mu);
      if (e.caplen < e.len) shared.cuts.Note(device, e.caplen, e.len, TimePoint(pkt.captured));
      // A fault in one packet costs that packet, never the session's handling thread.
      try {
        intake.handlePacket(pkt, device);
      } catch (const std::exception& ex) {
        LOGF("[pcap] packet handling failed device={} err={}", device, ex.what());
      }
      shared.packets = handled;
      shared.last_captured = pkt.captured;
    }
  }
}

int64_t readPackets(pcap_t* handle, const std::string& device, Intake& intake) {
  const int link_type = pcap_datalink(handle);
  int64_t seen = 0;
  int errors_in_row = 0;
  SessionShared shared;
  const size_t queue_bytes = PacketQueueBytes();
  QueueDrops drops(queue_bytes);
  SessionTicker ticker(handle, device, intake, shared, drops);
  PacketQueue queue(pcap_file(handle) != nullptr, queue_bytes);
  std::thread handler([&] { handlePackets(queue, link_type, device, intake, shared); });
  for (;;) {
    pcap_pkthdr* hdr = nullptr;
    const u_char* data = nullptr;
    int rc = pcap_next_ex(handle, &hdr, &data);
    if (rc == 1) {
      errors_in_row = 0;
      ++seen;
      if (!queue.Push(*hdr, data)) drops.Note(device, hdr->len);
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
  queue.Close();
  handler.join();
  drops.TellHeldBack(device);
  ticker.Finish(handle, device);
  shared.cuts.TellHeldBack(device, TimePoint(shared.last_captured));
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
  const std::string filter = GameTrafficFilter(port, pcap_datalink(handle));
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

bool OpenFailureNotes::Pass(const std::string& err, Clock::time_point now) {
  if (last_err_ == err && now - last_shown_ < kOpenFailureInterval) {
    ++held_back_;
    return false;
  }
  last_err_ = err;
  last_shown_ = now;
  return true;
}

int64_t OpenFailureNotes::TakeHeldBack() {
  const int64_t n = held_back_;
  held_back_ = 0;
  return n;
}

namespace {

void tellHeldBackOpenFailures(const std::string& device, OpenFailureNotes& notes) {
  if (const int64_t n = notes.TakeHeldBack(); n > 0) {
    LOGF("[pcap] held back notes device={} kind=open-failure count={}", device, n);
  }
}

// Whether the turn's lines are written: false for a failure the notes hold back.
bool captureOnceNoted(const std::string& device, Intake& intake, OpenFailureNotes& notes,
                      OpenFailureNotes::Clock::time_point now) {
  const int port = resolveCapturePort();
  auto handle = openLiveCapture(device);
  if (!handle) {
    const std::string err = handle.error().message();
    if (!notes.Pass(err, now)) return false;
    tellHeldBackOpenFailures(device, notes);
    LOGF("[pcap] open device failed device={} err={} -- 需要管理员/root 权限；Windows 需安装 Npcap ({})", device, err,
         kCaptureDriverURL);
    return true;
  }
  tellHeldBackOpenFailures(device, notes);
  notes.Opened();
  (void)captureSession(*handle, device, port, intake);
  pcap_close(*handle);
  return true;
}

}  // namespace

// A single turn holds nothing back: fresh notes pass its first failure.
void captureOnce(const std::string& device, Intake& intake) {
  OpenFailureNotes fresh;
  (void)captureOnceNoted(device, intake, fresh, OpenFailureNotes::Clock::now());
}

void captureTurn(const std::string& device, Intake& intake, OpenFailureNotes& notes,
                 OpenFailureNotes::Clock::time_point now) {
  bool shown = true;
  try {
    shown = captureOnceNoted(device, intake, notes, now);
  } catch (const std::exception& e) {
    LOGF("[pcap] capture session failed device={} err={}", device, e.what());
  } catch (...) {
    LOGF("[pcap] capture session failed device={} with an unknown error", device);
  }
  if (shown) LOGF("[pcap] capture loop ended device={}; restarting in 3s", device);
}

void runCaptureLoop(const std::string& device, WaitList*, Intake& intake) {
  // The wait list keeps its count: this task never ends.
  OpenFailureNotes notes;
  for (;;) {
    captureTurn(device, intake, notes, OpenFailureNotes::Clock::now());
    std::this_thread::sleep_for(kRestartDelay);
  }
}

}  // namespace capture
