// Game sessions through a lossy link into the real service: a game server stand-in in one network namespace sends
// member lists and battle reports over several connections to clients in another, through a wire that delays,
// loses and reorders; the service captures on the client's interface. Beside it a capture of its own (libpcap with a
// large buffer, as tcpdump would) records the same packets, and its reassembly says which frames a capture could have
// stored whole. Prints, per run, what the service stored against that reference, its kernel drops and its peak RSS.
// A measurement, not a test: it always exits 0. Run it as root inside the client's namespace
// (bench/lossy_link_runs.sh builds the namespaces and the wire).
//
//   lossy_session --server-ns NS --device DEV --server-ip IP [--connections C] [--frames N] [--binary PATH]
//                 [--wire-pid PID --outage-at S --outage-s S] [--keep-log PATH] [--pcap PATH] [--label TEXT]
//                 [--no-book-wait] [--mb-per-s R]
// --mb-per-s paces the session to R MB/s over all connections (default: as fast as the link takes it), so that an
// outage falls inside it.
// --store-wait ends the wait for the store after S seconds from the first send (default 1800) even while rows come.
// --frames is the session's total over all connections; each connection starts with a main book.
// --wire-pid with --outage-at sends the wire SIGUSR1 S seconds after the first send, and again --outage-s later.
// --pcap writes the reference capture to a file as well, for tshark.
// Each connection's lists follow once the client has acknowledged its main book, as they follow a main book opened
// in the game; --no-book-wait sends them right behind it, so that a late first segment falls behind them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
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
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/naming.h"
#include "fixtures/frame_builder.h"
#include "fixtures/game_socket.h"
#include "fixtures/member_list.h"
#include "fixtures/temp_dir.h"
#include "live_service.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr uint16_t kGamePort = 8001;
constexpr const char* kHttpPort = "19533";
constexpr auto kSettle = 15s;         // the stored counts unchanged this long end the wait
constexpr auto kDeliveryWait = 120s;  // the clients' reads of everything sent, through outages and backoff
constexpr int64_t kBattleBase = 8000000000LL;
constexpr int64_t kMarkerBase = 50000000;  // the one member each list holds alone
constexpr int kBaseMembers = 10;
constexpr int kMemberListEvery = 4;  // one frame in four a member list, the rest battle reports

struct Options {
  std::string server_ns;
  std::string device;
  std::string server_ip;
  int connections = 4;
  int64_t frames = 10000;
  std::string binary = REZODAZEZO_BIN;
  pid_t wire_pid = 0;
  double outage_at = -1;
  double outage_s = 3;
  std::string keep_log;
  std::string pcap_path;
  std::string label;
  bool book_wait = true;
  double mb_per_s = 0;
  double store_wait_s = 1800;
};

Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--server-ns") {
      o.server_ns = next();
    } else if (a == "--device") {
      o.device = next();
    } else if (a == "--server-ip") {
      o.server_ip = next();
    } else if (a == "--connections") {
      o.connections = std::max(1, std::atoi(next().c_str()));
    } else if (a == "--frames") {
      o.frames = std::max<int64_t>(1, std::atoll(next().c_str()));
    } else if (a == "--binary") {
      o.binary = next();
    } else if (a == "--wire-pid") {
      o.wire_pid = static_cast<pid_t>(std::atoi(next().c_str()));
    } else if (a == "--outage-at") {
      o.outage_at = std::atof(next().c_str());
    } else if (a == "--outage-s") {
      o.outage_s = std::atof(next().c_str());
    } else if (a == "--keep-log") {
      o.keep_log = next();
    } else if (a == "--pcap") {
      o.pcap_path = next();
    } else if (a == "--mb-per-s") {
      o.mb_per_s = std::max(0.0, std::atof(next().c_str()));
    } else if (a == "--store-wait") {
      o.store_wait_s = std::max(1.0, std::atof(next().c_str()));
    } else if (a == "--no-book-wait") {
      o.book_wait = false;
    } else if (a == "--label") {
      o.label = next();
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
    }
  }
  return o;
}

