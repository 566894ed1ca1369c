#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/router.h"

// Handlers of the packet-capture page: recording on and off, counts, frames and their downloads.
namespace http::handle {

constexpr int64_t kDefaultPacketLimit = 100;
constexpr int64_t kForbiddenZoneCmd = 2200;

// POST packet-capture/start: 400 with the store's text when recording runs already.
void StartPacketCapture(Context& c);
// POST packet-capture/stop.
void StopPacketCapture(Context& c);
// GET packet-capture/stats.
void GetCaptureStats(Context& c);
// GET packet-capture/packets: limit (not trimmed; 100 unless a positive integer), cmd_id, category.
void GetCapturedPackets(Context& c);
// GET packet-capture/export/csv and export/json: the filtered window as an attachment.
void ExportPacketsCSV(Context& c);
void ExportPacketsJSON(Context& c);

// The frame count the listing asks for, from the raw limit text.
int64_t PacketListLimit(const std::optional<std::string>& raw);
// The command filter from the raw cmd_id text (trimmed); 0 for all commands.
int64_t PacketCmdFilter(const std::optional<std::string>& raw);
// The download's file name by its command filter; ext is "csv" or "json".
std::string PacketExportFileName(int64_t cmd_id, std::string_view ext);

}  // namespace http::handle
