#include "http/handle/capture.h"
#include "http/route/route.h"

namespace http::route {

void RegisterCaptureRoutes(const Groups& g) {
  g.admin.POST("packet-capture/start", handle::StartPacketCapture);
  g.admin.POST("packet-capture/stop", handle::StopPacketCapture);
  g.admin.GET("packet-capture/stats", handle::GetCaptureStats);
  g.admin.GET("packet-capture/packets", handle::GetCapturedPackets);
  g.admin.GET("packet-capture/export/csv", handle::ExportPacketsCSV);
  g.admin.GET("packet-capture/export/json", handle::ExportPacketsJSON);
}

}  // namespace http::route
