#include "http/workbook.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "common/env.h"
#include "common/log.h"
#include "common/strings.h"
#include "common/timeutil.h"
#include "common/utf8.h"
#include "http/export_text.h"

namespace http {
namespace {

constexpr size_t kSheetNameMaxChars = LXW_SHEETNAME_MAX;
constexpr int64_t kFallbackSuffixModulo = 1000;
constexpr std::string_view kCutMark = "…";
constexpr size_t kBMPLimit = 0x10000;

size_t UTF16Units(char32_t c) { return c >= kBMPLimit ? 2 : 1; }

constexpr std::string_view kFolderPrefix = "rezodazezo-xlsx-";

std::filesystem::path TempRoot() { return common::env::GetOr("TMPDIR", "/tmp"); }

// A folder that holds a workbook being written: its exporter holds an exclusive lock on it until the folder is
// gone. A lock, not the process id in the name, tells a folder in use: another service on the same TMPDIR may run
// in a pid namespace of its own, where that id names no process.
struct LockedDir {
  std::string path;
  int fd = -1;
};

// Locks the folder at path; -1 when it can't be opened, or when blocking and the folder was removed meanwhile.
int LockFolder(const std::string& path, bool wait) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return -1;
  if (::flock(fd, wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return -1;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink == 0) {  // a clean-up took it between its making and the lock
    ::close(fd);
    return -1;
  }
  return fd;
}

// A new private folder in dir, 0700, for the workbook and the library's own files, locked. The workbook is made
// there afresh: reopening an empty file made beforehand truncates it, and ext4 then writes the file out to the disk
// when it is closed, a wait of milliseconds for a file that lives only until it is read back. The name carries the
// process id, for whoever looks at the folder.
common::Result<LockedDir> PrivateDir(const std::filesystem::path& dir) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::string path = (dir / fmt::format("{}{}-XXXXXX", kFolderPrefix, ::getpid())).string();
    if (!mkdtemp(path.data())) return common::Fail(std::string("temporary workbook folder: ") + std::strerror(errno));
    if (const int fd = LockFolder(path, true); fd >= 0) return LockedDir{std::move(path), fd};
  }
  return common::Fail("temporary workbook folder: removed as soon as made");
}

}  // namespace

size_t RemoveStaleWorkbookFolders() {
  std::error_code ec;
  size_t removed = 0;
  const uid_t me = ::geteuid();
  for (const auto& entry : std::filesystem::directory_iterator(TempRoot(), ec)) {
    const std::string name = entry.path().filename().string();
    struct stat st {};
    if (!name.starts_with(kFolderPrefix)) continue;
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) continue;
    // Removed under its lock, so that no exporter takes it meanwhile; a folder whose lock is held is in use.
    const int fd = LockFolder(entry.path().string(), false);
    if (fd < 0) continue;
    std::error_code rm;
    std::filesystem::remove_all(entry.path(), rm);
    ::close(fd);
    if (rm) {
      LOGF("[workbook] failed to remove stale temporary folder {}: {}", entry.path().string(), rm.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0)
    LOGF("[workbook] removed {} temporary folder(s) left by a workbook export that never finished", removed);
  return removed;
}

common::Result<std::unique_ptr<Workbook>> Workbook::Create(bool constant_memory) {
  auto dir = PrivateDir(TempRoot());
  if (!dir) return common::Fail(dir.error());
  auto book = std::unique_ptr<Workbook>(new Workbook(std::move(dir->path), dir->fd));
  lxw_workbook_options options{};
  options.constant_memory = constant_memory ? LXW_TRUE : LXW_FALSE;
  // The library's own temporary files (a sheet's rows, each part before it is zipped) go beside the workbook.
  options.tmpdir = book->dir_.data();
  book->wb_ = workbook_new_opt(book->path_.c_str(), &options);
  if (!book->wb_) return common::Fail("the workbook writer could not start");  // the destructor removes the folder
  return book;
}

Workbook::Workbook(std::string dir, int lock_fd)
    : dir_(std::move(dir)), path_(dir_ + "/book.xlsx"), lock_fd_(lock_fd) {}

Workbook::~Workbook() {
  for (auto& [part, chunks] : pending_) {
    for (auto& f : chunks) f.wait();
  }
  if (wb_) lxw_workbook_free(wb_);  // never closed: nothing is assembled
  RemoveFiles();
}

void Workbook::RemoveFiles() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
  dir_.clear();
  if (lock_fd_ >= 0) ::close(lock_fd_);  // held until the folder is gone
  lock_fd_ = -1;
}

