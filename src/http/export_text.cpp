#include "http/export_text.h"

#include <fmt/format.h>

#include <string_view>

#include "common/strings.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "model/city_xian.h"

namespace http {
namespace {

constexpr int64_t kMillisAbove = 1'000'000'000'000;
constexpr size_t kFilePartMaxChars = 40;
constexpr size_t kPosYDigits = 4;
constexpr int64_t kPosYScale = 10000;  // a position number is x·10000 + y
constexpr std::string_view kDefaultFileName = "export.xlsx";

std::string_view DropChars(std::string_view s, std::string_view set) {
  const size_t first = s.find_first_not_of(set);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(set) - first + 1);
}

}  // namespace

std::string formatUnixForExport(int64_t ts) {
  if (ts <= 0) return "";
  if (ts > kMillisAbove) ts /= 1000;
  return common::FormatDateTime(ts);
}

std::string formatPercent(int64_t num, int64_t den) {
  if (den <= 0) return num > 0 ? "100%" : "0%";
  return fmt::format("{:.1f}%", static_cast<double>(num) * 100 / static_cast<double>(den));
}

std::string formatExportPos(int64_t pos) {
  if (pos <= 0) return "-";
  std::string text = std::to_string(pos);
  if (text.size() > kPosYDigits) {
    const size_t cut = text.size() - kPosYDigits;
    text = text.substr(0, cut) + "," + std::to_string(std::stoi(text.substr(cut)));
  }
  if (const model::CityXian* city = model::FindCityByPos(pos)) text += "（" + model::CityLabel(*city) + "）";
  return text;
}

std::string splitPos(int64_t pos) {
  if (pos <= 0) return "";
  return fmt::format("{},{}", pos / kPosYScale, pos % kPosYScale);
}

std::string sanitizeExportFilePart(std::string_view name) {
  const std::string trimmed = common::TrimSpace(name);
  std::string out;
  for (std::string_view rest = trimmed; !rest.empty();) {
    const common::CodePoint cp = common::DecodeCodePoint(rest);
    const std::string_view bytes = rest.substr(0, cp.size);
    rest.remove_prefix(cp.size);
    if (cp.size == 1 && std::string_view("/\\:*?<>|\"\n\r\t").find(bytes[0]) != std::string_view::npos) {
      out += '_';
    } else if (!(cp.valid && common::IsWhiteSpace(cp.value))) {
      out += bytes;
    }
  }
  return common::CutCodePoints(out, kFilePartMaxChars);
}

std::string sanitizeExportASCIIFileName(std::string_view name) {
  const std::string trimmed = common::TrimSpace(name);
  std::string out;
  for (std::string_view rest = trimmed; !rest.empty();) {
    const common::CodePoint cp = common::DecodeCodePoint(rest);
    rest.remove_prefix(cp.size);
    const char32_t v = cp.valid ? cp.value : common::kReplacementChar;
    const bool unsafe =
        v < 0x20 || v > 0x7E || std::u32string_view(U"\"*/:<>?\\|").find(v) != std::u32string_view::npos;
    out += unsafe ? '_' : static_cast<char>(v);
  }
  std::string result(DropChars(out, "._ "));
  if (result.empty()) return std::string(kDefaultFileName);
  if (result.find('.') == std::string::npos) result += ".xlsx";
  return result;
}

std::string ExportStamp(int64_t unix_seconds) {
  const std::tm tm = common::LocalTime(unix_seconds);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace http
