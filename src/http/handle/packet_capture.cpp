#include "http/handle/packet_capture.h"

#include <fmt/format.h>

#include "common/strings.h"
#include "http/handle/routes.h"
#include "http/response.h"
#include "service/capture_store.h"

namespace http::handle::packet_capture {
namespace {
// 400 with the store's text when recording runs already.
void StartPacketCapture(Context& c);
void StopPacketCapture(Context& c);
void GetCaptureStats(Context& c);
// limit (see PacketListLimit), cmd_id, category.
void GetCapturedPackets(Context& c);
// The filtered window as an attachment.
void ExportPacketsCSV(Context& c);
void ExportPacketsJSON(Context& c);
}  // namespace

void RegisterRoutes(const route::Groups& g) {
  g.admin.POST("packet-capture/start", StartPacketCapture);
  g.admin.POST("packet-capture/stop", StopPacketCapture);
  g.admin.GET("packet-capture/stats", GetCaptureStats);
  g.admin.GET("packet-capture/packets", GetCapturedPackets);
  g.admin.GET("packet-capture/export/csv", ExportPacketsCSV);
  g.admin.GET("packet-capture/export/json", ExportPacketsJSON);
}

namespace {

constexpr int64_t kDefaultPacketLimit = 100;
constexpr int64_t kForbiddenZoneCmd = 2200;

struct ExportFilters {
  int64_t cmd_id = 0;
  std::string category;
};

// Shared by both downloads and the listing.
ExportFilters packetExportFilters(const Context& c) {
  return {PacketCmdFilter(c.GetQuery("cmd_id")), common::TrimSpace(c.Query("category"))};
}

void SendExport(Context& c, const common::Result<std::string>& text, int64_t cmd_id, std::string_view ext,
                std::string_view content_type) {
  if (!text) {
    Response{500, text.error().message(), nullptr}.Error(c);
    return;
  }
  c.SetHeader("Content-Disposition", "attachment; filename=" + PacketExportFileName(cmd_id, ext));
  c.Data(200, content_type, *text);
}

void StartPacketCapture(Context& c) {
  if (auto st = service::StartCapture(); !st) {
    Response{400, st.error().message(), nullptr}.Error(c);
    return;
  }
  nlohmann::ordered_json data;
  data["interfaces"] = service::GetStats().Interfaces;
  Response{200, "开始捕获数据包", std::move(data)}.Success(c);
}

void StopPacketCapture(Context& c) {
  service::StopCapture();
  Response{200, "已停止捕获", nullptr}.Success(c);
}

void GetCaptureStats(Context& c) { Response{200, "", service::ToJson(service::GetStats())}.Success(c); }

void GetCapturedPackets(Context& c) {
  const int64_t limit = PacketListLimit(c.GetQuery("limit"));
  const ExportFilters f = packetExportFilters(c);
  auto list = nlohmann::ordered_json::array();
  for (const auto& p : service::GetPacketsFiltered(limit, f.cmd_id, f.category)) list.push_back(service::ToJson(p));
  Response{200, "", std::move(list)}.Success(c);
}

void ExportPacketsCSV(Context& c) {
  const ExportFilters f = packetExportFilters(c);
  SendExport(c, service::ExportToCSVFiltered(f.cmd_id, f.category), f.cmd_id, "csv", "text/csv; charset=utf-8");
}

void ExportPacketsJSON(Context& c) {
  const ExportFilters f = packetExportFilters(c);
  SendExport(c, service::ExportToJSONFiltered(f.cmd_id, f.category), f.cmd_id, "json",
             "application/json; charset=utf-8");
}

}  // namespace

int64_t PacketListLimit(const std::optional<std::string>& raw) {
  int64_t value = 0;
  if (!raw || !ParseInt(*raw, value) || value <= 0) return kDefaultPacketLimit;
  return value;
}

int64_t PacketCmdFilter(const std::optional<std::string>& raw) {
  int64_t value = 0;
  if (!raw || !ParseInt(common::TrimSpace(*raw), value) || value <= 0) return 0;
  return value;
}

std::string PacketExportFileName(int64_t cmd_id, std::string_view ext) {
  if (cmd_id == kForbiddenZoneCmd) return fmt::format("forbidden_zone_{}.{}", kForbiddenZoneCmd, ext);
  if (cmd_id > 0) return fmt::format("packets_{}.{}", cmd_id, ext);
  return fmt::format("packets.{}", ext);
}

}  // namespace http::handle::packet_capture