enum class Kind { kBook, kMembers, kBattle };

struct Frame {
  Kind kind;
  int64_t key;      // the battle id or the list's marker member
  uint64_t offset;  // of its first byte in the connection's stream
  fixtures::Bytes bytes;
};

// Connection c's frames: a main book, then lists and reports; the same bytes every run.
std::vector<Frame> ConnectionFrames(int c, const Options& o) {
  std::mt19937_64 rng(20260101 + static_cast<uint64_t>(c));
  std::vector<Frame> out;
  uint64_t at = 0;
  auto add = [&](Kind kind, int64_t key, fixtures::Bytes b) {
    const uint64_t size = b.size();
    out.push_back({kind, key, at, std::move(b)});
    at += size;
  };
  add(Kind::kBook, 0, fixtures::MaskedFrame(3686, bench::MainBook().dump()));
  for (int64_t g = c; g < o.frames; g += o.connections) {
    if (g % kMemberListEvery == 0) {
      add(Kind::kMembers, kMarkerBase + g,
          fixtures::ZlibFrame(103, fixtures::MarkedMemberList(kBaseMembers, kMarkerBase + g, g).dump()));
    } else {
      add(Kind::kBattle, kBattleBase + g,
          fixtures::ZlibFrame(92, json::array({bench::Battle(g, kBattleBase + g, rng)}).dump()));
    }
  }
  return out;
}

// What the game database holds: the battle ids and the list markers stored, read-only.
struct Stored {
  std::set<int64_t> battles;
  std::set<int64_t> markers;
  size_t Total() const { return battles.size() + markers.size(); }
};

void ReadIds(sqlite3* db, const char* sql, std::set<int64_t>& out) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return;
  while (sqlite3_step(st) == SQLITE_ROW) out.insert(sqlite3_column_int64(st, 0));
  sqlite3_finalize(st);
}

Stored ReadStored(const std::string& game_path) {
  Stored s;
  if (!std::filesystem::exists(game_path)) return s;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(game_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    ReadIds(db, "SELECT battle_id FROM battle_report", s.battles);
    const std::string markers =
        fmt::format("SELECT DISTINCT player_id FROM wu_snapshot WHERE player_id >= {}", kMarkerBase);
    ReadIds(db, markers.c_str(), s.markers);
  }
  sqlite3_close(db);
  return s;
}

// The reference capture: every server-to-client data segment seen, by the client's port.
class ReferenceCapture {
 public:
  struct Direction {
    bool have_isn = false;
    uint32_t isn = 0;
    std::vector<std::pair<uint32_t, uint32_t>> segments;  // sequence number, payload length
  };

  bool Start(const std::string& device, const std::string& dump_path) {
    char err[PCAP_ERRBUF_SIZE] = {};
    handle_ = pcap_create(device.c_str(), err);
    if (!handle_) return Fail(err);
    pcap_set_snaplen(handle_, 65535);
    pcap_set_buffer_size(handle_, 256 << 20);
    pcap_set_immediate_mode(handle_, 1);
    if (pcap_activate(handle_) < 0) return Fail(pcap_geterr(handle_));
    // Non-blocking reads behind a poll with a timeout, so that the loop sees the stop on a quiet link too.
    if (pcap_setnonblock(handle_, 1, err) != 0) return Fail(err);
    bpf_program prog{};
    const std::string filter = fmt::format("tcp port {}", kGamePort);
    if (pcap_compile(handle_, &prog, filter.c_str(), 1, PCAP_NETMASK_UNKNOWN) != 0 ||
        pcap_setfilter(handle_, &prog) != 0) {
      return Fail(pcap_geterr(handle_));
    }
    pcap_freecode(&prog);
    if (!dump_path.empty()) {
      dumper_ = pcap_dump_open(handle_, dump_path.c_str());
      if (!dumper_) return Fail(pcap_geterr(handle_));
    }
    thread_ = std::thread([this] { Loop(); });
    return true;
  }

