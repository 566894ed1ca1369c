#include "database/naming.h"

#include <filesystem>

#include "common/crypto.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "config/config.h"

namespace database {
namespace {
constexpr size_t kMaxFileBaseCodePoints = 80;
// With "-", the hash and ".db-journal" the longest file of a database stays within the 255 bytes of a file name.
constexpr size_t kMaxFileBaseBytes = 233;
constexpr size_t kMaxSchemaBaseBytes = 40;
constexpr std::string_view kReservedInFileNames = "\"*/:<>?\\|";
}  // namespace

std::string sqliteGameDBPath(const std::string& physical_name) {
  auto cfg = config::AppConfig();
  std::string sys_path = cfg ? cfg->Database.Path : config::defaultDBPath();
  std::filesystem::path dir = std::filesystem::path(sys_path).parent_path();
  return (dir / "game" / (safeDBFileName(physical_name) + ".db")).string();
}

std::string safeDBFileName(std::string_view name) {
  std::string hash = common::Sha1Hex(name);
  std::string trimmed = common::TrimSpace(name);
  std::string out;
  out.reserve(trimmed.size());
  for (size_t i = 0; i < trimmed.size();) {
    const common::CodePoint cp = common::DecodeCodePoint(std::string_view(trimmed).substr(i));
    const bool reserved =
        cp.value < 0x80 && kReservedInFileNames.find(static_cast<char>(cp.value)) != std::string_view::npos;
    if (cp.value < 32 || reserved) {
      out += '_';
    } else {
      out.append(trimmed, i, cp.size);
    }
    i += cp.size;
  }
  size_t b = 0, e = out.size();
  while (b < e && (out[b] == ' ' || out[b] == '.')) ++b;
  while (e > b && (out[e - 1] == ' ' || out[e - 1] == '.')) --e;
  out = out.substr(b, e - b);
  if (out.empty()) out = "game";
  out = common::CutCodePoints(out, kMaxFileBaseCodePoints);
  while (out.size() > kMaxFileBaseBytes) out = common::CutCodePoints(out, common::CountCodePoints(out) - 1);
  return out + "-" + hash.substr(0, 10);
}

std::string safeMySQLDBName(std::string_view name) {
  std::string trimmed = common::TrimSpace(name);
  std::string hash = common::Sha1Hex(trimmed);
  std::string out = "g_";
  for (char c : common::ToLower(trimmed)) {
    if (c == '-' || c == '_') {
      out += '_';
    } else if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) {
      out += c;
    }
  }
  size_t b = 0, e = out.size();
  while (b < e && out[b] == '_') ++b;
  while (e > b && out[e - 1] == '_') --e;
  out = out.substr(b, e - b);
  if (out == "g") out = "g_game";
  if (out.size() > kMaxSchemaBaseBytes) out.resize(kMaxSchemaBaseBytes);
  return out + "_" + hash.substr(0, 12);
}

bool isSafeMySQLDBName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::string quoteMySQLIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    if (c == '`') out += '`';
    out += c;
  }
  return out + "`";
}

bool isMySQLUnknownDatabaseError(std::string_view error_text) {
  std::string lower = common::ToLower(error_text);
  return lower.find("unknown database") != std::string::npos || lower.find("error 1049") != std::string::npos;
}

}  // namespace database
