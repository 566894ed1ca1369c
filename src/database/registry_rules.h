#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"

// Text rules of the game-database registry.
namespace database {

std::string NormalizeSeason(std::string_view season);
bool SameSeason(std::string_view a, std::string_view b);
// Trims entries, drops ports and empty or repeated entries; IPv6 addresses stay whole.
std::string normalizeBindIPs(std::string_view list);
// The server, else the "X..." tail after the last "_X" of the logical name, else the name.
std::string ServerNameOf(std::string_view name, std::string_view server);
// Alliance, server and season joined by "#", else the logical name.
std::string FullNameOf(std::string_view name, std::string_view alliance, std::string_view server,
                       std::string_view season);

// The most characters (Unicode code points) each text of a registry record holds, as its column is sized.
constexpr size_t kMaxNameChars = 255;   // name, display_name, alliance_name
constexpr size_t kMaxServerChars = 50;  // server, state
constexpr size_t kMaxSeasonChars = 64;

// The texts of one registry call; empty ones pass.
struct RegistryTexts {
  std::string_view name{}, display_name{}, server{}, state{}, alliance_name{}, season{};
};
// Refuses the first text longer than its column holds, with ErrorKind::kInvalidInput and a message naming it.
common::Status CheckRegistryTexts(const RegistryTexts& texts);

}  // namespace database