  // Stops and returns the kernel's drops of this capture.
  uint32_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    pcap_stat st{};
    const uint32_t drops = handle_ && pcap_stats(handle_, &st) == 0 ? st.ps_drop : 0;
    if (dumper_) pcap_dump_close(dumper_);
    if (handle_) pcap_close(handle_);
    handle_ = nullptr;
    return drops;
  }

  const std::map<uint16_t, Direction>& Directions() const { return dirs_; }
  const std::string& Error() const { return error_; }

 private:
  bool Fail(const char* why) {
    error_ = why;
    if (handle_) pcap_close(handle_);
    handle_ = nullptr;
    return false;
  }

  void Loop() {
    pollfd pfd{pcap_get_selectable_fd(handle_), POLLIN, 0};
    while (!stop_) {
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const int n = pcap_dispatch(
          handle_, -1,
          [](u_char* user, const pcap_pkthdr* h, const u_char* bytes) {
            reinterpret_cast<ReferenceCapture*>(user)->OnPacket(h, bytes);
          },
          reinterpret_cast<u_char*>(this));
      if (n < 0) break;
    }
  }

  void OnPacket(const pcap_pkthdr* h, const u_char* p) {
    if (dumper_) pcap_dump(reinterpret_cast<u_char*>(dumper_), h, p);
    size_t at = 12;
    if (h->caplen < at + 2) return;
    uint16_t type = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    while ((type == 0x8100 || type == 0x88a8) && h->caplen >= at + 6) {
      at += 4;
      type = static_cast<uint16_t>(p[at] << 8 | p[at + 1]);
    }
    at += 2;
    if (type != 0x0800 || h->caplen < at + 20) return;
    const size_t ihl = (p[at] & 0x0f) * 4u;
    const size_t total = static_cast<size_t>(p[at + 2] << 8 | p[at + 3]);
    if ((p[at + 6] & 0x3f) != 0 || p[at + 7] != 0 || p[at + 9] != IPPROTO_TCP) return;  // fragments aside
    const size_t tcp = at + ihl;
    if (h->caplen < tcp + 20 || total < ihl + 20) return;
    const uint16_t sport = static_cast<uint16_t>(p[tcp] << 8 | p[tcp + 1]);
    const uint16_t dport = static_cast<uint16_t>(p[tcp + 2] << 8 | p[tcp + 3]);
    if (sport != kGamePort) return;
    const uint32_t seq = static_cast<uint32_t>(p[tcp + 4]) << 24 | static_cast<uint32_t>(p[tcp + 5]) << 16 |
                         static_cast<uint32_t>(p[tcp + 6]) << 8 | p[tcp + 7];
    const size_t doff = (p[tcp + 12] >> 4) * 4u;
    const bool syn = (p[tcp + 13] & 0x02) != 0;
    auto& d = dirs_[dport];
    if (syn) {
      d.have_isn = true;
      d.isn = seq;
      return;
    }
    if (total < ihl + doff) return;
    const size_t len = total - ihl - doff;
    // A segment cut short by the snap length counts for the bytes held only.
    const size_t held = std::min(len, h->caplen > tcp + doff ? h->caplen - tcp - doff : 0);
    if (held > 0) d.segments.emplace_back(seq, static_cast<uint32_t>(held));
  }

  pcap_t* handle_ = nullptr;
  pcap_dumper_t* dumper_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::map<uint16_t, Direction> dirs_;
  std::string error_;
};

