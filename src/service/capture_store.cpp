#include "service/capture_store.h"

#include <fmt/format.h>
#include <pcap/pcap.h>
#include <zlib.h>

#include <algorithm>
#include <map>

#include "capture/frame_handler.h"
#include "common/csv.h"
#include "common/env.h"
#include "common/json.h"
#include "common/json_number.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/text_format.h"
#include "common/timeutil.h"
#include "common/zlib.h"
#include "service/protocol_dict.h"

namespace service {
namespace {

constexpr size_t kDataTypeOffset = 12;  // the header's last byte
constexpr int64_t kTerritoryRankCmd = 6314;

std::string BytesAsText(std::span<const uint8_t> bytes, size_t max_bytes) {
  auto n = std::min(bytes.size(), max_bytes);
  return std::string(reinterpret_cast<const char*>(bytes.data()), n);
}

std::string UnmaskType5Payload(std::span<const uint8_t> payload, size_t max_bytes) {
  std::string out;
  capture::UnmaskType5(payload.first(std::min(payload.size(), max_bytes)), out);
  return out;
}

common::Result<int64_t> CountPcapDevicesWithAddresses() {
  char errbuf[PCAP_ERRBUF_SIZE] = {0};
  pcap_if_t* devs = nullptr;
  if (pcap_findalldevs(&devs, errbuf) != 0) return common::Fail(errbuf);
  int64_t n = 0;
  for (auto* d = devs; d != nullptr; d = d->next) {
    if (d->addresses != nullptr) ++n;
  }
  pcap_freealldevs(devs);
  return n;
}

// Leaves out an empty text field, as the listing's optional keys are.
void PutIfNotEmpty(nlohmann::ordered_json& j, const char* key, const std::string& value) {
  if (!value.empty()) j[key] = value;
}

void enrichPacket(PacketData& p) {
  auto meta = CmdMeta(p.CmdID);
  p.CmdName = std::move(meta.Name);
  p.Category = std::string(meta.Category);
  p.CategoryLabel = std::string(meta.CategoryLabel);
  if (p.Summary.empty()) p.Summary = buildPacketSummary(p.Parsed);
}

void enrichPackets(std::vector<PacketData>& packets) {
  for (auto& p : packets) enrichPacket(p);
}

nlohmann::ordered_json ExportRow(const PacketData& p) {
  nlohmann::ordered_json j;
  j["timestamp"] = p.Timestamp;
  j["cmd_id"] = p.CmdID;
  j["cmd_name"] = p.CmdName;
  j["category"] = p.Category;
  j["category_label"] = p.CategoryLabel;
  j["src_ip"] = p.SrcIP;
  j["dst_ip"] = p.DstIP;
  j["size"] = p.Size;
  PutIfNotEmpty(j, "summary", p.Summary);
  PutIfNotEmpty(j, "parsed", p.Parsed);
  return j;
}

}  // namespace

nlohmann::ordered_json ToJson(const PacketData& p) {
  nlohmann::ordered_json j;
  j["timestamp"] = p.Timestamp;
  j["cmd_id"] = p.CmdID;
  PutIfNotEmpty(j, "cmd_name", p.CmdName);
  PutIfNotEmpty(j, "category", p.Category);
  PutIfNotEmpty(j, "category_label", p.CategoryLabel);
  j["src_ip"] = p.SrcIP;
  j["dst_ip"] = p.DstIP;
  j["size"] = p.Size;
  PutIfNotEmpty(j, "summary", p.Summary);
  PutIfNotEmpty(j, "parsed", p.Parsed);
  return j;
}

nlohmann::ordered_json ToJson(const CmdCountStat& s) {
  nlohmann::ordered_json j;
  j["cmd_id"] = s.CmdID;
  j["name"] = s.Name;
  j["category"] = s.Category;
  j["category_label"] = s.CategoryLabel;
  j["count"] = s.Count;
  return j;
}

nlohmann::ordered_json ToJson(const CaptureStats& s) {
  nlohmann::ordered_json j;
  j["total_packets"] = s.TotalPackets;
  j["start_time"] = common::FormatRFC3339Nano(s.StartTime);
  j["is_running"] = s.IsRunning;
  j["interfaces"] = s.Interfaces;
  if (!s.ByCmd.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& c : s.ByCmd) list.push_back(ToJson(c));
    j["by_cmd"] = std::move(list);
  }
  return j;
}

