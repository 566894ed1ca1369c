#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

// The capture store: while recording is on, the newest frames of the game traffic, decoded to text, for the
// packet-capture page, its counts and its downloads.
namespace service {

constexpr size_t kCaptureWindow = 2000;
// Decoded text kept per frame; longer text is cut there.
constexpr size_t kMaxParsedBytes = size_t{1} << 20;
// Decoded text over the whole window; the oldest frames leave first when it is exceeded.
constexpr size_t kMaxStoreBytes = size_t{256} << 20;
constexpr auto kIngestReportInterval = std::chrono::seconds(5);
constexpr size_t kSummaryMaxBytes = 120;

// One recorded frame. Name, category, label and summary stay empty in the window and are filled on read.
struct PacketData {
  std::string Timestamp;  // local "YYYY-MM-DD hh:mm:ss" of storing
  int64_t CmdID = 0;
  std::string CmdName;
  std::string Category;
  std::string CategoryLabel;
  std::string SrcIP;  // address:port
  std::string DstIP;
  int64_t Size = 0;  // the frame's size field
  std::string Summary;
  std::string Parsed;
};

struct CmdCountStat {
  int64_t CmdID = 0;
  std::string Name;
  std::string Category;
  std::string CategoryLabel;
  int64_t Count = 0;
};

struct CaptureStats {
  int64_t TotalPackets = 0;
  std::chrono::system_clock::time_point StartTime;
  bool IsRunning = false;
  int64_t Interfaces = 0;
  std::vector<CmdCountStat> ByCmd;
};

// JSON of the listing and statistics replies; empty optional fields are left out.
nlohmann::ordered_json ToJson(const PacketData& p);
nlohmann::ordered_json ToJson(const CmdCountStat& s);
nlohmann::ordered_json ToJson(const CaptureStats& s);

class CaptureStore {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  // Number of capture devices with at least one address.
  using DeviceCounter = std::function<common::Result<int64_t>()>;

  struct Options {
    Clock clock;                  // default: the system clock
    DeviceCounter count_devices;  // default: libpcap's device list
    size_t max_store_bytes = kMaxStoreBytes;
  };

  CaptureStore();
  explicit CaptureStore(Options options);
  CaptureStore(const CaptureStore&) = delete;
  CaptureStore& operator=(const CaptureStore&) = delete;

  // Switches recording on and empties the window; fails with "捕获已在运行中" when it is on already.
  common::Status StartCapture();
  // Switches recording off; what was recorded stays readable.
  void StopCapture();

  // Offered every cut frame (duplicates too): the command id, the frame's size field, both endpoints as
  // address:port and the whole frame from its size field on. Never fails.
  void IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                              std::span<const uint8_t> frame);
  void IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                              std::string_view frame);

  CaptureStats GetStats() const;
  // Newest `limit` frames (all when limit <= 0) passing the filter, enriched, oldest first.
  std::vector<PacketData> GetPacketsFiltered(int64_t limit, int64_t cmd_id, std::string_view category) const;
  common::Result<std::string> ExportToCSVFiltered(int64_t cmd_id, std::string_view category) const;
  common::Result<std::string> ExportToJSONFiltered(int64_t cmd_id, std::string_view category) const;

 private:
  void storeCapturedPacket(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                           std::string payload);
  // Copies of the newest `limit` frames passing the filter (all when limit <= 0), oldest first.
  std::vector<PacketData> filterPacketsLocked(int64_t cmd_id, std::string_view category, int64_t limit) const;
  // Every matching packet, enriched for a download; the lock is held only while filtering.
  std::vector<PacketData> exportPackets(int64_t cmd_id, std::string_view category) const;
  std::vector<CmdCountStat> buildByCmdStatsLocked() const;
  void ingestDiag(bool dropped);

  Options options_;

  mutable std::mutex packetMutex;
  CaptureStats stats;                      // ByCmd stays empty here
  std::deque<PacketData> capturedPackets;  // oldest first
  size_t stored_bytes_ = 0;                // Parsed bytes held in capturedPackets

  std::mutex ingestLogMu;
  int64_t diag_recorded_ = 0;
  int64_t diag_dropped_ = 0;
  std::optional<std::chrono::system_clock::time_point> diag_last_report_;
};

// The process's store; recording is off at start.
CaptureStore& DefaultCaptureStore();

// The operations of the process's store, for frame handling and the packet-capture routes.
common::Status StartCapture();
void StopCapture();
void IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                            std::span<const uint8_t> frame);
void IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                            std::string_view frame);
CaptureStats GetStats();
std::vector<PacketData> GetPacketsFiltered(int64_t limit, int64_t cmd_id, std::string_view category);
common::Result<std::string> ExportToCSVFiltered(int64_t cmd_id, std::string_view category);
common::Result<std::string> ExportToJSONFiltered(int64_t cmd_id, std::string_view category);

// Desktop mode (VELK_DESKTOP, trimmed, is "1") switches recording on at start-up and logs the outcome.
// Answers whether desktop mode is on, so the entry can pick its hint line.
bool StartDesktopRecording();

// Steps of decoding and display, exposed for tests.
// Decodes a frame's payload by its data type to the text shown, cut at max_bytes.
std::string DecodeFrameForDisplay(std::span<const uint8_t> frame, size_t max_bytes = kMaxParsedBytes);
// Inflates a whole zlib stream, at most max_bytes of output; empty on failure (logged).
std::string decompressZlib(std::span<const uint8_t> data, size_t max_bytes = kMaxParsedBytes);
std::string format6314Data(std::string_view text);
std::string buildPacketSummary(std::string_view parsed);
std::string csvEscape(std::string_view s);

}  // namespace service