// The byte ranges of a stream that the reference holds, merged, relative to its first byte.
std::vector<std::pair<uint64_t, uint64_t>> Covered(const ReferenceCapture::Direction& d) {
  std::vector<std::pair<uint64_t, uint64_t>> r;
  for (const auto& [seq, len] : d.segments) {
    const uint64_t start = static_cast<uint32_t>(seq - (d.isn + 1));
    r.emplace_back(start, start + len);
  }
  std::sort(r.begin(), r.end());
  std::vector<std::pair<uint64_t, uint64_t>> merged;
  for (const auto& x : r) {
    if (!merged.empty() && x.first <= merged.back().second) {
      merged.back().second = std::max(merged.back().second, x.second);
    } else {
      merged.push_back(x);
    }
  }
  return merged;
}

bool Whole(const std::vector<std::pair<uint64_t, uint64_t>>& covered, uint64_t begin, uint64_t end) {
  auto it = std::upper_bound(covered.begin(), covered.end(), std::make_pair(begin, UINT64_MAX));
  if (it == covered.begin()) return false;
  --it;
  return it->first <= begin && end <= it->second;
}

// Opens a listening socket inside the server's namespace; the socket stays there once this thread returns.
int ListenInNamespace(const std::string& ns) {
  const int own = ::open("/proc/self/ns/net", O_RDONLY);
  const int other = ::open(("/run/netns/" + ns).c_str(), O_RDONLY);
  int server = -1;
  if (own >= 0 && other >= 0 && ::setns(other, CLONE_NEWNET) == 0) {
    server = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(kGamePort);
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 64) != 0) {
      ::close(server);
      server = -1;
    }
    if (::setns(own, CLONE_NEWNET) != 0) std::printf("session: cannot return to the client's namespace\n");
  }
  if (own >= 0) ::close(own);
  if (other >= 0) ::close(other);
  return server;
}

struct Connection {
  int client = -1;
  int conn = -1;
  uint16_t client_port = 0;
  std::vector<Frame> frames;
  uint64_t bytes = 0;
  std::atomic<uint64_t> received{0};
};

// Waits (up to 10 s) until the peer has acknowledged everything sent on fd.
void WaitAcknowledged(int fd) {
  const auto deadline = Clock::now() + 10s;
  tcp_info info{};
  socklen_t len = sizeof info;
  while (Clock::now() < deadline && ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) == 0 &&
         info.tcpi_unacked > 0) {
    std::this_thread::sleep_for(5ms);
    len = sizeof info;
  }
}

bool Connect(Connection& c, int server, const std::string& server_ip) {
  c.client = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = fixtures::LoopbackAddr(kGamePort, server_ip.c_str());
  if (::connect(c.client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return false;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  ::getsockname(c.client, reinterpret_cast<sockaddr*>(&local), &len);
  c.client_port = ntohs(local.sin_port);
  c.conn = ::accept(server, nullptr, nullptr);
  return c.conn >= 0;
}

// The kernel drops the service logged last, from its "(total N)" figure.
int64_t KernelDrops(const std::string& log) {
  const std::string needle = "[pcap] packets lost before capture";
  const size_t at = log.rfind(needle);
  if (at == std::string::npos) return 0;
  const size_t total = log.find("(total ", at);
  return total == std::string::npos ? -1 : std::atoll(log.c_str() + total + 7);
}

// The frames and packets the service counted as dropped, from the totals its drop lines carry (the largest
// seen): frames the decoding pool had no room for, frames held behind a binding past their bound, packets the
// queue behind the capture thread had no room for.
struct CountedDrops {
  int64_t pool = 0, held = 0, queue_packets = 0;
};

int64_t LargestAfter(const std::string& line, const std::string& key, int64_t so_far) {
  const size_t at = line.find(key);
  return at == std::string::npos ? so_far : std::max<int64_t>(so_far, std::atoll(line.c_str() + at + key.size()));
}

CountedDrops CountDrops(const std::string& log) {
  CountedDrops d;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("[decode] pool full") != std::string::npos ||
        line.find("[decode] held back notes kind=pool-full") != std::string::npos) {
      d.pool = LargestAfter(line, "dropped_frames=", d.pool);
    } else if (line.find("frame dropped while its main book is bound") != std::string::npos) {
      d.held = LargestAfter(line, "dropped_frames=", d.held);
    } else if (line.find("[pcap] packet queue full") != std::string::npos ||
               line.find("kind=packet-queue-full") != std::string::npos) {
      d.queue_packets = LargestAfter(line, "dropped_packets=", d.queue_packets);
    }
  }
  return d;
}