std::string decompressZlib(std::span<const uint8_t> data, size_t max_bytes) {
  // The header is checked first, as opening a zlib reader does.
  if (data.size() < 2) {
    LOGF("创建zlib reader失败: {}", "unexpected EOF");
    return {};
  }
  unsigned header = (unsigned{data[0]} << 8) | data[1];
  if ((data[0] & 0x0f) != Z_DEFLATED || header % 31 != 0) {
    LOGF("创建zlib reader失败: {}", "zlib: invalid header");
    return {};
  }
  if (data[1] & 0x20) {
    LOGF("创建zlib reader失败: {}", "zlib: invalid dictionary");
    return {};
  }
  // The cap keeps the text cut rather than failing it.
  common::InflateOutcome r = common::InflateStream(data, max_bytes, common::InflateCap::kCut);
  const std::string zlib_text = r.message.empty() ? std::string(zError(r.code)) : r.message;
  switch (r.end) {
    case common::InflateEnd::kOk:
      return std::move(r.out);
    case common::InflateEnd::kSetupFailed:
      LOGF("创建zlib reader失败: {}", zlib_text);
      return {};
    case common::InflateEnd::kFailed:
    case common::InflateEnd::kTooLarge:
      break;
  }
  LOGF("读取解压数据失败: {}", r.code == Z_BUF_ERROR && !r.input_left ? std::string("unexpected EOF") : zlib_text);
  return {};
}

std::string DecodeFrameForDisplay(std::span<const uint8_t> frame, size_t max_bytes) {
  if (frame.size() < capture::kFrameHeaderLen) return {};
  switch (frame[kDataTypeOffset]) {
    case capture::kDataTypeRaw:
      return BytesAsText(frame.subspan(capture::kFrameHeaderLen), max_bytes);
    case capture::kDataTypeZlib: {
      if (frame.size() <= capture::kType3PayloadOffset) return {};
      auto body = frame.subspan(capture::kType3PayloadOffset);
      if (body.size() >= 2 && body[0] == 0x78 && body[1] == 0x9C) return decompressZlib(body, max_bytes);
      return BytesAsText(body, max_bytes);
    }
    case capture::kDataTypeMasked:
      return UnmaskType5Payload(frame.subspan(capture::kFrameHeaderLen), max_bytes);
    default:
      return {};
  }
}

std::string format6314Data(std::string_view text) {
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::string(text);
  for (const auto& rec : doc) {
    if (!rec.is_array() && !rec.is_null()) return std::string(text);
  }
  std::string out = "6314 排行榜数据\n";
  out += fmt::format("共 {} 条记录\n\n", doc.size());
  size_t number = 0;
  for (const auto& rec : doc) {
    ++number;
    if (!rec.is_array() || rec.size() < 3) continue;
    if (!rec[0].is_number() || !rec[1].is_number() || !rec[2].is_string()) continue;
    const auto& members = rec[2].get_ref<const std::string&>();
    size_t count = members.empty() ? 0 : common::Split(members, ",").size();
    out += fmt::format("[{}] 玩家ID: {} | 时间戳: {} | 联盟人数: {}\n", number, common::JsonInt64(rec[1]).value_or(0),
                       common::JsonInt64(rec[0]).value_or(0), count);
    out += members.empty() ? std::string("    成员: (空)\n") : fmt::format("    成员: {}\n", members);
    out += "\n";
  }
  return out;
}

std::string buildPacketSummary(std::string_view parsed) {
  auto cut = [](std::string s) {
    if (s.size() <= kSummaryMaxBytes) return s;
    s.resize(kSummaryMaxBytes);
    return s + "...";
  };
  auto text = common::TrimSpace(parsed);
  if (text.empty()) return {};
  auto eol = text.find_first_of("\r\n");
  if (eol != std::string::npos) {
    auto first = common::TrimSpace(std::string_view(text).substr(0, eol));
    if (!first.empty()) return cut(std::move(first));
  }
  return cut(std::move(text));
}

std::string csvEscape(std::string_view s) {
  std::string doubled;
  doubled.reserve(s.size());
  for (char c : s) {
    doubled += c;
    if (c == '"') doubled += '"';
  }
  if (doubled.find_first_of(",\"\n\r") == std::string::npos) return doubled;
  return "\"" + doubled + "\"";
}

namespace {
// A text field of the export: guarded against formulas, then escaped.
std::string CSVText(std::string_view s) { return csvEscape(common::CSVFormulaGuard(s)); }
}  // namespace

CaptureStore::CaptureStore() : CaptureStore(Options{}) {}

CaptureStore::CaptureStore(Options options) : options_(std::move(options)) {
  if (!options_.clock) options_.clock = [] { return std::chrono::system_clock::now(); };
  if (!options_.count_devices) options_.count_devices = CountPcapDevicesWithAddresses;
  stats.StartTime = options_.clock();
}

