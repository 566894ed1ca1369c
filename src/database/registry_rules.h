#pragma once
#include <string>
#include <string_view>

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

}  // namespace database
