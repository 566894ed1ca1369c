#include "database/registry_rules.h"

#include <algorithm>
#include <vector>

#include "common/strings.h"

namespace database {

std::string NormalizeSeason(std::string_view season) { return common::TrimSpace(season); }

bool SameSeason(std::string_view a, std::string_view b) { return NormalizeSeason(a) == NormalizeSeason(b); }

std::string normalizeBindIPs(std::string_view list) {
  std::vector<std::string> kept;
  for (auto& raw : common::Split(list, ",")) {
    std::string entry = common::TrimSpace(raw);
    if (entry.empty()) continue;
    size_t colon = entry.rfind(':');
    if (colon != std::string::npos && colon > 0 && entry.find(':') == colon) {
      std::string_view port = std::string_view(entry).substr(colon + 1);
      if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) entry.resize(colon);
    }
    if (std::find(kept.begin(), kept.end(), entry) == kept.end()) kept.push_back(entry);
  }
  return common::Join(kept, ",");
}

std::string ServerNameOf(std::string_view name, std::string_view server) {
  if (!server.empty()) return std::string(server);
  size_t pos = name.rfind("_X");
  if (pos != std::string_view::npos) return std::string(name.substr(pos + 1));
  return std::string(name);
}

std::string FullNameOf(std::string_view name, std::string_view alliance, std::string_view server,
                       std::string_view season) {
  std::vector<std::string> parts;
  for (auto p : {alliance, server, season}) {
    if (!p.empty()) parts.emplace_back(p);
  }
  if (parts.empty()) return std::string(name);
  return common::Join(parts, "#");
}

}  // namespace database
