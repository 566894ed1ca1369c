#include "database/registry_rules.h"

#include <algorithm>
#include <vector>

#include "common/strings.h"

namespace database {
namespace {
// Code points of UTF-8 text: every byte that is not a continuation byte starts one.
size_t CharCount(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}
}  // namespace

common::Status CheckRegistryTexts(const RegistryTexts& texts) {
  const struct {
    const char* label;
    std::string_view value;
    size_t max;
  } fields[] = {
      {"名称", texts.name, kMaxNameChars},          {"显示名", texts.display_name, kMaxNameChars},
      {"区服", texts.server, kMaxServerChars},      {"州", texts.state, kMaxServerChars},
      {"同盟", texts.alliance_name, kMaxNameChars}, {"赛季", texts.season, kMaxSeasonChars},
  };
  for (const auto& f : fields) {
    if (CharCount(f.value) > f.max) {
      return common::Fail(std::string(f.label) + "过长，最多" + std::to_string(f.max) + "个字符",
                          common::ErrorKind::kInvalidInput);
    }
  }
  return common::Ok();
}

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