// Lines naming drops that the known loss lines do not cover (counters of dropped frames, say): how many, the last.
void PrintOtherDropLines(const std::string& log) {
  int64_t n = 0;
  std::string last;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("drop") == std::string::npos || line.find("(not recording)") != std::string::npos) continue;
    if (line.find("[tcp-stream]") != std::string::npos || line.find("[pcap]") != std::string::npos) continue;
    ++n;
    last = line.substr(0, 300);
  }
  if (n > 0) std::printf("  other lines naming drops: %lld, last: %s\n", static_cast<long long>(n), last.c_str());
}

// The service is stopped with the run when the run is interrupted, rather than left capturing.
std::atomic<pid_t> g_service{0};

void OnInterrupt(int) {
  const pid_t pid = g_service;
  if (pid > 0) ::kill(pid, SIGTERM);
  ::_exit(0);
}

struct Tally {
  int64_t sent = 0, whole = 0, stored = 0, stored_not_whole = 0;
};

void RunSession(const Options& o) {
  std::vector<Connection> conns(static_cast<size_t>(o.connections));
  for (int c = 0; c < o.connections; ++c) {
    auto& x = conns[static_cast<size_t>(c)];
    x.frames = ConnectionFrames(c, o);
    for (const auto& f : x.frames) x.bytes += f.bytes.size();
  }
  uint64_t total_bytes = 0;
  for (const auto& x : conns) total_bytes += x.bytes;

  ReferenceCapture ref;
  if (!ref.Start(o.device, o.pcap_path)) {
    std::printf("session: reference capture on %s failed: %s\n", o.device.c_str(), ref.Error().c_str());
    return;
  }
  fixtures::TempDir dir;
  const std::string log_path = dir.Join("service.log");
  const pid_t pid = bench::StartService({o.binary, kHttpPort, kGamePort, o.device, false}, dir, log_path);
  g_service = pid;
  auto finish = [&] {
    bench::StopService(pid);
    ref.Stop();
    if (!o.keep_log.empty())
      std::filesystem::copy_file(log_path, o.keep_log, std::filesystem::copy_options::overwrite_existing);
  };
  if (!bench::WaitForLog(log_path, "[pcap] start capture device=" + o.device, 20s)) {
    std::printf("session: the service did not start capturing\n%s\n",
                bench::ReadFile(log_path).substr(0, 4000).c_str());
    return finish();
  }
  std::this_thread::sleep_for(300ms);

  const int server = ListenInNamespace(o.server_ns);
  if (server < 0) {
    std::printf("session: cannot listen in namespace %s\n", o.server_ns.c_str());
    return finish();
  }
  for (auto& x : conns) {
    if (!Connect(x, server, o.server_ip)) {
      std::printf("session: cannot connect to %s:%u\n", o.server_ip.c_str(), kGamePort);
      ::close(server);
      return finish();
    }
  }
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (auto& x : conns) {
    threads.emplace_back([&x, &done] {
      std::vector<char> buf(1 << 20);
      ssize_t n = 0;
      while (!done && (n = ::recv(x.client, buf.data(), buf.size(), 0)) > 0) x.received += static_cast<uint64_t>(n);
    });
  }
  const auto start = Clock::now();
  std::thread outage;
  if (o.wire_pid > 0 && o.outage_at >= 0) {
    outage = std::thread([&] {
      std::this_thread::sleep_until(start + std::chrono::duration<double>(o.outage_at));
      ::kill(o.wire_pid, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::duration<double>(o.outage_s));
      ::kill(o.wire_pid, SIGUSR1);
    });
  }
  std::vector<std::thread> senders;
  for (auto& x : conns) {
    senders.emplace_back([&x, &o, start] {
      const double per_connection = o.mb_per_s * 1e6 / o.connections;
      for (const auto& f : x.frames) {
        if (per_connection > 0)
          std::this_thread::sleep_until(start + std::chrono::duration<double>(f.offset / per_connection));
        if (!fixtures::SendAll(x.conn, f.bytes)) return;
        if (f.kind == Kind::kBook && o.book_wait) WaitAcknowledged(x.conn);
      }
    });
  }
  for (auto& t : senders) t.join();
  const double send_s = std::chrono::duration<double>(Clock::now() - start).count();
  const auto delivery_deadline = Clock::now() + kDeliveryWait;
  auto delivered = [&] {
    return std::all_of(conns.begin(), conns.end(), [](const Connection& x) { return x.received >= x.bytes; });
  };
  while (!delivered() && Clock::now() < delivery_deadline) std::this_thread::sleep_for(20ms);
  const double delivered_s = std::chrono::duration<double>(Clock::now() - start).count();
  if (outage.joinable()) outage.join();
  for (auto& x : conns) ::shutdown(x.conn, SHUT_WR);

  auto cfg = std::make_shared<config::Config>();
  cfg->Database.Path = dir.Join("data/system.db");
  config::SetAppConfig(cfg);
  const std::string game_path = database::sqliteGameDBPath("RedSun_1001_S3");
  config::SetAppConfig(nullptr);
  size_t stored_n = 0;
  auto last_growth = Clock::now();
  const auto store_deadline = start + std::chrono::duration<double>(o.store_wait_s);
  while (Clock::now() - last_growth < kSettle && Clock::now() < store_deadline) {
    std::this_thread::sleep_for(500ms);
    const size_t n = ReadStored(game_path).Total();
    if (n > stored_n) {
      stored_n = n;
      last_growth = Clock::now();
    }
  }
  const double stored_s = std::chrono::duration<double>(last_growth - start).count();
  const bool settled = Clock::now() - last_growth >= kSettle;
  const Stored stored = ReadStored(game_path);
  const int64_t peak_kib = bench::PeakResidentKiB(pid);
  done = true;
  for (auto& x : conns) ::shutdown(x.client, SHUT_RDWR);
  for (auto& t : threads) t.join();
  for (auto& x : conns) {
    ::close(x.conn);
    ::close(x.client);
  }
  ::close(server);
  bench::StopService(pid);
  const uint32_t ref_drops = ref.Stop();
  if (!o.keep_log.empty())
    std::filesystem::copy_file(log_path, o.keep_log, std::filesystem::copy_options::overwrite_existing);

  Tally battles, lists;
  int64_t no_handshake = 0;
  for (const auto& x : conns) {
    auto it = ref.Directions().find(x.client_port);
    const auto covered = it == ref.Directions().end() || !it->second.have_isn
                             ? std::vector<std::pair<uint64_t, uint64_t>>{}
                             : Covered(it->second);
    if (it == ref.Directions().end() || !it->second.have_isn) ++no_handshake;
    for (const auto& f : x.frames) {
      if (f.kind == Kind::kBook) continue;
      Tally& t = f.kind == Kind::kBattle ? battles : lists;
      const bool whole = Whole(covered, f.offset, f.offset + f.bytes.size());
      const bool in_db = f.kind == Kind::kBattle ? stored.battles.contains(f.key) : stored.markers.contains(f.key);
      ++t.sent;
      t.whole += whole;
      t.stored += in_db;
      t.stored_not_whole += in_db && !whole;
    }
  }
  const std::string log = bench::ReadFile(log_path);
  const int64_t sent = battles.sent + lists.sent, whole = battles.whole + lists.whole;
  const int64_t in_db = battles.stored + lists.stored;
  std::printf(
      "session %s: %d connections, %lld frames + %d main books (%.1f MB); sent in %.2f s, delivered %s in %.2f s\n",
      o.label.c_str(), o.connections, static_cast<long long>(sent), o.connections,
      static_cast<double>(total_bytes) / 1e6, send_s, delivered() ? "whole" : "NOT whole", delivered_s);
  std::printf(
      "session %s: whole in the reference capture %lld (battle %lld, lists %lld); reference kernel drops %u%s\n",
      o.label.c_str(), static_cast<long long>(whole), static_cast<long long>(battles.whole),
      static_cast<long long>(lists.whole), ref_drops,
      no_handshake ? fmt::format(", {} connections without a captured handshake", no_handshake).c_str() : "");
  std::printf(
      "session %s: stored %lld (battle %lld, lists %lld); lost beyond the reference %lld; stored yet not whole in it "
      "%lld\n",
      o.label.c_str(), static_cast<long long>(in_db), static_cast<long long>(battles.stored),
      static_cast<long long>(lists.stored),
      static_cast<long long>(whole - in_db + battles.stored_not_whole + lists.stored_not_whole),
      static_cast<long long>(battles.stored_not_whole + lists.stored_not_whole));
  if (!settled) std::printf("session %s: still storing when the wait ended\n", o.label.c_str());
  std::printf("session %s: service kernel drops %lld; last row %s; VmHWM %lld MiB\n", o.label.c_str(),
              static_cast<long long>(KernelDrops(log)),
              in_db > 0 ? fmt::format("{:.2f} s after the first send ({:.0f} frames/s)", stored_s,
                                      static_cast<double>(in_db) / stored_s)
                              .c_str()
                        : "none",
              static_cast<long long>(peak_kib / 1024));
  std::printf("session %s: the service cut %lld battle lists and %lld member lists; bindings logged %lld of %d\n",
              o.label.c_str(), static_cast<long long>(bench::CountLines(log, "[packet-reassembly] complete cmd=92 ")),
              static_cast<long long>(bench::CountLines(log, "[packet-reassembly] complete cmd=103 ")),
              static_cast<long long>(bench::CountLines(log, "game database connected: RedSun_1001_S3")), o.connections);
  const CountedDrops drops = CountDrops(log);
  std::printf(
      "session %s: counted dropped: pool %lld frames, behind bindings %lld frames, packet queue %lld packets; "
      "stored + counted dropped frames %lld (whole in the reference %lld)\n",
      o.label.c_str(), static_cast<long long>(drops.pool), static_cast<long long>(drops.held),
      static_cast<long long>(drops.queue_packets), static_cast<long long>(in_db + drops.pool + drops.held),
      static_cast<long long>(whole));
  std::string per_connection;
  for (const auto& x : conns) per_connection += fmt::format(" {}:{}", x.client_port, x.bytes);
  std::printf("session %s: bytes sent per connection (client port:bytes):%s\n", o.label.c_str(),
              per_connection.c_str());
  bench::PrintLossLines(log);
  PrintOtherDropLines(log);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = ParseOptions(argc, argv);
  o.binary = std::filesystem::absolute(o.binary).string();  // the service starts in a folder of its own
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (::geteuid() != 0) {
    std::printf("session: needs root (run it through bench/lossy_link_runs.sh)\n");
    return 0;
  }
  if (o.server_ns.empty() || o.device.empty() || o.server_ip.empty()) {
    std::printf("session: --server-ns, --device and --server-ip are needed (bench/lossy_link_runs.sh sets them)\n");
    return 0;
  }
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGTERM, OnInterrupt);
  ::signal(SIGINT, OnInterrupt);
  RunSession(o);
  return 0;
}