bool Workbook::CanName(const std::string& name) const {
  return wb_ && workbook_validate_sheet_name(wb_, name.c_str()) == LXW_NO_ERROR;
}

lxw_worksheet* Workbook::AddSheet(const std::string& name) {
  if (!CanName(name)) return nullptr;  // checked first: the library would log its refusal to stderr
  lxw_worksheet* ws = workbook_add_worksheet(wb_, name.c_str());
  if (ws) names_.push_back(name);
  return ws;
}

lxw_worksheet* Workbook::Sheet(const std::string& name) const {
  return wb_ ? workbook_get_worksheet_by_name(wb_, name.c_str()) : nullptr;
}

lxw_format* Workbook::HeaderFormat(uint32_t fill_rgb) {
  if (auto it = header_formats_.find(fill_rgb); it != header_formats_.end()) return it->second;
  if (!wb_) return nullptr;
  lxw_format* f = workbook_add_format(wb_);
  format_set_bold(f);
  format_set_pattern(f, LXW_PATTERN_SOLID);
  format_set_bg_color(f, fill_rgb);
  format_set_align(f, LXW_ALIGN_CENTER);
  format_set_align(f, LXW_ALIGN_VERTICAL_CENTER);
  header_formats_[fill_rgb] = f;
  return f;
}

common::Result<std::string> Workbook::Bytes() {
  if (!wb_) return common::Fail("the workbook is already closed");
  auto bytes = Assemble();
  RemoveFiles();
  return bytes;
}

common::Result<std::string> Workbook::Assemble() {
  const lxw_error err = workbook_close(wb_);  // frees the workbook whatever it returns
  wb_ = nullptr;
  const common::Status taken = TakePending();
  if (err == LXW_NO_ERROR && !taken) return common::Fail(taken.error());
  if (err != LXW_NO_ERROR) return common::Fail(std::string("writing the workbook failed: ") + lxw_strerror(err));
  if (!splices_.empty()) {
    if (auto st = JoinSplicedRows(); !st) return common::Fail(st.error());
  }
  std::ifstream in(path_, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  if (!in || !bytes) return common::Fail("reading the workbook back failed");
  return std::move(bytes).str();
}

std::string Workbook::PartOf(const std::string& sheet) const {
  const auto it = std::find(names_.begin(), names_.end(), sheet);
  if (!wb_ || it == names_.end()) return "";
  // The library names each sheet's part by its place among the sheets.
  return fmt::format("xl/worksheets/sheet{}.xml", it - names_.begin() + 1);
}

bool Workbook::SpliceRows(const std::string& sheet, std::vector<DeflatedRows> chunks) {
  const std::string part = PartOf(sheet);
  if (part.empty()) return false;
  auto& list = splices_[part];
  std::move(chunks.begin(), chunks.end(), std::back_inserter(list));
  return true;
}

bool Workbook::SpliceRowsWhenWritten(const std::string& sheet, std::vector<std::future<DeflatedRows>>& chunks) {
  std::string part = PartOf(sheet);
  if (part.empty() || !std::all_of(chunks.begin(), chunks.end(), [](const auto& f) { return f.valid(); })) {
    return false;
  }
  pending_.emplace_back(std::move(part), std::exchange(chunks, {}));
  return true;
}

common::Status Workbook::TakePending() {
  common::Status st;
  for (auto& [part, chunks] : pending_) {  // in the order they were given, after any given whole
    auto& list = splices_[part];
    for (auto& f : chunks) {
      try {
        list.push_back(f.get());
      } catch (const std::exception& e) {
        if (st) st = common::Fail(std::string("writing the rows failed: ") + e.what());
      }
    }
  }
  pending_.clear();
  return st;
}

common::Status Workbook::JoinSplicedRows() {
  const std::string joined = dir_ + "/joined.xlsx";
  if (auto st = JoinRowsIntoArchive(path_, joined, splices_); !st) {
    return common::Fail("joining the rows into the workbook failed: " + st.error().message());
  }
  splices_.clear();
  unlink(path_.c_str());
  path_ = joined;
  return {};
}

namespace {

// A control character XML can't carry; a cell keeps it, as its writers escape it (_xHHHH_).
bool IsCellControl(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

// Repaired as XML needs it, except that control characters stay. Being ASCII they never lie inside a character,
// so the text between them is repaired on its own.
std::string CellSafeText(std::string_view text) {
  std::string out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && !IsCellControl(text[i])) continue;
    out += common::XMLSafeText(text.substr(start, i - start));
    if (i < text.size()) out += text[i];
    start = i + 1;
  }
  return out;
}

}  // namespace