common::Status CaptureStore::StartCapture() {
  // Listed before taking the lock, so frame intake does not wait on libpcap.
  auto devices = options_.count_devices();
  int64_t interfaces = 0;
  {
    std::lock_guard lock(packetMutex);
    if (stats.IsRunning) return common::Fail("捕获已在运行中");
    stats.IsRunning = true;
    stats.StartTime = options_.clock();
    stats.TotalPackets = 0;
    capturedPackets.clear();
    stored_bytes_ = 0;
    if (devices) stats.Interfaces = *devices;
    interfaces = stats.Interfaces;
  }
  LOGF("[packet-capture] recording enabled (main reassembly feed), interfaces={}", interfaces);
  return common::Ok();
}

void CaptureStore::StopCapture() {
  {
    std::lock_guard lock(packetMutex);
    stats.IsRunning = false;
  }
  LOGF("[packet-capture] recording disabled");
}

void CaptureStore::IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip,
                                          std::string_view dst_ip, std::span<const uint8_t> frame) {
  if (cmd_id < 1) return;
  bool running = false;
  {
    std::lock_guard lock(packetMutex);
    running = stats.IsRunning;
  }
  if (!running) {
    ingestDiag(true);
    return;
  }
  storeCapturedPacket(cmd_id, packet_size, src_ip, dst_ip, DecodeFrameForDisplay(frame, kMaxParsedBytes));
  ingestDiag(false);
}

void CaptureStore::IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip,
                                          std::string_view dst_ip, std::string_view frame) {
  IngestReassembledFrame(cmd_id, packet_size, src_ip, dst_ip,
                         std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(frame.data()), frame.size()));
}

void CaptureStore::storeCapturedPacket(int64_t cmd_id, int64_t packet_size, std::string_view src_ip,
                                       std::string_view dst_ip, std::string payload) {
  PacketData p;
  p.Timestamp = common::FormatDateTime(common::ToUnixSeconds(options_.clock()));
  p.CmdID = cmd_id;
  p.SrcIP = std::string(src_ip);
  p.DstIP = std::string(dst_ip);
  p.Size = packet_size;
  if (cmd_id == kTerritoryRankCmd && !payload.empty()) {
    p.Parsed = format6314Data(payload);
    if (p.Parsed.size() > kMaxParsedBytes) p.Parsed.resize(kMaxParsedBytes);
  } else {
    p.Parsed = std::move(payload);
  }

  std::lock_guard lock(packetMutex);
  stored_bytes_ += p.Parsed.size();
  capturedPackets.push_back(std::move(p));
  // The newest frame always stays, even when it alone passes the byte bound.
  while (capturedPackets.size() > kCaptureWindow ||
         (stored_bytes_ > options_.max_store_bytes && capturedPackets.size() > 1)) {
    stored_bytes_ -= capturedPackets.front().Parsed.size();
    capturedPackets.pop_front();
  }
  ++stats.TotalPackets;
}

void CaptureStore::ingestDiag(bool dropped) {
  int64_t recorded = 0;
  int64_t dropped_count = 0;
  {
    std::lock_guard lock(ingestLogMu);
    if (dropped) {
      ++diag_dropped_;
    } else {
      ++diag_recorded_;
    }
    auto now = options_.clock();
    if (diag_last_report_ && now - *diag_last_report_ < kIngestReportInterval) return;
    recorded = diag_recorded_;
    dropped_count = diag_dropped_;
    diag_recorded_ = 0;
    diag_dropped_ = 0;
    diag_last_report_ = now;
  }
  if (recorded == 0 && dropped_count == 0) return;
  if (recorded == 0) {
    LOGF(
        "[packet-capture] ingest: recording=OFF, frames dropped(not recording)={} in last 5s (click 开始抓包 to "
        "record)",
        dropped_count);
    return;
  }
  LOGF("[packet-capture] ingest: recorded={} dropped(not recording)={} in last 5s", recorded, dropped_count);
}

