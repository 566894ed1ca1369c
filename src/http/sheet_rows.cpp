#include "http/sheet_rows.h"

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <new>

#include "common/utf8.h"
#include "http/workbook.h"

namespace http {
namespace {

constexpr size_t kPendingBytes = size_t{256} * 1024;  // XML gathered before it is deflated
constexpr size_t kXmlSlack = size_t{64} * 1024;       // room for the cell that takes the XML past kPendingBytes
constexpr int kLetters = 26;
constexpr double kExactDigitsLimit = 1e16;  // below it "%.16G" of a whole number is its plain digits

// Deflates text into out, with the CRC and size its zip entry needs; a failed call leaves the chunk broken.
void DeflateInto(common::Deflater& deflater, std::string_view text, common::Deflater::FlushMode flush,
                 DeflatedRows& out) {
  if (!out.deflated_whole) return;
  out.crc = static_cast<uint32_t>(crc32_z(out.crc, reinterpret_cast<const Bytef*>(text.data()), text.size()));
  out.size += text.size();
  if (!deflater.Deflate(text, flush, out.deflated)) out.deflated_whole = false;
}

void AppendColumn(std::string& out, int64_t col) {
  char letters[8];
  size_t n = 0;
  for (int64_t c = col + 1; c > 0; c = (c - 1) / kLetters) letters[n++] = static_cast<char>('A' + (c - 1) % kLetters);
  while (n > 0) out += letters[--n];
}

void AppendInteger(std::string& out, int64_t v) {
  char digits[24];
  out.append(digits, std::to_chars(digits, digits + sizeof digits, v).ptr);
}

// The number as the library writes it: "%.16G", with a point whatever the locale.
void AppendNumber(std::string& out, double v) {
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < kExactDigitsLimit && !(v == 0 && std::signbit(v))) {
    return AppendInteger(out, static_cast<int64_t>(v));
  }
  char text[40];
  const int n = std::snprintf(text, sizeof text, "%.16G", v);
  for (int i = 0; i < n; ++i) out += text[i] == ',' ? '.' : text[i];
}

// The library's escapes in cell text: the three XML specials, and control characters other than tab and newline
// as _xHHHH_ (CellText leaves them in for this).
void AppendEscaped(std::string& out, std::string_view s) {
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    const bool control = b < 0x20 && b != '\t' && b != '\n';
    if (!control && b != '&' && b != '<' && b != '>') continue;
    out.append(s, plain, i - plain);
    plain = i + 1;
    if (b == '&') {
      out += "&amp;";
    } else if (b == '<') {
      out += "&lt;";
    } else if (b == '>') {
      out += "&gt;";
    } else {
      char code[8];
      std::snprintf(code, sizeof code, "_x%04X_", b);
      out += code;
    }
  }
  out.append(s, plain);
}

// The characters that survive the escapes and still count as space to the library.
bool KeptSpace(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// ---- joining rows into an archive ----

constexpr uint64_t kZip32Limit = 0xffffffffu;
constexpr size_t kZipWriteStep = size_t{1} << 30;  // the library's writes take an unsigned length
constexpr std::string_view kSheetDataEnd = "</sheetData>";
constexpr std::string_view kSheetDataEmpty = "<sheetData/>";
constexpr std::string_view kDimension = "<dimension ref=\"";

struct Area {
  int64_t first_row = -1, last_row = -1, first_col = -1, last_col = -1;
  bool Empty() const { return first_row < 0; }
  void Add(const Area& a) {
    if (a.Empty()) return;
    if (Empty()) {
      *this = a;
      return;
    }
    first_row = std::min(first_row, a.first_row), last_row = std::max(last_row, a.last_row);
    first_col = std::min(first_col, a.first_col), last_col = std::max(last_col, a.last_col);
  }
};

// "B2" as row 1, column 1; false when it is no cell reference.
bool ParseCell(std::string_view ref, int64_t& row, int64_t& col) {
  size_t i = 0;
  col = 0;
  for (; i < ref.size() && ref[i] >= 'A' && ref[i] <= 'Z'; ++i) col = col * kLetters + (ref[i] - 'A' + 1);
  if (i == 0 || i == ref.size()) return false;
  auto [end, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), row);
  if (ec != std::errc() || end != ref.data() + ref.size() || row < 1) return false;
  --row, --col;
  return true;
}

bool ParseArea(std::string_view ref, Area& a) {
  const size_t colon = ref.find(':');
  const std::string_view last = colon == std::string_view::npos ? ref : ref.substr(colon + 1);
  return ParseCell(ref.substr(0, colon), a.first_row, a.first_col) && ParseCell(last, a.last_row, a.last_col);
}

std::string AreaRef(const Area& a) {
  std::string out;
  AppendColumn(out, a.first_col);
  AppendInteger(out, a.first_row + 1);
  if (a.first_row == a.last_row && a.first_col == a.last_col) return out;
  out += ':';
  AppendColumn(out, a.last_col);
  AppendInteger(out, a.last_row + 1);
  return out;
}