std::string CellText(std::string_view text) {
  std::string valid = CellSafeText(text);
  if (valid.size() <= kCellMaxChars) return valid;  // never more units than bytes
  size_t total = 0;
  for (std::string_view r = valid; !r.empty();) {
    const common::CodePoint cp = common::DecodeCodePoint(r);
    total += UTF16Units(cp.value);
    r.remove_prefix(cp.size);
  }
  if (total <= kCellMaxChars) return valid;
  size_t units = 0, bytes = 0;
  for (std::string_view r = valid;;) {  // keep what fits beside the cut mark, one unit
    const common::CodePoint cp = common::DecodeCodePoint(r);
    if (units + UTF16Units(cp.value) > kCellMaxChars - 1) break;
    units += UTF16Units(cp.value);
    bytes += cp.size;
    r.remove_prefix(cp.size);
  }
  return valid.substr(0, bytes) + std::string(kCutMark);
}

void PutText(lxw_worksheet* ws, int64_t row, int64_t col, const std::string& text) {
  if (!ws) return;
  const auto r = static_cast<lxw_row_t>(row);
  const auto c = static_cast<lxw_col_t>(col);
  // Most cells are short clean text: written as they are, without a copy.
  if (text.size() <= kCellMaxChars && common::IsXMLSafeText(text)) {
    worksheet_write_string(ws, r, c, text.c_str(), nullptr);
    return;
  }
  // The library escapes the other control characters itself; a NUL would end its C string.
  std::string cell = CellText(text);
  for (size_t at = cell.find('\0'); at != std::string::npos; at = cell.find('\0', at)) {
    cell.replace(at, 1, "_x0000_");
  }
  worksheet_write_string(ws, r, c, cell.c_str(), nullptr);
}

void PutNumber(lxw_worksheet* ws, int64_t row, int64_t col, double value) {
  if (!ws) return;
  worksheet_write_number(ws, static_cast<lxw_row_t>(row), static_cast<lxw_col_t>(col), value, nullptr);
}

void PutInteger(lxw_worksheet* ws, int64_t row, int64_t col, int64_t value) {
  constexpr int64_t kExactDoubleMax = int64_t{1} << 53;
  if (value >= -kExactDoubleMax && value <= kExactDoubleMax) return PutNumber(ws, row, col, static_cast<double>(value));
  PutText(ws, row, col, std::to_string(value));
}

std::string CleanSheetName(std::string_view name) {
  std::string out;
  for (char ch : common::TrimSpace(common::XMLSafeText(name))) {
    switch (ch) {
      case ':':
      case '\\':
      case '/':
      case '?':
      case '*':
        out += '_';
        break;
      case '[':
        out += '(';
        break;
      case ']':
        out += ')';
        break;
      default:
        out += ch;
    }
  }
  return common::CutCodePoints(out, kSheetNameMaxChars);
}

