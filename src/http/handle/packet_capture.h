#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// The packet-capture page: recording on and off, counts, frames and their downloads.
namespace http::handle::packet_capture {

// The frame count the listing asks for, from the raw limit text (not trimmed; 100 unless a positive integer).
int64_t PacketListLimit(const std::optional<std::string>& raw);
// The command filter from the raw cmd_id text (trimmed); 0 for all commands.
int64_t PacketCmdFilter(const std::optional<std::string>& raw);
// The download's file name by its command filter; ext is "csv" or "json".
std::string PacketExportFileName(int64_t cmd_id, std::string_view ext);

}  // namespace http::handle::packet_capture