std::vector<PacketData> CaptureStore::filterPacketsLocked(int64_t cmd_id, std::string_view category,
                                                          int64_t limit) const {
  auto cat = common::TrimSpace(category);
  auto passes = [&](const PacketData& p) {
    return (cmd_id <= 0 || p.CmdID == cmd_id) && (cat.empty() || CmdCategoryKey(p.CmdID) == cat);
  };
  // Walk from the newest end so that only the frames returned are copied.
  std::vector<PacketData> out;
  for (auto it = capturedPackets.rbegin(); it != capturedPackets.rend(); ++it) {
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
    if (passes(*it)) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::vector<CmdCountStat> CaptureStore::buildByCmdStatsLocked() const {
  std::map<int64_t, int64_t> counts;
  for (const auto& p : capturedPackets) ++counts[p.CmdID];
  std::vector<CmdCountStat> out;
  out.reserve(counts.size());
  for (const auto& [id, count] : counts) {
    auto meta = CmdMeta(id);
    out.push_back({id, std::move(meta.Name), std::string(meta.Category), std::string(meta.CategoryLabel), count});
  }
  return out;
}

CaptureStats CaptureStore::GetStats() const {
  std::lock_guard lock(packetMutex);
  CaptureStats s = stats;
  s.ByCmd = buildByCmdStatsLocked();
  return s;
}

std::vector<PacketData> CaptureStore::GetPacketsFiltered(int64_t limit, int64_t cmd_id,
                                                         std::string_view category) const {
  std::vector<PacketData> out;
  size_t total = 0;
  {
    std::lock_guard lock(packetMutex);
    out = filterPacketsLocked(cmd_id, category, limit);
    total = capturedPackets.size();
  }
  LOGF("[packet-capture] GetPacketsFiltered: cmdID={} category={} total={} returning={}", cmd_id,
       common::Quote(common::TrimSpace(category)), total, out.size());
  enrichPackets(out);
  return out;
}

std::vector<PacketData> CaptureStore::exportPackets(int64_t cmd_id, std::string_view category) const {
  std::vector<PacketData> packets;
  {
    std::lock_guard lock(packetMutex);
    packets = filterPacketsLocked(cmd_id, category, 0);
  }
  enrichPackets(packets);
  return packets;
}

common::Result<std::string> CaptureStore::ExportToCSVFiltered(int64_t cmd_id, std::string_view category) const {
  std::vector<PacketData> packets = exportPackets(cmd_id, category);
  std::string out = "时间戳,协议号,协议名称,分类,源IP,目标IP,数据包大小,摘要,解析内容\n";
  for (const auto& p : packets) {
    out += fmt::format("{},{},{},{},{},{},{},{},{}\n", p.Timestamp, p.CmdID, CSVText(p.CmdName),
                       CSVText(p.CategoryLabel), p.SrcIP, p.DstIP, p.Size, CSVText(p.Summary), CSVText(p.Parsed));
  }
  return out;
}

common::Result<std::string> CaptureStore::ExportToJSONFiltered(int64_t cmd_id, std::string_view category) const {
  std::vector<PacketData> packets = exportPackets(cmd_id, category);
  try {
    auto rows = nlohmann::ordered_json::array();
    for (const auto& p : packets) rows.push_back(ExportRow(p));
    return common::EncodeJSON(rows, 2);
  } catch (const std::exception& e) {
    return common::Fail(e.what());
  }
}

namespace {
CaptureStore g_store;
}  // namespace

CaptureStore& DefaultCaptureStore() { return g_store; }

common::Status StartCapture() { return g_store.StartCapture(); }
void StopCapture() { g_store.StopCapture(); }
void IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                            std::span<const uint8_t> frame) {
  g_store.IngestReassembledFrame(cmd_id, packet_size, src_ip, dst_ip, frame);
}
void IngestReassembledFrame(int64_t cmd_id, int64_t packet_size, std::string_view src_ip, std::string_view dst_ip,
                            std::string_view frame) {
  g_store.IngestReassembledFrame(cmd_id, packet_size, src_ip, dst_ip, frame);
}
CaptureStats GetStats() { return g_store.GetStats(); }
std::vector<PacketData> GetPacketsFiltered(int64_t limit, int64_t cmd_id, std::string_view category) {
  return g_store.GetPacketsFiltered(limit, cmd_id, category);
}
common::Result<std::string> ExportToCSVFiltered(int64_t cmd_id, std::string_view category) {
  return g_store.ExportToCSVFiltered(cmd_id, category);
}
common::Result<std::string> ExportToJSONFiltered(int64_t cmd_id, std::string_view category) {
  return g_store.ExportToJSONFiltered(cmd_id, category);
}

bool StartDesktopRecording() {
  if (common::TrimSpace(common::env::Get("VELK_DESKTOP")) != "1") return false;
  if (auto st = StartCapture(); !st) {
    LOGF("[desktop] automatic packet recording unavailable: {}", st.error().message());
  } else {
    LOGF("[desktop] automatic packet recording enabled");
  }
  return true;
}

}  // namespace service