struct ArchiveIn {
  unzFile f = nullptr;
  ~ArchiveIn() {
    if (f) unzClose(f);
  }
};

struct ArchiveOut {
  zipFile f = nullptr;
  ~ArchiveOut() {
    if (f) zipClose(f, nullptr);
  }
};

// The current entry's bytes: as stored when raw, else inflated (and checked against its CRC).
common::Result<std::string> ReadEntry(unzFile in, const unz_file_info64& info, bool raw, int& method, int& level) {
  if (unzOpenCurrentFile2(in, &method, &level, raw ? 1 : 0) != UNZ_OK) return common::Fail("the entry can't be opened");
  std::string data(raw ? info.compressed_size : info.uncompressed_size, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const int n =
        unzReadCurrentFile(in, data.data() + got, static_cast<unsigned>(std::min(data.size() - got, kZipWriteStep)));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  const int closed = unzCloseCurrentFile(in);
  if (got != data.size() || closed != UNZ_OK) return common::Fail("the entry can't be read whole");
  return data;
}

common::Status WriteRawEntry(zipFile out, const char* name, const unz_file_info64& info, int method, int level,
                             const std::vector<std::string_view>& parts, uint64_t size, uint32_t crc) {
  zip_fileinfo zi{};
  zi.dosDate = info.dosDate;
  zi.internal_fa = info.internal_fa;
  zi.external_fa = info.external_fa;
  if (zipOpenNewFileInZip2_64(out, name, &zi, nullptr, 0, nullptr, 0, nullptr, method, level, 1,
                              size >= kZip32Limit ? 1 : 0) != ZIP_OK) {
    return common::Fail(std::string("the entry can't be added: ") + name);
  }
  for (std::string_view part : parts) {
    for (size_t at = 0; at < part.size(); at += kZipWriteStep) {
      const size_t n = std::min(part.size() - at, kZipWriteStep);
      if (zipWriteInFileInZip(out, part.data() + at, static_cast<unsigned>(n)) != ZIP_OK) {
        return common::Fail(std::string("the entry can't be written: ") + name);
      }
    }
  }
  if (zipCloseFileInZipRaw64(out, size, crc) != ZIP_OK) {
    return common::Fail(std::string("the entry can't be ended: ") + name);
  }
  return {};
}

// The sheet part with the chunks after its own rows, as one deflate stream: its head, the chunks, its tail.
common::Status WriteJoinedSheet(zipFile out, const char* name, const unz_file_info64& info, std::string xml,
                                const std::vector<DeflatedRows>& chunks) {
  Area own, added;
  size_t data_end = xml.find(kSheetDataEnd);
  if (data_end == std::string::npos) {
    data_end = xml.find(kSheetDataEmpty);
    if (data_end == std::string::npos) return common::Fail(std::string("no rows element in ") + name);
    xml.replace(data_end, kSheetDataEmpty.size(), "<sheetData></sheetData>");
    data_end += kSheetDataEmpty.size() - 1;  // before "</sheetData>"
  } else {
    const size_t at = xml.find(kDimension);
    const size_t end = at == std::string::npos ? at : xml.find('"', at + kDimension.size());
    if (end == std::string::npos ||
        !ParseArea(std::string_view(xml).substr(at + kDimension.size(), end - at - kDimension.size()), own)) {
      return common::Fail(std::string("no dimension in ") + name);
    }
  }
  const auto deflated = [](const DeflatedRows& p) { return p.deflated_whole; };
  if (!std::all_of(chunks.begin(), chunks.end(), deflated))
    return common::Fail(std::string("rows failed to deflate for ") + name);
  int64_t below = own.last_row;
  for (const auto& p : chunks) {
    const Area a{p.first_row, p.last_row, p.first_col, p.last_col};
    if (a.Empty()) continue;
    if (!p.in_order || a.first_row <= below) return common::Fail(std::string("rows out of order for ") + name);
    below = a.last_row;
    added.Add(a);
  }
  Area whole = own;
  whole.Add(added);
  if (!whole.Empty()) {
    const std::string ref = AreaRef(whole);
    const size_t at = xml.find(kDimension);
    if (at == std::string::npos || at > data_end) return common::Fail(std::string("no dimension in ") + name);
    const size_t from = at + kDimension.size();
    const size_t old = xml.find('"', from) - from;
    xml.replace(from, old, ref);
    data_end = data_end + ref.size() - old;
  }
  const DeflatedRows head = DeflateText(std::string_view(xml).substr(0, data_end), false);
  const DeflatedRows tail = DeflateText(std::string_view(xml).substr(data_end), true);
  if (!deflated(head) || !deflated(tail)) return common::Fail(std::string("the sheet failed to deflate: ") + name);
  std::vector<std::string_view> parts = {head.deflated};
  uint64_t size = head.size;
  uLong crc = head.crc;
  for (const auto& p : chunks) {
    parts.push_back(p.deflated);
    crc = crc32_combine64(crc, p.crc, static_cast<z_off64_t>(p.size));
    size += p.size;
  }
  parts.push_back(tail.deflated);
  crc = crc32_combine64(crc, tail.crc, static_cast<z_off64_t>(tail.size));
  size += tail.size;
  return WriteRawEntry(out, name, info, Z_DEFLATED, Z_BEST_SPEED, parts, size, static_cast<uint32_t>(crc));
}

}  // namespace