std::string ensureExcelSheet(Workbook& f, std::string_view preferred, std::string_view fallback) {
  const std::string clean_preferred = CleanSheetName(preferred);
  const std::string clean_fallback = CleanSheetName(fallback);
  std::string wanted =
      !clean_preferred.empty() ? clean_preferred : (!clean_fallback.empty() ? clean_fallback : "Sheet");
  if (f.AddSheet(wanted)) return wanted;
  std::string second =
      !clean_fallback.empty() ? clean_fallback : fmt::format("Sheet{}", common::NowUnix() % kFallbackSuffixModulo);
  if (f.AddSheet(second)) return second;
  if (!f.SheetNames().empty()) return f.SheetNames().front();
  // A new workbook's own first sheet, which the wanted names could not replace.
  f.AddSheet("Sheet1");
  return "Sheet1";
}

void writeStyledHeaderRow(Workbook& f, const std::string& sheet, const std::vector<std::string>& headers,
                          uint32_t fill_rgb) {
  lxw_worksheet* ws = f.Sheet(sheet);
  if (!ws) return;
  // The row style first: in constant-memory mode a row can't be touched once the next one is written.
  worksheet_set_row(ws, 0, LXW_DEF_ROW_HEIGHT, f.HeaderFormat(fill_rgb));
  for (size_t i = 0; i < headers.size() && i < LXW_COL_MAX; ++i) PutText(ws, 0, static_cast<int64_t>(i), headers[i]);
}

void setExcelColWidths(Workbook& f, const std::string& sheet, const std::vector<double>& widths) {
  lxw_worksheet* ws = f.Sheet(sheet);
  if (!ws) return;
  for (size_t i = 0; i < widths.size() && i < LXW_COL_MAX; ++i) {
    const auto col = static_cast<lxw_col_t>(i);
    worksheet_set_column(ws, col, col, widths[i], nullptr);
  }
}

std::string PercentEncodeSegment(std::string_view name) {
  constexpr std::string_view kKept = "-_.~$&+:=@";
  std::string out;
  for (unsigned char ch : name) {
    if ((std::isalnum(ch) && ch < 0x80) || kKept.find(static_cast<char>(ch)) != std::string_view::npos) {
      out += static_cast<char>(ch);
    } else {
      out += fmt::format("%{:02X}", ch);
    }
  }
  return out;
}

void writeExcelAttachment(Context& c, std::string_view filename, std::string payload) {
  std::string name = common::TrimSpace(filename);
  if (name.empty()) name = "export_" + ExportStamp(common::NowUnix()) + ".xlsx";
  const std::string plain = sanitizeExportASCIIFileName(name);
  c.SetHeader("Content-Type", kXlsxContentType);
  c.SetHeader("Content-Disposition",
              "attachment; filename=\"" + plain + "\"; filename*=UTF-8''" + PercentEncodeSegment(name));
  c.SetHeader("X-Content-Type-Options", "nosniff");
  c.Data(200, kXlsxContentType, std::move(payload));
}

}  // namespace http

// The library zips every part at zlib's default level and has no setting for it. It opens each part through this
// entry of the system's minizip, which the dynamic linker binds here first; the fastest level deflates the sheets in
// about half the time, for files about a quarter larger.
extern "C" int zipOpenNewFileInZip4_64(void* file, const char* filename, const void* zipfi,
                                       const void* extrafield_local, unsigned size_extrafield_local,
                                       const void* extrafield_global, unsigned size_extrafield_global,
                                       const char* comment, int method, int level, int raw, int window_bits,
                                       int mem_level, int strategy, const char* password,
                                       unsigned long crc_for_crypting, unsigned long version_made_by,
                                       unsigned long flag_base, int zip64) {
  using Open = int (*)(void*, const char*, const void*, const void*, unsigned, const void*, unsigned, const char*, int,
                       int, int, int, int, int, const char*, unsigned long, unsigned long, unsigned long, int);
  static const auto next = reinterpret_cast<Open>(dlsym(RTLD_NEXT, "zipOpenNewFileInZip4_64"));
  constexpr int kZipErrno = -1;
  if (!next) return kZipErrno;
  if (level == Z_DEFAULT_COMPRESSION) level = Z_BEST_SPEED;
  return next(file, filename, zipfi, extrafield_local, size_extrafield_local, extrafield_global, size_extrafield_global,
              comment, method, level, raw, window_bits, mem_level, strategy, password, crc_for_crypting,
              version_made_by, flag_base, zip64);
}