SheetRows::SheetRows() {
  if (!deflater_.Ready()) throw std::bad_alloc();  // the only way it fails to start
  xml_.reserve(kPendingBytes + kXmlSlack);
}

SheetRows::~SheetRows() = default;

void SheetRows::OpenCell(int64_t row, int64_t col) {
  if (row < row_ || (row == row_ && col <= col_)) out_.in_order = false;
  if (row != row_) {
    if (row_ >= 0) xml_ += "</row>";
    xml_ += "<row r=\"";
    AppendInteger(xml_, row + 1);
    xml_ += "\">";
    row_ = row;
    if (out_.first_row < 0) out_.first_row = row;
    out_.last_row = row;
  }
  if (out_.first_col < 0 || col < out_.first_col) out_.first_col = col;
  if (col > out_.last_col) out_.last_col = col;
  col_ = col;
  xml_ += "<c r=\"";
  AppendColumn(xml_, col);
  AppendInteger(xml_, row + 1);
  xml_ += '"';
}

void SheetRows::Text(int64_t row, int64_t col, const std::string& text) {
  std::string repaired;
  std::string_view s = text;
  if (text.size() > kCellMaxChars || !common::IsXMLSafeText(text)) s = repaired = CellText(text);
  if (s.empty()) return;  // the library writes no cell for an empty text without a format
  OpenCell(row, col);
  xml_ += KeptSpace(s.front()) || KeptSpace(s.back()) ? " t=\"inlineStr\"><is><t xml:space=\"preserve\">"
                                                      : " t=\"inlineStr\"><is><t>";
  AppendEscaped(xml_, s);
  xml_ += "</t></is></c>";
  if (xml_.size() >= kPendingBytes) Deflate(common::Deflater::FlushMode::kNone);
}

void SheetRows::Number(int64_t row, int64_t col, double value) {
  OpenCell(row, col);
  xml_ += "><v>";
  AppendNumber(xml_, value);
  xml_ += "</v></c>";
  if (xml_.size() >= kPendingBytes) Deflate(common::Deflater::FlushMode::kNone);
}

void SheetRows::Deflate(common::Deflater::FlushMode flush) {
  DeflateInto(deflater_, xml_, flush, out_);
  xml_.clear();
}

DeflatedRows SheetRows::Finish() {
  if (row_ >= 0) xml_ += "</row>";
  row_ = -1;
  Deflate(common::Deflater::FlushMode::kSync);
  return std::move(out_);
}

DeflatedRows DeflateText(std::string_view text, bool final) {
  common::Deflater deflater(common::Deflater::Framing::kRaw);
  if (!deflater.Ready()) throw std::bad_alloc();
  DeflatedRows out;
  DeflateInto(deflater, text, final ? common::Deflater::FlushMode::kFinish : common::Deflater::FlushMode::kSync, out);
  return out;
}

common::Status JoinRowsIntoArchive(const std::string& from, const std::string& to,
                                   const std::map<std::string, std::vector<DeflatedRows>>& rows_by_part) {
  ArchiveIn in{unzOpen64(from.c_str())};
  if (!in.f) return common::Fail("the workbook can't be opened to join its rows");
  ArchiveOut out{zipOpen64(to.c_str(), APPEND_STATUS_CREATE)};
  if (!out.f) return common::Fail("the joined workbook can't be created");
  size_t joined = 0;
  for (int r = unzGoToFirstFile(in.f); r == UNZ_OK; r = unzGoToNextFile(in.f)) {
    unz_file_info64 info{};
    char name[512];
    if (unzGetCurrentFileInfo64(in.f, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      return common::Fail("the workbook's entries can't be listed");
    }
    const auto rows = rows_by_part.find(name);
    int method = 0, level = 0;
    auto data = ReadEntry(in.f, info, rows == rows_by_part.end(), method, level);
    if (!data) return common::Fail(std::string(name) + ": " + data.error().message());
    common::Status st;
    if (rows == rows_by_part.end()) {
      st = WriteRawEntry(out.f, name, info, method, level, {*data}, info.uncompressed_size,
                         static_cast<uint32_t>(info.crc));
    } else {
      st = WriteJoinedSheet(out.f, name, info, std::move(*data), rows->second);
      ++joined;
    }
    if (!st) return st;
  }
  if (joined != rows_by_part.size()) return common::Fail("a sheet to join rows into is missing from the workbook");
  const int closed = zipClose(out.f, nullptr);
  out.f = nullptr;
  if (closed != ZIP_OK) return common::Fail("the joined workbook can't be finished");
  return {};
}

}  // namespace http
